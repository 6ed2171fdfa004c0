// Stands in for the game client: holds the game's running marker for the given seconds
// and ends with exit code 0. Its image name is whatever its file is called.
//   standin_game <seconds> [marker_name]   (no marker name: the process list alone shows it)

#include "platform/platform.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: standin_game <seconds> [marker_name]" << std::endl;
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    std::unique_ptr<k9::platform::NamedMutexHolder> marker;
    if (argc >= 3) {
        marker = std::make_unique<k9::platform::NamedMutexHolder>(argv[2]);
        if (!marker->held()) {
            std::cerr << "standin_game: cannot hold the running marker " << argv[2] << std::endl;
            return 3;
        }
    }
    k9::platform::sleep_seconds(seconds);
    return 0;
}
