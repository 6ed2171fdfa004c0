#pragma once
#include <string>

namespace k9 {
// Quotes one argument for the elevated relaunch's command line so that the new process
// receives it unchanged (Windows command-line rules).
std::string _quote(const std::string& argument);
}  // namespace k9
