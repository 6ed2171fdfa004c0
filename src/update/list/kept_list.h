#pragma once
// The last patch list and its signature, kept in the data folder with the server's
// validators (ETag, Last-Modified), so an unchanged list costs one conditional request and
// a 304 instead of the whole list. Kept bytes are checked exactly as fresh ones.

#include "config/settings.h"
#include "update/list/patch_list.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k9 {

struct KeptList {
    std::string url;
    std::string etag;
    std::string last_modified;
    std::string signature;  // the signature file's text; empty when lists are not signed
    std::string bytes;      // the list exactly as received (decoded from any content coding)
};

// The kept list's file in the data folder.
std::filesystem::path kept_list_file(const std::filesystem::path& data_dir);

// The kept list for `url`; nothing when there is none, it was kept for another URL, or its
// file is damaged.
std::optional<KeptList> load_kept_list(const std::filesystem::path& data_dir, const std::string& url);
// Keeps `list` (temporary file renamed over the old one). Throws std::runtime_error.
void save_kept_list(const std::filesystem::path& data_dir, const KeptList& list);
void drop_kept_list(const std::filesystem::path& data_dir) noexcept;

// "If-None-Match" / "If-Modified-Since" for the kept validators.
std::vector<std::string> conditional_headers(const KeptList& kept);

// Whether the validators of an answer can be kept: no line break may hide inside a value.
bool keepable_validator(const std::string& value);

}  // namespace k9
