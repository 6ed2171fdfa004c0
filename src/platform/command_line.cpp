// Windows command-line splitting, the same on every platform: POSIX uses it to hand a
// Windows-style parameter text to pkexec, and the tests use it to check quoting.
#include "platform/platform.h"

#include <string_view>

namespace k9::platform {

std::string quote_windows_argument(const std::string& argument) {
    static constexpr std::string_view special = " \t&()[]{}^=;!'`~,|\"";
    if (argument.find_first_of(special) == std::string::npos) return argument;

    // Backslashes are literal except before a double quote: there they are doubled, and
    // the quote itself is escaped. Trailing ones are doubled before the closing quote.
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::vector<std::string> split_command_line(const std::string& params) {
    std::vector<std::string> out;
    std::string cur;
    bool in_arg = false, quoted = false;
    const std::size_t n = params.size();
    for (std::size_t i = 0; i < n;) {
        const char c = params[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_arg) out.push_back(std::move(cur)), cur.clear(), in_arg = false;
            ++i;
            continue;
        }
        in_arg = true;
        if (c == '\\') {
            std::size_t slashes = 0;
            while (i < n && params[i] == '\\') ++slashes, ++i;
            if (i < n && params[i] == '"') {
                cur.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    cur.push_back('"');
                    ++i;
                }
                // an even count leaves the quote to the branch below
            } else {
                cur.append(slashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            if (quoted && i + 1 < n && params[i + 1] == '"') {
                cur.push_back('"');  // "" inside quotes is a literal quote
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        cur.push_back(c);
        ++i;
    }
    if (in_arg) out.push_back(std::move(cur));
    return out;
}

}  // namespace k9::platform
