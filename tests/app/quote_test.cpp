/*
 * Checks _quote in two ways: against a fixed table of results, and by joining many quoted
 * arguments and splitting them again with the platform's own splitter.
 */
#include "app/quote.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

using k9::_quote;

TEST(Quote, Table) {
    // A backslash is doubled only before a quote, including the closing one; plain paths keep
    // theirs.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"abc", "abc"},
        {"a b", "\"a b\""},
        {"C:\\Games\\Kelmora9\\patcher.exe", "C:\\Games\\Kelmora9\\patcher.exe"},
        {"a&b", "\"a&b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x=1", "\"x=1\""},
        {"dir with space\\", "\"dir with space\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_quote(in), out) << in;
}

// Whatever the argument, the elevated copy must receive it unchanged.
TEST(Quote, RoundTripsThroughTheCommandLineRules) {
    const std::vector<std::string> args = {
        "", "plain", "two words", "tab\there", "quote\"inside", "\"", "\"\"", "trailing\\", "trailing space\\",
        "\\\\server\\share", "a\\\\\"b c", "&|<>^", "(x)[y]{z}", "ünïcødé ärg", "end\\\\", "--opt=val ue", "'single'",
    };
    // One shared line also shows an argument running into its neighbour, which separate lines
    // would hide.
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line += ' ';
        line += _quote(a);
    }
    EXPECT_EQ(k9::platform::split_command_line(line), args) << line;
}
