// The window's actions: the game start and its fallbacks, the settings program, the game
// folder, and the end of the process after a start.

#include "gui/update_window.h"

#include "gui/command_line.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "support/gui_helpers.h"
#include "support/update_window_test_peer.h"
#include "util/utf8_path.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace k9;
using namespace k9::test;

namespace {

const fs::path RECORD_PROGRAM = fs::path(K9_BIN_DIR) / "record_start";

// The lines a started stand-in wrote: its arguments, then "cwd=<folder>" for the compiled
// stand-in. A shell stand-in's redirection creates the file before printf fills it, so the
// record counts as written once it ends with a line break.
std::vector<std::string> wait_for_record(const fs::path& file) {
    std::string text;
    EXPECT_TRUE(wait_until([&] {
        if (!fs::exists(file)) return false;
        text = read_file(file);
        return !text.empty() && text.back() == '\n';
    })) << file;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void install(const fs::path& from, const fs::path& to, bool executable = true) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Sets the working directory and K9_RECORD_FILE for one test and restores both.
class Scene {
public:
    Scene() : old_cwd_(fs::current_path()) {
        record_ = base_.path() / "record.txt";
        setenv("K9_RECORD_FILE", record_.c_str(), 1);
    }
    ~Scene() {
        fs::current_path(old_cwd_);
        unsetenv("K9_RECORD_FILE");
    }
    const fs::path& base() const { return base_.path(); }
    const fs::path& record() const { return record_; }

private:
    TempDir base_{"k9act"};
    fs::path old_cwd_;
    fs::path record_;
};

class Actions : public ::testing::Test {
protected:
    void SetUp() override {
        set_lang("en");
        ctx.settings = quiet_settings();
    }
    std::unique_ptr<UpdateWindow> make() { return std::make_unique<UpdateWindow>(ctx); }
    Context ctx;
};

}  // namespace

TEST_F(Actions, ArgumentsAndGameRoot) {
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"   \t ", {}},
        {"-windowed", {"-windowed"}},
        {"-windowed     -lang  tr", {"-windowed", "-lang", "tr"}},
        {"\t\"a b\"\n", {"\"a", "b\""}},  // quotes have no meaning here
    };
    for (const auto& [value, words] : cases) {
        ctx.settings.arguments = value;
        EXPECT_EQ(peer(make())._extra_args(), words) << value.value_or("<absent>");
    }
    const fs::path exe_dir = platform::own_executable_path().parent_path();
    ctx.settings.pack_path = ".";
    EXPECT_EQ(peer(make())._game_root(), exe_dir);
    ctx.settings.pack_path.reset();
    EXPECT_EQ(peer(make())._game_root(), exe_dir);
    ctx.settings.pack_path = "client/data";
    EXPECT_EQ(peer(make())._game_root(), exe_dir / "client" / "data");
}

TEST_F(Actions, GameStartsFromTheGameRootOrTheWorkingFolder) {
    struct Case {
        const char* name;
        bool in_root;
        bool in_cwd;
        const char* arguments;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"root, several blanks", true, false, "-windowed    -lang   tr", {"-windowed", "-lang", "tr"}},
        {"root preferred", true, true, "", {}},
        {"working folder only", false, true, " -x ", {"-x"}},
    };
    for (const Case& c : cases) {
        Scene scene;
        const fs::path root = scene.base() / "game root";
        const fs::path cwd = scene.base() / "elsewhere";
        fs::create_directories(root);
        fs::create_directories(cwd);
        if (c.in_root) install(RECORD_PROGRAM, root / "Kelmora9DX11.bin");
        if (c.in_cwd) install(RECORD_PROGRAM, cwd / "Kelmora9DX11.bin");
        fs::current_path(cwd);
        ctx.settings.pack_path = root.string();
        ctx.settings.arguments = c.arguments;
        auto w = make();
        BoxWatcher boxes;
        EXPECT_TRUE(peer(w)._start_game()) << c.name;
        EXPECT_TRUE(boxes.seen().empty()) << c.name;
        std::vector<std::string> expected = c.args;
        expected.push_back("cwd=" + (c.in_root ? root : cwd).string());
        EXPECT_EQ(wait_for_record(scene.record()), expected) << c.name;
    }
}

