#include "gui/command_line.h"

#include "platform/platform.h"
#include "platform/shell_quote.h"
#include "util/utf8_path.h"

namespace k9 {

namespace fs = std::filesystem;

namespace {

// No preprocessor test needed: the native separator tells which shell will read the line.
constexpr bool WINDOWS_SHELL = fs::path::preferred_separator == '\\';

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// U+2018 to U+201B, the typographic single quotes, share these two UTF-8 lead bytes.
bool typographic_quote_at(std::string_view text, std::size_t i) {
    return text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

}  // namespace

std::string windows_parameters(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        // The platform's rules leave an empty argument empty; written as "" it still arrives.
        text += arg.empty() ? std::string("\"\"") : platform::quote_windows_argument(arg);
    }
    return text;
}

std::string posix_shell_word(const std::string& word) {
    static constexpr std::string_view SAFE =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(SAFE) == std::string::npos) return word;
    return platform::shell_quote(word).value_or("''");
}

std::string shell_command_line(const fs::path& program, const std::vector<std::string>& args) {
    const auto quote = [](const std::string& s) {
        return WINDOWS_SHELL ? platform::quote_windows_argument(s) : posix_shell_word(s);
    };
    std::string line = quote(utf8_from_path(program));
    for (const std::string& arg : args) line += " " + quote(arg);
    return line;
}

std::string powershell_literal(std::string_view text) {
    std::string quoted = "'";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = typographic_quote_at(text, i) ? 3 : 1;
        const std::string_view c = text.substr(i, length);
        quoted += c;
        if (length == 3 || c == "'") quoted += c;
        i += length;
    }
    quoted += '\'';
    return quoted;
}

std::string elevated_start_powershell_command(const fs::path& program, const fs::path& workdir,
                                              const std::string& parameters) {
    // Literal (single-quoted) strings throughout: in double quotes a folder named
    // "$(...)" would run as PowerShell code, elevated. A declined prompt is an error that
    // -ErrorAction Stop turns into the catch.
    std::string start = "Start-Process -FilePath " + powershell_literal(utf8_from_path(program)) +
                        " -WorkingDirectory " + powershell_literal(utf8_from_path(workdir)) + " -Verb RunAs";
    if (!parameters.empty()) start += " -ArgumentList " + powershell_literal(parameters);
    return "try { " + start + " -ErrorAction Stop; exit 0 } catch { exit 1 }";
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t start = text.find_first_not_of(WHITE_SPACE); start != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(WHITE_SPACE, start);
        words.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(WHITE_SPACE, end);
    }
    return words;
}

}  // namespace k9
