#pragma once
// The patch list: fetch, and the choice of the latest patch key.

#include "config/settings.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string>

namespace k9 {

class HttpClient;

// Bounds on what a patch list may make the program hold. A release of 200,000 files with
// 47-character paths, as the publisher writes it, measures 48.7 MB and about 1.6 million
// JSON values; the publisher's lists nest 4 levels deep.
inline constexpr std::size_t PATCHLIST_MAX_BYTES = 128u * 1024 * 1024;
inline constexpr std::size_t PATCHLIST_MAX_VALUES = 8'000'000;
inline constexpr std::size_t PATCHLIST_MAX_DEPTH = 64;

// GET of setting patchlist_url through `client` (30 s), parsed as JSON in
// document order. Throws on a failed fetch or a body that is not JSON. With public keys in
// the record, the list's signature is fetched and checked before anything is parsed.
rapidjson::Document fetch_patchlist(HttpClient& client, const Settings& settings);

// The body at `url` through `client`, refused (std::runtime_error naming the URL)
// once it would pass PATCHLIST_MAX_BYTES, by its Content-Length or by the bytes received.
std::string read_patchlist_body(HttpClient& client, const std::string& url, double timeout_s);

// Parses a patch list (a leading UTF-8 byte order mark is skipped). Fails with a text that
// names the cause and the byte offset; also when the document passes PATCHLIST_MAX_DEPTH
// or PATCHLIST_MAX_VALUES, or holds a NUL byte.
rapidjson::Document parse_patchlist(std::string text);

// "patch_MAJOR.MINOR" rebuilt from the largest version among the well-formed patch keys.
std::optional<std::string> latest_patch_key(const rapidjson::Value& document);

// A JSON value's "emptiness" the way the readers test it: null, false, 0, "", [] and {}.
bool json_is_empty(const rapidjson::Value& value);

}  // namespace k9
