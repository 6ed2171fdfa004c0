/*
 * Pins the exact results of four small helpers: the UTF-8 check, ASCII lower-casing, hex output
 * and the text for an errno value. Inputs outside ASCII are written as byte escapes, so the
 * encoding of the source file plays no part. The tests share no state and can run in any order.
 */
#include "util/errno_text.h"
#include "util/hex.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(ValidUtf8, Table) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The last entry gives its length because a string built from the literal alone would stop at
    // the NUL and test only "a".
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                   // é
        {"\xE2\x82\xAC", true},               // €
        {"\xF0\x9F\x8E\xAE", true},           // U+1F3AE
        {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF, the last one
        {"\xC3", false},                      // truncated
        {"\xE2\x82", false},
        {"\x80", false},                      // a continuation byte alone
        {"\xC0\xAF", false},                  // overlong "/"
        {"\xE0\x80\xAF", false},              // overlong "/" in three bytes
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},              // a surrogate
        {"\xF4\x90\x80\x80", false},          // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},      // five-byte form
        {"\xC3\x28", false},                  // bad continuation
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(k9::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(AsciiLower, OnlyLettersAToZChange) {
    EXPECT_EQ(k9::ascii_lower("Game.EXE"), "game.exe");
    EXPECT_EQ(k9::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // bytes above 0x7F kept
    EXPECT_EQ(k9::ascii_lower("@[`{"), "@[`{");                           // neighbours of A-Z and a-z
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
    // The first two bytes need their leading zeros: without padding the result would be "0fa5ff",
    // not "000fa5ff".
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(k9::to_hex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(k9::to_hex(bytes, 0), "");
}

TEST(ErrnoText, NamesTheCause) {
    EXPECT_EQ(k9::errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(k9::errno_text(ENOSPC), "No space left on device");
}
