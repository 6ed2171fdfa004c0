#pragma once
// Where a release's files lie on the patch server, relative to its root. The patcher builds
// the same URLs from its compiled-in settings (patch list, pack base, news base).

#include <string_view>

namespace k9::release {

inline constexpr std::string_view LIST_DIR = "Kelmora9patcherlist";
inline constexpr std::string_view LIST_FILE = "Kelmora9patcherlist/patchlist.json";
// One line: base64 of the Ed25519 signature over the exact bytes of LIST_FILE.
inline constexpr std::string_view SIGNATURE_FILE = "Kelmora9patcherlist/patchlist.json.sig";
inline constexpr std::string_view NEWS_DIR = "Kelmora9patcherlist/news";
// The patcher's own file, below the patch list's folder (the patch list names it).
inline constexpr std::string_view PATCHER_SUBDIR = "patcher";
inline constexpr std::string_view PACK_DIR = "Kelmora9";
// A game file's packed form: its relative path with this appended.
inline constexpr std::string_view PACKED_SUFFIX = ".lz";
// Below the pack base: content-versioned copies, one folder per content digest (its first 16
// hex digits), the file's path below it; the packed form beside the raw one, PACKED_SUFFIX
// appended. A name there never changes its bytes, so caches may keep it for good.
inline constexpr std::string_view VERSIONED_DIR = "_v";

}  // namespace k9::release
