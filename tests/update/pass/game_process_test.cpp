// is_game_running and kill_game against a real stand-in game process.

#include "update/pass/game_process.h"

#include "platform/platform.h"
#include "support/standin_game.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace k9 {
namespace {

using test::start_standin_game;
using test::unique_name;

enum class ExeName { image, image_upper, other, empty, absent };

struct Game {
    test::TempFolder folder;
    std::string image = unique_name("k9g", ".bin");
    std::string marker = unique_name("K9Mutex");
    std::optional<platform::Child> child;

    void start(double seconds, bool hold_marker) {
        child = start_standin_game(folder.path(), image, seconds, hold_marker ? marker : "");
    }
    Context context(ExeName exe_name) const {
        Context context;
        context.local.game_mutex_name = marker;
        std::string upper = image;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        switch (exe_name) {
            case ExeName::image: context.settings.exe_name = image; break;
            case ExeName::image_upper: context.settings.exe_name = upper; break;
            case ExeName::other: context.settings.exe_name = unique_name("k9none", ".bin"); break;
            case ExeName::empty: context.settings.exe_name = ""; break;
            case ExeName::absent: break;
        }
        return context;
    }
    ~Game() {
        if (child && !child->poll()) {
            platform::kill_processes(image);
            test::wait_for_exit(*child);
        }
    }
};

struct RunningCase {
    const char* name;
    bool start_game;
    bool hold_marker;
    ExeName exe_name;
    bool expected;
};

// Names the case in test listings.
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class IsGameRunning : public ::testing::TestWithParam<RunningCase> {};

TEST_P(IsGameRunning, ReportsTheGame) {
    const RunningCase& c = GetParam();
    Game game;
    if (c.start_game) game.start(60, c.hold_marker);
    EXPECT_EQ(is_game_running(game.context(c.exe_name)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsGameRunning,
    ::testing::Values(
        // The marker alone decides, whatever the process list says.
        RunningCase{"marker_alone", true, true, ExeName::other, true},
        RunningCase{"marker_without_exe_name", true, true, ExeName::absent, true},
        // Without the marker the process list decides, without regard to case.
        RunningCase{"process_list", true, false, ExeName::image, true},
        RunningCase{"process_list_upper_case", true, false, ExeName::image_upper, true},
        RunningCase{"empty_exe_name_turns_list_off", true, false, ExeName::empty, false},
        RunningCase{"absent_exe_name_turns_list_off", true, false, ExeName::absent, false},
        RunningCase{"nothing_running", false, false, ExeName::image, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

enum class After { killed, ended_by_itself, still_running, no_game };

struct KillCase {
    const char* name;
    double game_seconds;  // 0: no game
    ExeName exe_name;
    double timeout_s;
    bool expected;
    After after;
};

// Names the case in test listings.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillGame : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillGame, EndsTheGame) {
    const KillCase& c = GetParam();
    Game game;
    if (c.game_seconds > 0) game.start(c.game_seconds, true);
    EXPECT_EQ(kill_game(game.context(c.exe_name), c.timeout_s), c.expected);

    switch (c.after) {
        case After::killed: {
            const auto rc = test::wait_for_exit(*game.child);
            ASSERT_TRUE(rc);
            EXPECT_NE(*rc, 0) << "the game should have been ended by force";
            break;
        }
        case After::ended_by_itself: {
            const auto rc = test::wait_for_exit(*game.child);
            ASSERT_TRUE(rc);
            EXPECT_EQ(*rc, 0);
            break;
        }
        case After::still_running:
            EXPECT_FALSE(game.child->poll());
            EXPECT_TRUE(platform::named_mutex_exists(game.marker));
            break;
        case After::no_game: break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KillGame,
    ::testing::Values(
        // Ended by the first termination, found gone during the first wait.
        KillCase{"ends_in_first_wait", 60, ExeName::image, 6.0, true, After::killed},
        // No name: no termination, but a game that closes on its own during the waits counts.
        KillCase{"empty_exe_name_game_closes", 1.0, ExeName::empty, 5.0, true, After::ended_by_itself},
        KillCase{"empty_exe_name_game_stays", 60, ExeName::empty, 0.3, false, After::still_running},
        // No waiting at all: the final test decides.
        KillCase{"timeout_zero_game_stays", 60, ExeName::absent, 0.0, false, After::still_running},
        KillCase{"timeout_negative_nothing_running", 0, ExeName::image, -1.0, true, After::no_game}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace k9
