// The command lines built for other programs: Windows parameter texts read back by the
// Windows rules, shell words read back by a real /bin/sh, and PowerShell literals.

#include "gui/command_line.h"

#include "platform/platform.h"
#include "util/utf8_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace k9;
namespace fs = std::filesystem;

namespace {

// Pins the text that each builder produces and, where a reader for the syntax is at hand, feeds
// the text back through it. windows_parameters is undone by platform::split_command_line,
// posix_shell_word by a started /bin/sh, while the PowerShell command is only compared as text and
// never run. split_words goes the other way and cuts a line at white space without any quoting.
// The tests share no state, so they can run in any order.
constexpr bool WINDOWS_SHELL = fs::path::preferred_separator == '\\';

}  // namespace

TEST(WindowsParameters, OneArgumentQuotedByTheWindowsRules) {
    // Each pair is a raw argument and its expected text. Backslashes stay single unless a quote
    // follows: the one in back\"quote is doubled and the quote gets its own, which makes three in
    // a row.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"abc", "abc"},
        {"-windowed", "-windowed"},
        {"a b", "\"a b\""},
        {R"(C:\Games\Kelmora9\Kelmora9DX11.bin)", R"(C:\Games\Kelmora9\Kelmora9DX11.bin)"},
        {R"(C:\Program Files\K9\game.exe)", R"("C:\Program Files\K9\game.exe")"},
        {"a&b", "\"a&b\""},
        {"x=1", "\"x=1\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        // Backslashes before a quote, or before the closing one, are doubled so that the
        // argument does not merge with the next one.
        {R"(C:\Program Files\K9\)", R"("C:\Program Files\K9\\")"},
        {R"(back\"quote)", R"("back\\\"quote")"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(windows_parameters({in}), out) << in;
        // The extra word shows where the argument ends. If its closing quote were escaped by a
        // trailing backslash, "next" would be swallowed and the split would return one element
        // instead of two.
        EXPECT_EQ(platform::split_command_line(windows_parameters({in}) + " next"),
                  (std::vector<std::string>{in, "next"}))
            << in;
    }
    // Each of the 19 special characters alone makes the text quoted; others do not.
    for (char c : std::string(" \t&()[]{}^=;!'`~,|"))
        EXPECT_EQ(windows_parameters({std::string("x") + c}), std::string("\"x") + c + "\"") << c;
    // The double quote is the nineteenth special character, kept out of the loop of 18 because it
    // also needs a backslash: x" becomes "x\"".
    EXPECT_EQ(windows_parameters({"x\""}), "\"x\\\"\"");
    // The backslash belongs here too: without a closing quote behind it, a trailing one needs no
    // doubling.
    for (char c : std::string("<>%$*?#@\\/:."))
        EXPECT_EQ(windows_parameters({std::string("x") + c}), std::string("x") + c) << c;
}

// Whatever the arguments, the started program must receive them unchanged.
TEST(WindowsParameters, RoundTripThroughTheCommandLineRules) {
    const std::vector<std::string> args = {
        "", "plain", "two words", "tab\there", "quote\"inside", "\"", "\"\"", "trailing\\", "trailing space\\",
        "\\\\server\\share", "a\\\\\"b c", "&|<>^", "(x)[y]{z}", "ünïcødé ärg", "end\\\\", "--opt=val ue", "'single'",
    };
    // All arguments go into one text, so a wrong border in one of them shifts or merges those
    // after it.
    const std::string text = windows_parameters(args);
    EXPECT_EQ(platform::split_command_line(text), args) << text;
    // No arguments must give an empty text; a pair of quotes would be read as one empty argument.
    EXPECT_EQ(windows_parameters({}), "");
    EXPECT_EQ(windows_parameters({"-lang", "two words"}), "-lang \"two words\"");
}

