#pragma once
// Where a release's files lie on the patch server, relative to its root. The patcher builds
// the same URLs from its compiled-in settings (patch list, pack base, news base).

#include <string>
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

// True when `s` is well-formed UTF-8 (what JSON and ZIP member names need).
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace k9::release
