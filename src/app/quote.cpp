/*
 * Writes an empty argument as two quotes; platform code quotes the rest.
 */
#include "app/quote.h"

#include "platform/platform.h"

namespace k9 {

std::string _quote(const std::string& argument) {
    if (argument.empty()) return "\"\"";
    return platform::quote_windows_argument(argument);
}

}  // namespace k9
