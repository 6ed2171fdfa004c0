#pragma once
// Command lines the patcher builds for other programs: the parameter text of an elevated
// start (the patcher's own relaunch and the game's), the shell line of the game's
// fallback start, and the PowerShell command of the elevated fallback. Plain text in,
// plain text out; no Qt, so the Windows stage builds and tests it too.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace k9 {

// The parameter text of an elevated start: every argument quoted by the Windows
// command-line rules (an empty one as ""), joined by single blanks; empty without
// arguments. The started program splits it back into exactly these arguments.
std::string windows_parameters(const std::vector<std::string>& args);

// One word for /bin/sh: a text of safe characters unchanged, anything else in single quotes.
std::string posix_shell_word(const std::string& word);

// A command line for the system's command shell (cmd.exe or /bin/sh): the program and
// each argument quoted, so a folder name holding "&", "|" or ";" stays part of the path.
std::string shell_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// A PowerShell literal string: in single quotes, with every single quote doubled
// (PowerShell reads the typographic single quotes as quotes too).
std::string powershell_literal(std::string_view text);

// The PowerShell command of the elevated fallback start. Paths and the parameter text
// are literal strings, so nothing in them is expanded or can end the quoting; the exit
// code says whether the elevated start was made.
std::string elevated_start_powershell_command(const std::filesystem::path& program,
                                              const std::filesystem::path& workdir,
                                              const std::string& parameters);

// The words of a text split at runs of white space, quotes having no meaning (setting
// `arguments`, the game's extra arguments).
std::vector<std::string> split_words(std::string_view text);

}  // namespace k9
