#include "config/local_state.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace k9;

namespace {

// The shared temporary folder, under the name these tests use.
struct TempDir {
    // Must stay declared before `path`, which is initialised from it.
    k9::test::TempFolder folder;
    const fs::path& path = folder.path();
};

// Two upper-case digits per byte with a blank between, the form of the expected strings below. The
// loop variable is unsigned so that a byte such as 0x8C gives indices 8 and 12 and not a negative
// one.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Binary mode, so that the bytes compared are the ones on disk.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

TEST(VersionFile, ByteLayout) {
    struct Case {
        std::string text;
        std::string expected_prefix;  // up to and including the length field
        std::size_t total_size;
    };
    const std::string s255(255, 'a'), s256(256, 'b');
    // The text length is counted in bytes, so the one accented letter gives 02. Up to 255 it takes
    // a single byte; 256 needs the longer form with four, low byte first, and the overhead grows
    // from 15 to 18 bytes. The two long texts sit on either side of that switch.
    const Case cases[] = {
        {"", "80 04 95 04 00 00 00 00 00 00 00 8C 00", 15},
        {"3.0", "80 04 95 07 00 00 00 00 00 00 00 8C 03", 18},
        {"\xC3\xA9", "80 04 95 06 00 00 00 00 00 00 00 8C 02", 17},
        {s255, "80 04 95 03 01 00 00 00 00 00 00 8C FF", 255 + 15},
        {s256, "80 04 95 07 01 00 00 00 00 00 00 58 00 01 00 00", 256 + 18},
    };
    for (const auto& c : cases) {
        const std::string bytes = encode_version(c.text);
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(bytes.size(), c.total_size);
        EXPECT_EQ(hex(bytes).substr(0, c.expected_prefix.size()), c.expected_prefix);
        EXPECT_EQ(hex(bytes.substr(bytes.size() - 2)), "94 2E");
        EXPECT_EQ(decode_version(bytes), c.text);
    }
    // Whole files, because the loop above compares only the start, the last two bytes and the
    // size.
    EXPECT_EQ(hex(encode_version("3.0")), "80 04 95 07 00 00 00 00 00 00 00 8C 03 33 2E 30 94 2E");
    EXPECT_EQ(hex(encode_version("")), "80 04 95 04 00 00 00 00 00 00 00 8C 00 94 2E");
}

TEST(VersionFile, SaveLoadAndMissing) {
    TempDir dir;
    const fs::path file = dir.path / "version.pkl";

    // The fallback comes back as given, and with none the result is empty, so a caller can tell
    // that no version is stored.
    EXPECT_EQ(load_version(file, "3.0"), "3.0");
    EXPECT_EQ(load_version(file, std::nullopt), std::nullopt);
    EXPECT_FALSE(fs::exists(file)) << "reading must not create the file";
    EXPECT_EQ(version_file_state(file), VersionFileState::missing);

    // An empty version is a stored value and must not turn into the fallback. The 300-character
    // one goes through the long form.
    for (const std::string& v : std::vector<std::string>{"1.5", "", "12.345", std::string(300, 'x')}) {
        save_version(file, v);
        EXPECT_EQ(load_version(file, "3.0"), v);
        EXPECT_EQ(version_file_state(file), VersionFileState::valid);
    }
    // Written over the much longer file of the last round: any leftover bytes would break the
    // comparison.
    save_version(file, "3.0");
    EXPECT_EQ(read_all(file), encode_version("3.0"));
}

// Loading treats a damaged file like a missing one, while version_file_state still tells the two
// apart. The stored 1.5 differs from the fallback 3.0, so a damaged file that was accepted after
// all would show.
TEST(VersionFile, MalformedCountsAsMissing) {
    TempDir dir;
    const fs::path file = dir.path / "version.pkl";
    const std::string good = encode_version("1.5");
    const std::string cases[] = {
        "",                                  // empty file
        good.substr(0, good.size() - 1),     // truncated
        "1.5\n",                             // plain text
        std::string("\x80\x03") + good.substr(2),  // other format version
        good + "x",                          // trailing garbage
    };
    for (const auto& bytes : cases) {
        write_all(file, bytes);
        EXPECT_EQ(version_file_state(file), VersionFileState::malformed) << hex(bytes);
        EXPECT_EQ(load_version(file, "3.0"), "3.0");
    }
}

// Something the player cannot read where the version file goes: it is there but malformed,
// so start-up seeds it again (which fails and is logged) instead of ending.
TEST(VersionFile, AFolderInItsPlaceCountsAsMalformed) {
    TempDir dir;
    const fs::path file = dir.path / "version.pkl";
    fs::create_directories(file / "inner");
    EXPECT_EQ(version_file_state(file), VersionFileState::malformed);
    EXPECT_EQ(load_version(file, "3.0"), "3.0");
    EXPECT_THROW(save_version(file, "1.0"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(file / "inner"));
}

// Saving does not create the parent folder, and the failure reaches the caller as an exception.
TEST(VersionFile, SaveIntoMissingFolderThrows) {
    TempDir dir;
    EXPECT_THROW(save_version(dir.path / "nope" / "version.pkl", "1.0"), std::runtime_error);
}

TEST(FirstWritableDir, SkipsUnusableCandidates) {
    TempDir dir;
    const fs::path good = dir.path / "good";
    // A regular file where the data folder would have to be created.
    const fs::path blocked = dir.path / "blocked";
    // The candidate itself is a normal folder; only the name needed inside it is taken. `good` is
    // left uncreated, so the function has to make both levels.
    fs::create_directories(blocked);
    write_all(blocked / "Kelmora9", "not a folder");

    // An unset candidate and an empty one are both passed over without an error.
    const auto chosen = _first_writable_dir({std::nullopt, std::string(), blocked.string(), good.string()}, "Kelmora9");
    EXPECT_EQ(chosen, good / "Kelmora9");
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_FALSE(fs::exists(chosen / ".w"));

    // The first usable one wins even when later ones are fine too.
    EXPECT_EQ(_first_writable_dir({good.string(), blocked.string()}, "Kelmora9"), good / "Kelmora9");
}

TEST(FirstWritableDir, FallsBackToTemporaryFolderWithoutProbe) {
    TempDir dir;
    const fs::path tmp = dir.path / "tmp";
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    // With no usable candidate the system's temporary folder is taken, which TMPDIR points into
    // the test's own folder.
    const auto chosen = _first_writable_dir({std::nullopt, std::string(), std::nullopt}, "Kelmora9");
    if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_EQ(chosen, tmp / "Kelmora9");
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_FALSE(fs::exists(chosen / ".w"));
}

// The data folder candidates in order: the three Windows variables, then the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share); values in any letters pass unchanged.
TEST(DataDirCandidates, WindowsVariablesThenTheUsersDataFolder) {
    using Env = std::optional<std::string>;
    struct Case {
        const char* name;
        Env local, roaming, program, xdg, home;
        std::vector<Env> expected;
    };
    // An empty variable stays in the list as an empty entry, and unset Windows variables keep
    // their places. The last entry is left out when neither XDG_DATA_HOME nor HOME is set, so
    // "none" expects three entries and not four.
    const std::string local = "/d/J\xc3\xa1t\xc3\xa9kok";
    const Case cases[] = {
        {"all set", local, "/r", "/p", "/x\xc5\x91", "/h", {local, "/r", "/p", "/x\xc5\x91"}},
        {"home only", std::nullopt, std::nullopt, "", std::nullopt, "/h\xc3\xa9",
         {std::nullopt, std::nullopt, "", "/h\xc3\xa9/.local/share"}},
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         {std::nullopt, std::nullopt, std::nullopt}},
    };
    // Same order as `values` in the loop below, as one index serves both.
    const char* names[] = {"LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "XDG_DATA_HOME", "HOME"};
    std::vector<Env> saved;
    for (const char* n : names) saved.push_back(std::getenv(n) ? Env(std::getenv(n)) : std::nullopt);
    // Unset and empty are different inputs here, so an empty optional removes the variable instead
    // of setting it to "".
    const auto put = [](const char* n, const Env& v) {
        if (v) setenv(n, v->c_str(), 1); else unsetenv(n);
    };
    for (const Case& c : cases) {
        const Env values[] = {c.local, c.roaming, c.program, c.xdg, c.home};
        for (std::size_t i = 0; i < std::size(names); ++i) put(names[i], values[i]);
        EXPECT_EQ(data_dir_candidates(), c.expected) << c.name;
    }
    for (std::size_t i = 0; i < std::size(names); ++i) put(names[i], saved[i]);
}

TEST(LocalState, SettledFromTheWorkingDirectory) {
    TempDir dir;
    const fs::path game = dir.path / "game";
    fs::create_directories(game);
    // Kept so that later tests do not run from a temporary folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(game);

    // The first data folder candidate, so the data lands inside the test's folder and not in the
    // user's.
    setenv("LOCALAPPDATA", (dir.path / "local").c_str(), 1);
    Settings s;
    // Resolves to the game folder itself although "sub" does not exist.
    s.pack_path = "sub/..";
    s.version_file_name = "some/folder/version.pkl";
    const LocalState st = settle_local_state(s);
    unsetenv("LOCALAPPDATA");
    fs::current_path(cwd);

    // Compared in canonical form, since the temporary folder may be reached through a link.
    EXPECT_EQ(st.game_root, fs::canonical(game));
    EXPECT_EQ(st.app_name, "Kelmora9");
    EXPECT_EQ(st.data_dir, dir.path / "local" / "Kelmora9");
    EXPECT_EQ(st.version_file, dir.path / "local" / "Kelmora9" / "version.pkl");
    // The settings are updated too: of the given name only "version.pkl" is kept, now below the
    // data folder.
    EXPECT_EQ(s.version_file_name, st.version_file.string());
    EXPECT_EQ(st.game_mutex_name, "Kelmora9GameMutex");
}

TEST(Settings, UrlsFromDeployment) {
    // One address ends in a slash and the other does not; the results must have exactly one at
    // each joint.
    const Settings s = build_settings({"https://patch.example.net/", "https://www.example.net", ""});
    EXPECT_EQ(s.patchlist_url, "https://patch.example.net/Kelmora9patcherlist/patchlist.json");
    EXPECT_EQ(s.pack_url, "https://patch.example.net/Kelmora9");
    EXPECT_EQ(s.news_url_base, "https://patch.example.net/Kelmora9patcherlist/news");
    EXPECT_EQ(s.site_url, "https://www.example.net/");
    EXPECT_EQ(s.register_url, "https://www.example.net/Register");
    EXPECT_EQ(s.discord_url, "");
    // An assertion that stops the test, because the next line dereferences the value.
    ASSERT_TRUE(s.protect_globs);
    EXPECT_EQ(s.protect_globs->size(), 8u);
    EXPECT_EQ(s.update_complete, "Update complete");
}

// The fourth deployment value is split at commas, blanks around a key are dropped, and an empty
// piece, as after a final comma, adds no key. Empty text gives an empty list, which is still a set
// value.
TEST(Settings, PatchListPublicKeysFromDeployment) {
    const std::string a = "6SYJR5gTXnHsOLGZDHIV6scdjRTwAj5xeuwmS5NU4uE=";
    const std::string b = "1J3vlhWiUTxTmoNzv5Ub0iwmUXMeX5nVhSuf1B0s1ko=";
    const struct {
        std::string text;
        std::vector<std::string> keys;
    } cases[] = {
        {"", {}},
        {a, {a}},
        {a + "," + b, {a, b}},
        {" " + a + " , " + b + " ", {a, b}},
        {a + ",", {a}},
    };
    for (const auto& c : cases) {
        const Settings s = build_settings({"https://patch.example.net", "https://www.example.net", "", c.text});
        ASSERT_TRUE(s.patch_list_public_keys) << c.text;
        EXPECT_EQ(*s.patch_list_public_keys, c.keys) << c.text;
    }
    // The three-value form of a deployment leaves the list unsigned.
    EXPECT_EQ(build_settings({"https://patch.example.net", "https://www.example.net", ""}).patch_list_public_keys,
              std::vector<std::string>{});
}
