// Detecting and closing the game on Windows: the named mutex of a stand-in game in
// another process, taskkill by image name, and the waits around them.
#include "update/pass/game_process.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

using namespace k9;
using namespace k9::wintest;
namespace pf = k9::platform;

namespace {

struct StandIn {
    TempDir dir{"k9-game"};
    Context context;
    pf::Child child;

    StandIn() {
        static int counter = 0;
        const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        context.settings.exe_name = "k9game-" + tag + ".bin";
        context.local.game_mutex_name = "Kelmora9GameMutex-" + tag;
        const fs::path exe = copy_helper(dir.path(), *context.settings.exe_name);
        auto started = pf::start_program(exe, {"game", context.local.game_mutex_name, "60000"}, dir.path());
        EXPECT_TRUE(started.result) << started.result.message;
        child = std::move(started.child);
        for (int i = 0; i < 300 && !pf::named_mutex_exists(context.local.game_mutex_name); ++i)
            pf::sleep_seconds(0.1);
    }
    ~StandIn() {
        if (child.valid() && !child.poll()) pf::kill_processes(*context.settings.exe_name);
        wait_for_exit(child);
    }
};

}  // namespace

TEST(GameProcess, RunningWhileTheGameHoldsItsMutex) {
    StandIn game;
    EXPECT_TRUE(is_game_running(game.context));
    Context other = game.context;
    other.local.game_mutex_name += "-other";
    other.settings.exe_name = "k9-no-such-game.bin";
    EXPECT_FALSE(is_game_running(other));
}

// The game program has a name that is not ".exe": taskkill finds it by image name all the same.
TEST(GameProcess, KillGameEndsTheGameAndReportsIt) {
    StandIn game;
    ASSERT_TRUE(is_game_running(game.context));
    EXPECT_TRUE(kill_game(game.context, 6.0));
    EXPECT_TRUE(wait_for_exit(game.child).has_value());
    EXPECT_FALSE(is_game_running(game.context));
}

// Without a program name nothing is ended: the game still runs and the result says so.
TEST(GameProcess, KillGameWithoutAProgramNameOnlyWaits) {
    StandIn game;
    Context nameless = game.context;
    nameless.settings.exe_name = "";
    EXPECT_FALSE(kill_game(nameless, 0.5));
    EXPECT_FALSE(game.child.poll().has_value()) << "the game was ended without a program name";
}
