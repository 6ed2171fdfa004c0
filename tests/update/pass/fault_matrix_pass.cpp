// One update pass in a process of its own, for the fault-matrix test: the patcher's
// UpdatePass (the core of its UpdateThread) against a given patch server and game folder.
// Prints each event on a line of its own and, at the end, its peak resident memory as "peak_rss_kb N".
//
//   fault_matrix_pass SERVER GAME_ROOT VERSION_FILE GAME_MARKER TIMEOUT_SCALE [PUBLIC_KEYS DATA_DIR]
//
// With PUBLIC_KEYS (as the build takes them) the pass checks signatures and keeps its record
// of signed lists in DATA_DIR.

#include "config/settings.h"
#include "util/utf8_path.h"
#include "update/net/http_client.h"
#include "update/pass/update_pass.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 8) {
        std::cerr << "usage: fault_matrix_pass SERVER GAME_ROOT VERSION_FILE GAME_MARKER TIMEOUT_SCALE [PUBLIC_KEYS DATA_DIR]\n";
        return 2;
    }
    k9::HttpOptions options;
    options.timeout_scale = std::strtod(argv[5], nullptr);
    k9::HttpSession http(options);

    k9::Context context;
    context.http = &http;
    context.settings = k9::build_settings(k9::Deployment{argv[1], "http://127.0.0.1:1", "", argc == 8 ? argv[6] : ""});
    if (argc == 8) context.local.data_dir = k9::path_from_utf8(argv[7]);
    context.settings.exe_name = "k9-no-such-game.bin";
    context.local.game_root = k9::path_from_utf8(argv[2]);
    context.local.version_file = k9::path_from_utf8(argv[3]);
    context.local.game_mutex_name = argv[4];

    k9::UpdatePass pass(context);
    auto say = [](const std::string& line) { std::cout << line << std::endl; };
    k9::PassEvents events;
    events.finished = [&] { say("finished"); };
    events.blocked = [&](const std::string& m) { say("blocked " + m); };
    events.failed = [&](const std::string& m) { say("failed " + m); };
    events.file_downloading = [&](const std::string& m) { say("file_downloading " + m); };
    events.overall_changed = [&](int p) { say("overall " + std::to_string(p)); };
    // The player waits for the game to end.
    events.game_running = [&](int n) {
        say("game_running " + std::to_string(n));
        pass.answer_game("wait");
    };
    pass.run(events);

    // VmHWM rather than getrusage: the latter carries the starting process's peak across exec.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) say("peak_rss_kb " + std::to_string(std::strtol(line.c_str() + 6, nullptr, 10)));
    return 0;
}
