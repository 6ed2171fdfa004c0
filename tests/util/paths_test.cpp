#include "util/paths.h"
#include "util/utf8_path.h"

#include "support/temp_folder.h"
#include "support/symlinks.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using k9::lies_below;
using k9::path_from_utf8;
using k9::resolve_below;

TEST(LiesBelow, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* root;
        bool below;
    };
    // Below is strict: a path equal to the root is refused even when one side has a trailing
    // slash, as with "/game/" under "/game".
    const Case cases[] = {
        {"/game/data/a.pak", "/game", true},
        {"/game/a", "/game/", true},
        {"/game", "/game", false},
        {"/game/", "/game", false},
        {"/gamex/a", "/game", false},   // a longer name is not a child
        {"/other/a", "/game", false},
        {"/", "/game", false},
        {"game/a", "game", true},
    };
    for (const Case& c : cases) EXPECT_EQ(lies_below(c.path, c.root), c.below) << c.path << " below " << c.root;
}

TEST(ResolveBelow, RefusesWhatLeadsOutside) {
    K9_SKIP_WITHOUT_SYMLINKS();
    k9::test::TempFolder tmp;
    const fs::path root = tmp / "game";
    fs::create_directories(root / "data");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "out");
    fs::create_directory_symlink(root / "data", root / "in");
    // Results are compared with the canonical root although the call gets the plain one, since the
    // temporary folder may itself sit behind a link.
    const fs::path base = fs::canonical(root);

    struct Case {
        const char* rel;
        const char* expected;  // below the canonical root, "" = refused
    };
    // Dots count by where they end up: "data/../d.pak" stays inside, "data/../../x" climbs one
    // level too far. Backslashes and drive prefixes must be treated alike on every platform.
    const Case cases[] = {
        {"data/a.pak", "data/a.pak"},
        {"data\\b.pak", "data/b.pak"},
        {"new/deep/c.pak", "new/deep/c.pak"},       // missing folders are fine
        {"data/../d.pak", "d.pak"},
        {"in/e.pak", "data/e.pak"},                 // a link that stays inside is followed
        {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
        {"", ""},
        {".", ""},                                  // the root itself is no file below it
        {"..", ""},
        {"../game2/x", ""},
        {"data/../../x", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"C:x", ""},
        {"c:/x", ""},
        {"out/x", ""},                              // a link that leads outside
    };
    for (const Case& c : cases) {
        const auto got = resolve_below(root, c.rel);
        if (*c.expected == '\0') {
            EXPECT_FALSE(got.has_value()) << "'" << c.rel << "' gave " << (got ? got->string() : "");
        } else {
            // Must be fatal, because the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.rel;
            EXPECT_EQ(*got, base / path_from_utf8(c.expected)) << c.rel;
        }
    }
}

TEST(ResolveBelow, RootGivenRelativeOrThroughALink) {
    K9_SKIP_WITHOUT_SYMLINKS();
    k9::test::TempFolder tmp;
    fs::create_directories(tmp / "real/data");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const auto via_link = resolve_below(tmp / "link", "data/x");
    ASSERT_TRUE(via_link.has_value());
    // The answer names the real folder, not the link it was reached through.
    EXPECT_EQ(*via_link, fs::canonical(tmp / "real") / "data/x");

    const fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    const auto relative = resolve_below("real", "data/y");
    // The working directory belongs to the whole process, so it is restored before the assertion,
    // which returns from the test on failure.
    fs::current_path(old);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(*relative, fs::canonical(tmp / "real") / "data/y");
}

TEST(InDownloadFolder, Table) {
    // Only the first component left after resolving dots counts, in either letter case:
    // "a/../_tmp_dl/x" is in, "_tmp_dl/../data/x" is out.
    const std::pair<const char*, bool> cases[] = {
        {"_tmp_dl", true},          {"_tmp_dl/x.bin", true},      {"_TMP_DL\\x.bin", true},
        {"./_tmp_dl/a/b", true},    {"a/../_tmp_dl/x", true},     {"//_tmp_dl//x", true},
        {"data/_tmp_dl/x", false},  {"_tmp_dl2/x", false},        {"_tmp_d/x", false},
        {"x_tmp_dl", false},        {"_tmp_dl/../data/x", false}, {"", false},
    };
    for (const auto& [rel, in] : cases) EXPECT_EQ(k9::in_download_folder(rel), in) << rel;
}

TEST(LexicalPlace, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"Kelmora9DX11.bin", "Kelmora9DX11.bin"}, {"./config.exe", "config.exe"}, {"data//a.pak", "data/a.pak"},
        {"data\\a.pak", "data/a.pak"},           {"data/./a.pak/", "data/a.pak"}, {"a/../b", "a/../b"},
        {"", ""},                                 {"./", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(k9::lexical_place(in), out) << in;
}

TEST(StripTrailingSeparators, Table) {
    // A path made up only of separators keeps one, so "//" gives "/" rather than an empty string.
    // Separators inside the path keep their form.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/", "a/b"}, {"a/b\\\\", "a/b"}, {"a", "a"}, {"/", "/"}, {"//", "/"}, {"", ""}, {"C:\\x\\", "C:\\x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(k9::strip_trailing_separators(in), out) << in;
}

TEST(WindowsReservedName, DevicesAndTrailingDotsOrBlanks) {
    // The part before the first dot decides, without its trailing blanks: "NUL .txt" is reserved,
    // "a.con" is not. COM and LPT need exactly one digit, and the superscript one (C2 B9) counts
    // as such. Any name ending in a dot or blank is reserved too, which covers "..".
    const struct {
        const char* part;
        bool reserved;
    } cases[] = {
        {"CON", true},          {"con", true},          {"aux.txt", true},    {"Nul.tar.gz", true},
        {"PRN", true},          {"LPT1", true},         {"com9.log", true},   {"COM\xC2\xB9", true},
        {"conin$", true},       {"CONOUT$.x", true},    {"NUL .txt", true},   {"readme.", true},
        {"readme ", true},      {"..", true},           {"console.txt", false}, {"COM10", false},
        {"lpt", false},         {"auxiliary", false},   {"a.con", false},     {"Data", false},
        {"", false},            {"Übung.txt", false},   {"com", false},       {".hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(k9::windows_reserved_name(c.part), c.reserved) << '"' << c.part << '"';
}
