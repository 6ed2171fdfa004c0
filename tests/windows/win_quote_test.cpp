// The quoting of the game's arguments for an elevated start, read back by the system's
// parser, as the game does.
#include "gui/win_quote.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

using namespace k9;
using namespace k9::wintest;

TEST(WinQuote, ArgumentsArriveUnchanged) {
    // Quotes inside are escaped; backslashes are left as they are, so these hold none
    // before a double quote or at the end of a quoted argument.
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "tab\there",
        "say \"hi\"",
        "\"",
        "C:\\Program Files\\Kelmora9\\game.bin",
        "\\\\server\\share path",
        "a&b",
        "x|y",
        "^caret",
        "semi;colon=eq,comma",
        "(paren) [bracket] {brace}",
        "it's `grave` ~tilde !bang",
        "Jätékok",
        "日本語 テキスト",
    };
    std::string line = "game.exe";
    for (const auto& arg : args) {
        const auto parsed = parse_command_line("game.exe " + _win_quote(arg));
        ASSERT_EQ(parsed.size(), 2u) << "[" << arg << "] quoted as [" << _win_quote(arg) << "]";
        EXPECT_EQ(parsed[1], arg) << "quoted as [" << _win_quote(arg) << "]";
        line += " " + _win_quote(arg);
    }
    const auto parsed = parse_command_line(line);
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), args) << line;
}

TEST(WinQuote, EmptyTextStaysEmpty) { EXPECT_EQ(_win_quote(""), ""); }