TEST(ShellWords, PosixShellSurvivesARealShell) {
    if (WINDOWS_SHELL) GTEST_SKIP() << "cmd.exe reads the shell line here";
    // A single quote cannot stand inside single quotes, so it's closes the quoting, adds \' and
    // opens it again. The empty word needs '' or the shell would drop it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"-windowed", "-windowed"},
        {"/opt/k9/Kelmora9DX11.bin", "/opt/k9/Kelmora9DX11.bin"},
        {"a b", "'a b'"},
        {"it's", R"('it'\''s')"},
        {"a&b;c|d", "'a&b;c|d'"},
        {"$(touch x)", "'$(touch x)'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(posix_shell_word(in), out) << in;

    // Whatever the text, /bin/sh reads the quoted form back as that one word.
    for (const std::string& word : {std::string("plain"), std::string("two  blanks"), std::string("it's \"q\""),
                                    std::string("$HOME `id` $(id) \\n"), std::string("a&b|c;d>e<f"),
                                    std::string("line\nbreak"), std::string("*?[a]~"), std::string("")}) {
        // The brackets mark the word's borders. printf repeats its format for further arguments,
        // so two  blanks without quotes would print [two][blanks].
        const platform::Captured c = platform::run_capture("/bin/sh", {"-c", "printf '[%s]' " + posix_shell_word(word)});
        ASSERT_TRUE(c.result.ok) << c.result.message;
        EXPECT_EQ(c.output, "[" + word + "]");
    }
    // The program path is quoted like the arguments, and the empty last argument keeps its place
    // as ''.
    EXPECT_EQ(shell_command_line(path_from_utf8("/a b/g"), {"-x", "y z", ""}), "'/a b/g' -x 'y z' ''");
}

TEST(PowerShell, CommandUsesLiteralStrings) {
    // Inside a PowerShell literal only single quotes need care, and PowerShell counts U+2018 to
    // U+201B among them. Each is doubled with itself, not with the ASCII quote; $ and the backtick
    // stay plain text.
    const std::vector<std::pair<std::string, std::string>> quoted = {
        {"", "''"},
        {"-windowed -lang tr", "'-windowed -lang tr'"},
        {"it's", "'it''s'"},
        {"\"it's\"; calc", "'\"it''s\"; calc'"},
        {"$(calc) `n $env:X", "'$(calc) `n $env:X'"},
        {"a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},
        {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
        // The typographic double quotes beside them are no single quotes.
        {"a\u201cb\u201d", "'a\u201cb\u201d'"},
    };
    for (const auto& [in, out] : quoted) EXPECT_EQ(powershell_literal(in), out) << in;

    const fs::path exe = path_from_utf8("/games/k9/Kelmora9DX11.bin");
    const fs::path dir = path_from_utf8("/games/k9");
    // With no parameters -ArgumentList is left out, since Start-Process does not take an empty
    // one. -ErrorAction Stop turns a failed start into an exception, without which catch and its
    // exit code 1 would not be reached.
    EXPECT_EQ(elevated_start_powershell_command(exe, dir, ""),
              "try { Start-Process -FilePath '/games/k9/Kelmora9DX11.bin' -WorkingDirectory '/games/k9' -Verb RunAs"
              " -ErrorAction Stop; exit 0 } catch { exit 1 }");
    EXPECT_EQ(elevated_start_powershell_command(exe, dir, "-windowed -lang tr"),
              "try { Start-Process -FilePath '/games/k9/Kelmora9DX11.bin' -WorkingDirectory '/games/k9' -Verb RunAs"
              " -ArgumentList '-windowed -lang tr' -ErrorAction Stop; exit 0 } catch { exit 1 }");
    EXPECT_EQ(elevated_start_powershell_command(path_from_utf8("/g/$(calc)/it's.bin"), path_from_utf8("/g/$(calc)"),
                                                "x"),
              "try { Start-Process -FilePath '/g/$(calc)/it''s.bin' -WorkingDirectory '/g/$(calc)' -Verb RunAs"
              " -ArgumentList 'x' -ErrorAction Stop; exit 0 } catch { exit 1 }");
}

TEST(SplitWords, RunsOfWhiteSpaceSeparateAndQuotesMeanNothing) {
    // Blanks at either end must not produce empty words. Because quotes are ordinary characters,
    // "a b" comes out as the two words "a and b".
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   \t ", {}},
        {"-windowed", {"-windowed"}},
        {"-windowed     -lang  tr", {"-windowed", "-lang", "tr"}},
        {" \r\n-a\v\f-b\t", {"-a", "-b"}},
        {"\t\"a b\"\n", {"\"a", "b\""}},
        {"ünï\u00a0cødé", {"ünï\u00a0cødé"}},  // a no-break space is part of a word
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(split_words(text), words) << text;
}