TEST_F(Actions, GameFoundNowhere) {
    Scene scene;
    fs::current_path(scene.base());
    ctx.settings.pack_path = (scene.base() / "root").string();
    auto w = make();
    BoxWatcher boxes;
    EXPECT_FALSE(peer(w)._start_game());
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Launch Error");
    EXPECT_EQ(boxes.seen()[0].text.toStdString(),
              "Executable not found:\n" + (scene.base() / "root" / "Kelmora9DX11.bin").string());
}

TEST_F(Actions, ShellFallbackKeepsAFolderNameInOnePiece) {
    // A program without "#!" cannot be started directly (ENOEXEC); the shell runs it as a
    // script. Its folder's name would run two more commands if the line were not quoted.
    Scene scene;
    const fs::path root = scene.base() / "k9 &touch INJECTED& x;touch INJECTED2;|cat";
    write_file(root / "Kelmora9DX11.bin",
               "printf '%s\\n' \"$@\" > \"$K9_RECORD_FILE.part\"\n"
               "echo \"cwd=$(pwd)\" >> \"$K9_RECORD_FILE.part\"\n"
               "mv \"$K9_RECORD_FILE.part\" \"$K9_RECORD_FILE\"\n");
    fs::permissions(root / "Kelmora9DX11.bin", fs::perms::owner_all);
    fs::current_path(scene.base());
    ctx.settings.pack_path = root.string();
    ctx.settings.arguments = "-lang  tr;touch INJECTED3";
    auto w = make();
    BoxWatcher boxes;
    EXPECT_TRUE(peer(w)._start_game());
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(wait_for_record(scene.record()),
              (std::vector<std::string>{"-lang", "tr;touch", "INJECTED3", "cwd=" + root.string()}));
    for (const fs::path& folder : {scene.base(), root})
        for (const char* marker : {"INJECTED", "INJECTED2", "INJECTED3"}) EXPECT_FALSE(fs::exists(folder / marker));
    EXPECT_EQ(shell_command_line(path_from_utf8("/a b/g"), {"-x", "y z"}), "'/a b/g' -x 'y z'");
}

TEST_F(Actions, BothStartsFailingShowTheShellsFailure) {
    // The program path resolves, but the working folder, used as given, cannot be entered:
    // neither the direct start nor the shell can run there.
    Scene scene;
    write_file(scene.base() / "file.txt", "x");
    install(RECORD_PROGRAM, scene.base() / "root" / "Kelmora9DX11.bin");
    ctx.settings.pack_path = (scene.base() / "file.txt" / ".." / "root").string();
    auto w = make();
    BoxWatcher boxes;
    EXPECT_FALSE(peer(w)._start_game());
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Launch Error");
    EXPECT_TRUE(boxes.seen()[0].text.contains("/bin/sh")) << boxes.seen()[0].text.toStdString();
    EXPECT_TRUE(boxes.seen()[0].text.contains("Not a directory")) << boxes.seen()[0].text.toStdString();
    EXPECT_FALSE(fs::exists(scene.record()));
}

TEST_F(Actions, SettingsProgram) {
    struct Case {
        const char* name;
        bool in_root;
        bool in_cwd;
        bool executable;
        const char* box;  // expected box text start; empty: started
    };
    const std::vector<Case> cases = {
        {"in the game root", true, false, true, ""},
        {"in the working folder", false, true, true, ""},
        {"nowhere", false, false, true, "config.exe not found:\n"},
        {"refused", true, false, false, "cannot start "},
    };
    for (const Case& c : cases) {
        Scene scene;
        const fs::path root = scene.base() / "root";
        const fs::path cwd = scene.base() / "cwd";
        fs::create_directories(root);
        fs::create_directories(cwd);
        if (c.in_root) install(RECORD_PROGRAM, root / "config.exe", c.executable);
        if (c.in_cwd) install(RECORD_PROGRAM, cwd / "config.exe", c.executable);
        fs::current_path(cwd);
        ctx.settings.pack_path = root.string();
        ctx.settings.config_exe_name = "./config.exe";
        auto w = make();
        BoxWatcher boxes;
        peer(w).open_config();
        if (*c.box == '\0') {
            EXPECT_TRUE(boxes.seen().empty()) << c.name;
            EXPECT_EQ(wait_for_record(scene.record()),
                      std::vector<std::string>{"cwd=" + (c.in_root ? root : cwd).string()})
                << c.name;
        } else {
            ASSERT_EQ(boxes.seen().size(), 1u) << c.name;
            EXPECT_EQ(boxes.seen()[0].title, "Config");
            EXPECT_TRUE(boxes.seen()[0].text.startsWith(c.box)) << boxes.seen()[0].text.toStdString();
            EXPECT_FALSE(fs::exists(scene.record()));
        }
    }
    // The missing-program box names the path in the game root.
    Scene scene;
    fs::current_path(scene.base());
    ctx.settings.pack_path = (scene.base() / "r").string();
    ctx.settings.config_exe_name.reset();
    BoxWatcher boxes;
    peer(make()).open_config();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text.toStdString(), "config.exe not found:\n" + (scene.base() / "r" / "config.exe").string());
}

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(Actions, GameFolderFallsBackToTheDesktopServices) {
    if (fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "a real file manager would open";
    Scene scene;
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    ctx.settings.pack_path = (scene.base() / "sub" / ".." / "root").string();
    peer(make()).open_game_folder();
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0], QUrl::fromLocalFile(QString::fromStdString((scene.base() / "root").string())));
}

