// The data directory and the version file on Windows, where user folders often hold
// letters outside the ANSI code page.
#include "config/local_state.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace k9;
using namespace k9::wintest;

namespace {

// Sets an environment variable in the C runtime and in the process (both views).
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so it must outlive the object; the string literals
    // passed here do.
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        const wchar_t* old = _wgetenv(name);
        // The old value is copied before the change because the runtime may reuse or free the
        // memory this pointer refers to.
        if (old) old_ = old;
        _wputenv_s(name, value.c_str());
    }
    // An empty value makes _wputenv_s remove the variable, so one that was unset before ends up
    // unset again.
    ~ScopedEnv() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

}  // namespace

TEST(DataDir, LocalAppDataWithNonAsciiLettersIsUsedAsItIs) {
    TempDir dir;
    const fs::path local = dir.path() / u8path("Jätékok 日本");
    fs::create_directories(local);
    ScopedEnv env(L"LOCALAPPDATA", local.wstring());

    const auto candidates = data_dir_candidates();
    ASSERT_FALSE(candidates.empty());
    ASSERT_TRUE(candidates[0].has_value());
    EXPECT_EQ(*candidates[0], u8text(local));

    // The test creates only the parent folder, so the next check also shows that this call made
    // "Kelmora9" below the first candidate.
    const fs::path data_dir = _first_writable_dir(candidates, "Kelmora9");
    EXPECT_TRUE(fs::is_directory(local / "Kelmora9")) << u8text(data_dir);
    EXPECT_TRUE(fs::equivalent(data_dir, local / "Kelmora9")) << u8text(data_dir);
}

TEST(VersionFile, StoredAndReadInANonAsciiFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / u8path("Jätékok 日本");
    fs::create_directories(folder);
    const fs::path file = folder / "version.pkl";
    save_version(file, "1.5");
    ASSERT_TRUE(fs::exists(file));
    // The fallback differs from the stored text, so getting "1.5" proves the file was read; the
    // missing file below yields the fallback.
    EXPECT_EQ(load_version(file, "3.0"), "1.5");
    EXPECT_EQ(load_version(folder / "missing.pkl", "3.0"), "3.0");
}

TEST(LocalState, SettledFromANonAsciiGameFolder) {
    TempDir dir;
    const fs::path game = dir.path() / u8path("Jätékok") / u8path("Kelmora9 ő");
    const fs::path local = dir.path() / u8path("Felhasználó 日本");
    fs::create_directories(game);
    fs::create_directories(local);
    ScopedEnv env(L"LOCALAPPDATA", local.wstring());
    const fs::path before = fs::current_path();
    // The pack path "." is relative, so the game folder has to be the current one while the state
    // is settled.
    fs::current_path(game);

    Settings settings;
    settings.pack_path = ".";
    settings.version_file_name = "version.pkl";
    const LocalState state = settle_local_state(settings);
    // Going back comes before dir is destroyed, since Windows does not remove a folder that is a
    // process's current directory.
    fs::current_path(before);

    EXPECT_TRUE(fs::equivalent(state.game_root, game)) << u8text(state.game_root);
    EXPECT_TRUE(fs::equivalent(state.data_dir, local / "Kelmora9")) << u8text(state.data_dir);
    EXPECT_EQ(state.version_file.filename(), fs::path("version.pkl"));
    ASSERT_TRUE(settings.version_file_name.has_value());
    // Settling also changes the settings passed in: the bare "version.pkl" becomes the full path
    // of the version file.
    EXPECT_EQ(*settings.version_file_name, u8text(state.version_file));
}
