#pragma once
#include <string>

namespace k9 {
// Quotes one argument of the game's elevated start for a Windows command line: empty stays
// empty; with a blank or a shell character it is wrapped in double quotes so that it
// arrives unchanged.
std::string _win_quote(const std::string& s);
}  // namespace k9