// Stand-ins for the system's elevation tool and PowerShell, first on PATH for one test:
// each records its arguments and ends with the exit code it is given (none: not there).
class ElevationTools {
public:
    ElevationTools(const Scene& scene, std::optional<int> pkexec_exit, std::optional<int> powershell_exit)
        : bin_(scene.base() / "bin"), old_path_(std::getenv("PATH")) {
        fs::create_directories(bin_);
        auto tool = [&](const char* name, int code) {
            write_file(bin_ / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (scene.base() / name).string() +
                                        ".args\"\nexit " + std::to_string(code) + "\n");
            fs::permissions(bin_ / name, fs::perms::owner_all);
        };
        if (pkexec_exit) tool("pkexec", *pkexec_exit);
        if (powershell_exit) tool("powershell", *powershell_exit);
        // Without the system folders: no real elevation tool can answer instead.
        setenv("PATH", (bin_.string() + ":/nonexistent").c_str(), 1);
    }
    ~ElevationTools() { setenv("PATH", old_path_.c_str(), 1); }

private:
    fs::path bin_;
    std::string old_path_;
};

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The elevated start: the elevation tool first; when the player declines it, PowerShell
// asks again and counts only when it reports that the elevated start was made.
TEST_F(Actions, ElevatedStartCountsOnlyWhenMade) {
    struct Case {
        const char* name;
        std::optional<int> pkexec_exit;
        std::optional<int> powershell_exit;
        bool result;
        bool powershell_asked;
    };
    const std::vector<Case> cases = {
        {"elevation tool starts it", 0, 0, true, false},
        {"declined, PowerShell starts it", 126, 0, true, true},
        {"declined twice", 126, 1, false, true},
        {"declined, no PowerShell", 126, std::nullopt, false, false},
        {"no elevation tool, PowerShell starts it", std::nullopt, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        bool started = false;
        {
            ElevationTools tools(scene, c.pkexec_exit, c.powershell_exit);
            auto w = make();
            started = peer(w)._run_elevated("/games/k9/game.bin", scene.base(), {"-lang", "two words"});
        }
        EXPECT_EQ(started, c.result);
        if (c.pkexec_exit) {
            EXPECT_EQ(lines_of(scene.base() / "pkexec.args"),
                      (std::vector<std::string>{"/games/k9/game.bin", "-lang", "two words"}));
        }
        ASSERT_EQ(fs::exists(scene.base() / "powershell.args"), c.powershell_asked);
        if (c.powershell_asked) {
            const auto args = lines_of(scene.base() / "powershell.args");
            ASSERT_EQ(args.size(), 5u);
            EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
                      (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command"}));
            EXPECT_EQ(args[4], elevated_start_powershell_command(path_from_utf8("/games/k9/game.bin"),
                                                                  scene.base(), "-lang \"two words\""));
        }
    }
}

// What follows a refused start is decided by the platform's elevation flag, never by the
// failure's text: a game folder named "K740" is no reason for an elevation prompt.
TEST_F(Actions, OnlyTheElevationFlagLeadsToTheElevatedStart) {
    struct Case {
        const char* name;
        bool elevation_required;
        std::optional<int> powershell_exit;
        bool result;
        bool elevation_asked;
        const char* box;  // text of the one box shown, or none
    };
    const std::vector<Case> cases = {
        {"740 only in the text", false, 0, true, false, nullptr},
        {"flag, declined twice", true, 1, false, true, "Could not start as administrator."},
        {"flag, PowerShell starts it", true, 0, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        const fs::path root = scene.base() / "K740";
        write_file(root / "Kelmora9DX11.bin",
                   "printf '%s\\n' \"$@\" > \"$K9_RECORD_FILE\"\n");
        fs::permissions(root / "Kelmora9DX11.bin", fs::perms::owner_all);
        platform::Result refused = platform::Result::failure(
            13, "cannot start " + (root / "Kelmora9DX11.bin").string() + ": Permission denied (error 740)");
        refused.elevation_required = c.elevation_required;
        bool started = false;
        BoxWatcher boxes;
        {
            ElevationTools tools(scene, 126, c.powershell_exit);
            auto w = make();
            started = peer(w)._start_after_failure(refused, root / "Kelmora9DX11.bin", root, {"-x"});
        }
        EXPECT_EQ(started, c.result);
        EXPECT_EQ(fs::exists(scene.base() / "pkexec.args"), c.elevation_asked);
        if (c.box) {
            ASSERT_EQ(boxes.seen().size(), 1u);
            EXPECT_EQ(boxes.seen()[0].title, "Launch Error");
            EXPECT_EQ(boxes.seen()[0].text, c.box);
        } else {
            EXPECT_TRUE(boxes.seen().empty());
        }
        // Without the flag the game starts through the shell.
        if (!c.elevation_required) {
            EXPECT_EQ(wait_for_record(scene.record()), std::vector<std::string>{"-x"});
        }
    }
}

// The whole action in a folder named "K740" whose game cannot be started directly: the
// shell starts it and no elevation is asked for.
TEST_F(Actions, FolderNamedK740StartsThroughTheShellWithoutElevation) {
    Scene scene;
    const fs::path root = scene.base() / "K740";
    write_file(root / "Kelmora9DX11.bin",
               // Written beside and renamed: the record appears only when complete.
               "printf '%s\\n' \"$@\" > \"$K9_RECORD_FILE.part\" && mv \"$K9_RECORD_FILE.part\" \"$K9_RECORD_FILE\"\n");
    fs::permissions(root / "Kelmora9DX11.bin", fs::perms::owner_all);
    fs::current_path(scene.base());
    ctx.settings.pack_path = root.string();
    ctx.settings.arguments = "-lang tr";
    bool started = false;
    BoxWatcher boxes;
    {
        ElevationTools tools(scene, 0, 0);
        setenv("PATH", ((scene.base() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        started = peer(make())._start_game();
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(wait_for_record(scene.record()), (std::vector<std::string>{"-lang", "tr"}));
    EXPECT_FALSE(fs::exists(scene.base() / "pkexec.args"));
    EXPECT_FALSE(fs::exists(scene.base() / "powershell.args"));
}

// After a start the window closes, the loop ends after 100 ms, and the process ends with
// exit code 0 after 500 ms even when nothing returns from the loop.
TEST_F(Actions, ProcessEndsWithZeroAfterAStart) {
    Scene scene;
    const fs::path root = scene.base() / "root";
    install(RECORD_PROGRAM, root / "Kelmora9DX11.bin");
    const fs::path status = scene.base() / "status.txt";
    platform::Started child = platform::start_program(
        platform::own_executable_path(), {"--start-game-child", root.string(), status.string()}, scene.base());
    ASSERT_TRUE(child.result.ok) << child.result.message;
    std::optional<int> code;
    ASSERT_TRUE(wait_until([&] { return (code = child.child.poll()).has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_file(status), "window closed\nloop ended\n");
    EXPECT_EQ(wait_for_record(scene.record()), std::vector<std::string>{"cwd=" + root.string()});
}

namespace {

// The child side: start the game from a shown window, then keep the event loop's timers
// running after the loop has returned, and end with 7 unless something ends it first.
int start_game_child(const std::string& root, const std::string& status_file) {
    int argc = 1;
    char name[] = "actions_child";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Context ctx;
    ctx.settings = quiet_settings();
    ctx.settings.pack_path = root;
    UpdateWindow w(ctx);
    w.show();
    std::ofstream status(status_file);
    QTimer::singleShot(0, [&] {
        peer(w).run_the_seed();
        if (!w.isVisible()) status << "window closed\n" << std::flush;
    });
    app.exec();
    status << "loop ended\n" << std::flush;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 7;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 4 && std::string(argv[1]) == "--start-game-child") return start_game_child(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    return RUN_ALL_TESTS();
}

#include "actions_test.moc"
