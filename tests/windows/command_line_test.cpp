// Command lines as Windows itself parses them: the parameter text of an elevated start
// (the relaunch's and the game's), and the portable splitter that stands in for
// CommandLineToArgvW on other systems.
#include "gui/command_line.h"
#include "platform/platform.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

using namespace k9;
using namespace k9::wintest;
namespace pf = k9::platform;

namespace {

const std::vector<std::string> AWKWARD = {
    "",
    "plain",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "\"\"",
    "trailing\\",
    "two trailing\\\\",
    "C:\\Program Files\\Kelmora9\\",
    "C:\\Games\\Kelmora9\\patcher.exe",
    "C:\\Program Files\\Kelmora9\\game.bin",
    "\\\\server\\share path",
    "back\\\"quote",
    "back\\\\\"quote two",
    "\\\\server\\share path\\",
    "a&b",
    "x|y",
    "^caret",
    "%PATH%",
    "semi;colon=eq,comma",
    "(paren) [bracket] {brace}",
    "it's `grave` ~tilde !bang",
    "--opt=val ue",
    "Jätékok",
    "日本語 テキスト",
    "🎮 game",
};

}  // namespace

TEST(Quote, EveryArgumentSurvivesCommandLineToArgvW) {
    for (const auto& arg : AWKWARD) {
        const auto parsed = parse_command_line("patcher.exe " + windows_parameters({arg}));
        ASSERT_EQ(parsed.size(), 2u) << "[" << arg << "] quoted as [" << windows_parameters({arg}) << "]";
        EXPECT_EQ(parsed[1], arg) << "quoted as [" << windows_parameters({arg}) << "]";
    }
    const auto parsed = parse_command_line("patcher.exe " + windows_parameters(AWKWARD));
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), AWKWARD);
}

// The elevated relaunch itself: ShellExecuteW "runas" with the quoted arguments as its
// parameter text; the started program reads them back with the system's parser.
TEST(Quote, RelaunchThroughRunasPassesEveryArgumentUnchanged) {
    K9_SKIP_UNLESS_RUNAS_IS_SILENT();
    TempDir dir;
    const fs::path folder = dir.path() / u8path("Jätékok");
    fs::create_directories(folder);
    const fs::path out = folder / "relaunch.txt";
    const std::string params = "report " + windows_parameters({u8text(out)}) + " " + windows_parameters(AWKWARD);
    const pf::Result started = pf::start_elevated(helper_program(), params, fs::path());
    ASSERT_TRUE(started) << started.message;
    const auto report = wait_for_file(out);
    ASSERT_TRUE(report) << "the relaunched program wrote nothing";
    EXPECT_EQ(parse_report(*report).args, AWKWARD);
}

TEST(Quote, NoArgumentsGiveAnEmptyParameterText) {
    K9_SKIP_UNLESS_RUNAS_IS_SILENT();
    TempDir dir;
    const fs::path out = dir.path() / "empty.txt";
    // The report target is the only argument: nothing follows it.
    const std::string params = "report " + windows_parameters({u8text(out)}) + windows_parameters({});
    const pf::Result started = pf::start_elevated(helper_program(), params, dir.path());
    ASSERT_TRUE(started) << started.message;
    const auto report = wait_for_file(out);
    ASSERT_TRUE(report) << "the relaunched program wrote nothing";
    EXPECT_TRUE(parse_report(*report).args.empty());
}

// split_command_line must agree with the system's parser on any parameter text, not
// only on texts made by the quoting above.
TEST(SplitCommandLine, AgreesWithCommandLineToArgvW) {
    const std::vector<std::string> lines = {
        "a b c",
        "  leading and trailing  ",
        "\"a b\" c",
        "a\"b c\"d",
        "\"unterminated quote",
        "a\\b\\\\c",
        "a\\\"b",
        "a\\\\\"b c\"",
        "a\\\\\\\"b",
        "\"trailing\\\\\"",
        "\"\"",
        "\"\" x",
        "a\"\"b",
        "\"a\"\"b\"",
        "\"a\"\"\"b\"",
        "tab\tseparated\targs",
        "/IM Kelmora9DX11.bin /F",
        "\"ünï cødé\" 日本",
    };
    for (const auto& line : lines) {
        const auto system = parse_command_line("patcher.exe " + line);
        EXPECT_EQ(pf::split_command_line(line), std::vector<std::string>(system.begin() + 1, system.end()))
            << "[" << line << "]";
    }
}
