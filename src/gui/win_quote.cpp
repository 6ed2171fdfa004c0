/*
 * Passes non-empty arguments to the platform's quoting and leaves empty ones alone.
 */
#include "gui/win_quote.h"

#include "platform/platform.h"

namespace k9 {

std::string _win_quote(const std::string& s) { return s.empty() ? std::string() : platform::quote_windows_argument(s); }

}  // namespace k9
