#pragma once
// The patch list's JSON, read within bounds: the document of the exact bytes, refused when
// it nests too deep, holds too many values or names a member twice in one object.

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace k9 {

// Bounds on what a patch list may make the program hold. A release of 200,000 files with
// 47-character paths, as the publisher writes it, measures 48.7 MB and about 1.6 million
// JSON values; the publisher's lists nest 4 levels deep.
inline constexpr std::size_t PATCHLIST_MAX_BYTES = 128u * 1024 * 1024;
inline constexpr std::size_t PATCHLIST_MAX_VALUES = 8'000'000;
inline constexpr std::size_t PATCHLIST_MAX_DEPTH = 64;

// Parses a patch list's JSON (a leading UTF-8 byte order mark is skipped). Fails with a
// text that names the cause and the byte offset; also when the document passes
// PATCHLIST_MAX_DEPTH or PATCHLIST_MAX_VALUES, holds a NUL byte, or names a member twice
// within one object.
rapidjson::Document parse_patchlist(std::string text);

// `s` as a quoted JSON string, appended to `out`; stops once `out` passes `limit` characters.
void append_json_string(std::string_view s, std::string& out, std::size_t limit);

}  // namespace k9
