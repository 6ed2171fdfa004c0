#pragma once

#include <string>
#include <string_view>

namespace k9 {

// `text` with A-Z turned into a-z and every other byte kept (names compared without case).
std::string ascii_lower(std::string_view text);

// True when `text` is well-formed UTF-8: no overlong forms, surrogates or values past
// U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text);

}  // namespace k9
