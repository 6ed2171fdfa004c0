#pragma once
// Quoting one path or word for the system's command shell, so that start_shell runs it
// as a single word whatever characters it holds.

#include <optional>
#include <string>

namespace k9::platform {

// The word quoted for start_shell's shell; nothing when it cannot be quoted safely.
inline std::optional<std::string> shell_quote(const std::string& word) {
#ifdef _WIN32
    // cmd.exe keeps & | < > ^ and blanks literal between double quotes, but still expands
    // %VAR% and, with delayed expansion, !VAR! there; such words are refused.
    if (word.find_first_of("\"%!\r\n") != std::string::npos) return std::nullopt;
    return "\"" + word + "\"";
#else
    // Between single quotes /bin/sh takes every character literally; a quote itself is
    // written as '\'' (close, escaped quote, reopen).
    if (word.find('\0') != std::string::npos) return std::nullopt;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
#endif
}

}  // namespace k9::platform
