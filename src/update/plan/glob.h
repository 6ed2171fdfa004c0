#pragma once
#include <string_view>

namespace k9 {
// Shell-style pattern match of the whole text: "*" and "?" also match "/" and ".";
// [set], ranges and [!set]; the backslash is an ordinary character.
bool glob_match(std::string_view pattern, std::string_view text);
}  // namespace k9
