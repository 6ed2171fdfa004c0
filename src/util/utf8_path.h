#pragma once
// The one conversion between UTF-8 text and file-system paths. Patch lists, ZIP names and
// settings are UTF-8; the narrow forms of std::filesystem::path use the ANSI code page on
// Windows, which cannot hold every name, so paths are always built through char8_t.

#include <filesystem>
#include <string>
#include <string_view>

namespace k9 {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace k9
