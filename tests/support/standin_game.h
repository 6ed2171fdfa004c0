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

// A short unique name (the Linux process name keeps 15 characters).
inline std::string unique_name(const std::string& prefix, const std::string& suffix = "") {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++) + suffix;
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
