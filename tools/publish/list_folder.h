#pragma once
// The patch list's folder of a release: the patcher's own file, the announcement pages, the
// patch list and its signature.

#include "scan.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

class SigningKey;

struct PatcherFacts {
    std::string hash;
    std::string path;  // below the patch list's folder
    std::uintmax_t size = 0;
};

// Copies the patcher into `list_dir`/patcher/. Throws PublishError.
PatcherFacts add_patcher(const fs::path& patcher, const fs::path& list_dir);

// Copies the pages news_<lang>.html of `news` into `list_dir`/news/ and returns how many.
// Other names are noted and left out (silently when `from_previous`: an earlier release's
// folder). Throws PublishError.
std::size_t add_news(const fs::path& news, const fs::path& list_dir, bool from_previous);

// The patch list: the patcher entry, then under `key` one entry per file, in their order
// (with its deltas, when it has any), then the files removed since the bases (path ->
// the digest it had), when there are any.
std::string patch_list_json(const std::string& key, const std::optional<PatcherFacts>& patcher,
                            const std::vector<ClientFile>& files,
                            const std::vector<std::pair<std::string, std::string>>& removed = {});

// Writes the list into `list_dir` and, with a key, its signature beside it (base64, one
// line). Throws PublishError.
void write_list(const fs::path& list_dir, const std::string& list_text, const SigningKey* key);

}  // namespace k9::publish
