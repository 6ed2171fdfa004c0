// The platform layer's file replacement and lower case on Windows: MoveFileExW over a
// read-only file and over a file another process holds open (the sharing violation, then the
// retry, or the system's own message), and names lowered as Windows compares them.

#include "platform/platform.h"

#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using k9::wintest::read_file;
using k9::wintest::TempDir;
using k9::wintest::u8path;
using k9::wintest::u8text;

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// --- names without case --------------------------------------------------------------------

TEST(LowerCase, LettersOfEveryScriptOneForOne) {
    const struct {
        std::string text, lower;
    } cases[] = {
        {"LOCA.CFG", "loca.cfg"},          {"Data\\Übung.TXT", "data\\übung.txt"},
        {"ΣΑΛΑΤΑ", "σαλατα"},              {"ДАННЫЕ", "данные"},
        {"already lower", "already lower"}, {"", ""},
        {"\xC3(", "\xC3("},                 // not UTF-8: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(k9::platform::lower_case(c.text), c.lower) << c.text;
}

// --- replacement ---------------------------------------------------------------------------

class Replacement : public ::testing::Test {
protected:
    // The helper holds `file` open (without delete sharing) for `ms` milliseconds, as the
    // game or a scanner would; returns once it holds it.
    k9::platform::Child hold(const fs::path& file, int ms) {
        const fs::path ready = dir_.path() / ("ready-" + std::to_string(++holds_));
        auto started = k9::platform::start_program(k9::wintest::helper_program(),
                                                   {"hold", u8text(file), u8text(ready), std::to_string(ms)}, {});
        EXPECT_TRUE(started.result) << started.result.message;
        EXPECT_TRUE(k9::wintest::wait_for_file(ready, 30)) << "the helper never held " << u8text(file);
        return std::move(started.child);
    }
    TempDir dir_{"k9-replace"};
    int holds_ = 0;
};

TEST_F(Replacement, ReplacesTheFileAndLeavesNoSource) {
    const fs::path from = dir_.path() / "new.bin", to = dir_.path() / u8path("Spiel-Ü.pak");
    write_file(from, "new");
    write_file(to, "old");
    const auto r = k9::platform::replace_file(from, to);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(read_file(to), "new");
    EXPECT_FALSE(fs::exists(from));
}

TEST_F(Replacement, ReadOnlyFileIsReplaced) {
    const fs::path from = dir_.path() / "new.bin", to = dir_.path() / "readonly.pak";
    write_file(from, "new");
    write_file(to, "old");
    // Windows refuses a plain MoveFileExW over it (access denied); Wine lets it pass, so
    // there this case holds either way.
    ASSERT_TRUE(SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY));

    const auto r = k9::platform::replace_file(from, to);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(read_file(to), "new");
}

TEST_F(Replacement, FileHeldForAMomentIsReplacedOnceLetGo) {
    const fs::path from = dir_.path() / "new.bin", to = dir_.path() / "held.pak";
    write_file(from, "new");
    write_file(to, "old");
    auto holder = hold(to, 800);
    // The plain call meets the refusal the retry is for: access denied (Windows and Wine
    // answer a rename over an open file so) or a sharing violation.
    const BOOL plain = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const DWORD plain_error = GetLastError();
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain_error == ERROR_ACCESS_DENIED || plain_error == ERROR_SHARING_VIOLATION) << plain_error;

    const auto r = k9::platform::replace_file(from, to);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(read_file(to), "new");
    EXPECT_EQ(k9::wintest::wait_for_exit(holder), 0);
}

TEST_F(Replacement, FileHeldLongerFailsWithTheSystemsMessageAndKeepsBothFiles) {
    const fs::path to = dir_.path() / "busy.pak";
    write_file(to, "old");
    auto holder = hold(to, static_cast<int>(k9::platform::REPLACE_RETRY_S * 1000) + 6000);

    const fs::path from = dir_.path() / "new.bin";
    write_file(from, "new");
    const auto r = k9::platform::replace_file(from, to);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error == ERROR_ACCESS_DENIED || r.error == ERROR_SHARING_VIOLATION) << r.error;
    EXPECT_FALSE(r.cross_device);
    EXPECT_EQ(r.message.rfind("cannot replace " + u8text(to) + ": ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("(Windows error " + std::to_string(r.error) + ")"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Input/output error"), std::string::npos) << r.message;
    EXPECT_EQ(read_file(to), "old");
    EXPECT_EQ(read_file(from), "new");

    EXPECT_EQ(k9::wintest::wait_for_exit(holder), 0);
}

}  // namespace
