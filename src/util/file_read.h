#pragma once
// Reading a small file whole without ever throwing: what a player's folder holds at a name
// (a folder where a file was expected, a file that cannot be read) is a state to report,
// never a reason for the process to end.

#include <cstdint>
#include <filesystem>
#include <string>

namespace k9 {

struct FileRead {
    enum class State {
        read,        // `bytes` holds the whole file
        missing,     // nothing at that name
        unreadable,  // something is there, but not a file that could be read; `why` says what
    };
    State state = State::missing;
    std::string bytes;
    std::string why;
};

// The content of `file` (links followed), when it is a regular file of at most `max_bytes`.
FileRead read_small_file(const std::filesystem::path& file, std::uintmax_t max_bytes);

}  // namespace k9
