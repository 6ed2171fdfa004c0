#pragma once
// Starting the stand-in game (programs/standin_game.cpp) under a chosen image name, with
// names unique to this test process so that parallel test runs never see each other's game.

#include "platform/platform.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace k9::test {

// Four characters that tell this process table from any other alive on the machine: every
// test runs in a process table of its own, where process ids repeat, while the running
// markers' folder may be shared. Derived from the pid namespace's number; "0" without one.
inline const std::string& process_table_tag() {
    static const std::string tag = [] {
        std::error_code ec;
        const std::string link = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();  // "pid:[4026532512]"
        unsigned long long id = 0;
        for (const char c : link)
            if (c >= '0' && c <= '9') id = id * 10 + static_cast<unsigned long long>(c - '0');
        if (id == 0) return std::string("0");
        std::string out;
        for (int i = 0; i < 4; ++i, id /= 36) out += "0123456789abcdefghijklmnopqrstuvwxyz"[id % 36];
        return out;
    }();
    return tag;
}

// A short unique name (the Linux process name keeps 15 characters), unique across the
// process tables of parallel tests too.
inline std::string unique_name(const std::string& prefix, const std::string& suffix = "") {
    static std::atomic<int> counter{0};
    return prefix + process_table_tag() + std::to_string(::getpid()) + "x" + std::to_string(counter++) + suffix;
}

// Copies the stand-in game into `folder` as `image_name`, starts it holding `marker`
// (none when empty) for `seconds`, and waits until it shows as running.
inline platform::Child start_standin_game(const std::filesystem::path& folder, const std::string& image_name,
                                          double seconds, const std::string& marker) {
    const std::filesystem::path program = folder / image_name;
    std::filesystem::copy_file(std::filesystem::path(K9_BIN_DIR) / "standin_game", program,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> args{std::to_string(seconds)};
    if (!marker.empty()) args.push_back(marker);
    platform::Started started = platform::start_program(program, args, folder);
    if (!started.result) throw std::runtime_error("cannot start the stand-in game: " + started.result.message);
    for (int i = 0; i < 1000; ++i) {
        const bool up = marker.empty() ? platform::process_running(image_name) : platform::named_mutex_exists(marker);
        if (up) return std::move(started.child);
        if (started.child.poll()) throw std::runtime_error("the stand-in game ended before it was up");
        platform::sleep_seconds(0.01);
    }
    throw std::runtime_error("the stand-in game did not come up within 10 s");
}

// Waits (bounded) for a started program to end and gives its exit code.
inline std::optional<int> wait_for_exit(platform::Child& child, double limit_s = 30.0) {
    for (double waited = 0; waited < limit_s; waited += 0.05) {
        if (auto rc = child.poll()) return rc;
        platform::sleep_seconds(0.05);
    }
    return std::nullopt;
}

}  // namespace k9::test
