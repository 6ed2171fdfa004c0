#include "app/quote.h"

#include <string_view>

namespace k9 {

std::string _quote(const std::string& argument) {
    if (argument.empty()) return "\"\"";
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
        if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace k9
