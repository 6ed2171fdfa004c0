#include "update/plan/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* pattern;
    std::string text;
    bool matches;
};

const Case CASES[] = {
    // Whole-path match: a plain name protects only the file in the game root.
    {"loca.cfg", "loca.cfg", true},
    {"loca.cfg", "data/loca.cfg", false},
    {"loca.cfg", "loca.cfg.bak", false},
    {"*loca.cfg", "data/loca.cfg", true},
    {"*loca.cfg", "myloca.cfg", true},
    {"data/*.cfg", "data/loca.cfg", true},
    {"data/*.cfg", "data/sub/deep.cfg", true},  // "*" crosses "/"
    {"data/*.cfg", "other/loca.cfg", false},
    // "*" and "?" also match "." and "/"; no special leading ".".
    {"*", "", true},
    {"*", ".hidden", true},
    {"?", ".", true},
    {"?", "/", true},
    {"a?b", "a/b", true},
    {"a?b", "ab", false},
    {"?*", "", false},
    {"*.*", "noext", false},
    {"**", "a/b/c", true},
    {"*a*b*c", "xxaxxbxxcxxc", true},
    {"*a*b*c", "xxaxxbxxd", false},
    // Sets, ranges, negation; "]" first is a member; "-" first or last is a member.
    {"file[0-9].dat", "file7.dat", true},
    {"file[0-9].dat", "filex.dat", false},
    {"file[!0-9].dat", "filex.dat", true},
    {"file[!0-9].dat", "file7.dat", false},
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[]a]", "]", true},
    {"[!]a]", "]", false},
    {"[!]a]", "b", true},
    {"[a-]", "-", true},
    {"[-a]", "-", true},
    {"[z-a]", "m", false},
    {"[!z-a]", "m", true},
    {"[/]", "/", true},
    {"[.]x", ".x", true},
    // "^" is not a negation; an unclosed "[" is an ordinary character.
    {"[^a]", "^", true},
    {"[^a]", "b", false},
    {"[ab", "[ab", true},
    {"[ab", "a", false},
    {"[!", "[!", true},
    // The backslash is ordinary, also inside a set.
    {"a\\b", "a\\b", true},
    {"a\\*", "a\\xyz", true},
    {"a\\*", "a*", false},
    {"[\\]", "\\", true},
    // "?" and sets take one character, not one byte.
    {"?.cfg", "\xc3\xa7.cfg", true},
    {"[\xc3\xa7\xc3\xbc].cfg", "\xc3\xbc.cfg", true},
    {"[a-z].cfg", "\xc3\xa7.cfg", false},
    // Case is the caller's business.
    {"LOCA.CFG", "loca.cfg", false},
};

TEST(GlobMatch, PatternLanguage) {
    for (const Case& c : CASES)
        EXPECT_EQ(k9::glob_match(c.pattern, c.text), c.matches) << "pattern " << c.pattern << " text " << c.text;
}

TEST(GlobMatch, ManyStarsStayFast) {
    // Backtracking that revisits every star would take astronomically long here.
    const std::string text(2000, 'a');
    const std::string pattern = std::string(40, '*').insert(20, "a") + "b";
    std::string many;
    for (int i = 0; i < 30; ++i) many += "*a";
    EXPECT_FALSE(k9::glob_match(pattern, text));
    EXPECT_FALSE(k9::glob_match(many + "b", text));
    EXPECT_TRUE(k9::glob_match(many, text));
}

}  // namespace
