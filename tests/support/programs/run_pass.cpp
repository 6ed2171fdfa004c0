// Runs one update pass headless: the patcher's pass (the core of its worker thread) on a
// game folder against a patch server, without a window, as the patcher would with
// auto_updater on.
//
//   run_pass PATCH_SERVER GAME_DIR VERSION_FILE
//
// Exit 0 when the pass ends with `finished`, 1 with `blocked` or `failed`, 2 on wrong arguments.

#include "config/settings.h"
#include "i18n/i18n.h"
#include "util/utf8_path.h"
#include "update/pass/update_pass.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: run_pass PATCH_SERVER GAME_DIR VERSION_FILE\n";
        return 2;
    }
    k9::set_lang("en");
    k9::Context context;
    context.settings = k9::build_settings({argv[1], argv[1], ""});
    // A game program name of its own, so that no other test's stand-in game counts as running.
    context.settings.exe_name = "k9-run-pass-no-game.bin";
    context.local.game_root = std::filesystem::absolute(k9::path_from_utf8(argv[2]));
    context.local.app_name = "Kelmora9";
    context.local.version_file = k9::path_from_utf8(argv[3]);
    context.local.game_mutex_name = "k9-run-pass-no-mutex";

    k9::UpdatePass pass(context);
    int outcome = -1;
    k9::PassEvents events;
    events.finished = [&] { outcome = 0; };
    events.blocked = [&](const std::string& message) {
        std::cout << "blocked: " << message << std::endl;
        outcome = 1;
    };
    events.failed = [&](const std::string& reason) {
        std::cout << "failed: " << reason << std::endl;
        outcome = 2;
    };
    pass.run(events);
    std::cout << "pass: " << (outcome == 0 ? "finished" : outcome == 1 ? "blocked" : outcome == 2 ? "failed" : "ended") << std::endl;
    return outcome == 0 ? 0 : 1;
}
