#include "platform/platform.h"
#include "util/utf8_path.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>

namespace fs = std::filesystem;
namespace p = k9::platform;

namespace {

// The shared temporary folder, under the name these tests use.
struct TempDir {
    k9::test::TempFolder folder;
    const fs::path& path = folder.path();
};

std::optional<int> wait_exit(p::Child& child, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto rc = child.poll()) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string read_all(const fs::path& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct EnvGuard {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& k, const std::optional<std::string>& v) {
        const char* old = std::getenv(k.c_str());
        saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    ~EnvGuard() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1); else unsetenv(it->first.c_str());
        }
    }
};

}  // namespace

TEST(CommandLine, SplitsByWindowsRules) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"a b  c", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"\"", {""}},
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"\"end\\\\\"", {"end\\"}},
        {"\"x\"\"y\"", {"x\"y"}},
    };
    for (const auto& [line, args] : cases) EXPECT_EQ(p::split_command_line(line), args) << line;
}

TEST(Locale, FromEnvironmentInOrder) {
    struct Case {
        std::optional<std::string> lc_all, lc_messages, lang;
        std::string expected;
    };
    const Case cases[] = {
        {"pt_BR.UTF-8", "de_DE", "fr_FR", "pt_BR"},
        {std::nullopt, "de_DE.UTF-8@euro", "fr_FR", "de_DE"},
        {"", std::nullopt, "cs_CZ", "cs_CZ"},
        {"C", "de_DE", "fr_FR", ""},
        {std::nullopt, std::nullopt, "POSIX", ""},
        {std::nullopt, std::nullopt, "C.UTF-8", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        EXPECT_EQ(p::user_locale_name(), c.expected);
    }
}

TEST(Processes, StartWithWorkingFolderAndExitCodes) {
    TempDir dir;
    auto s = p::start_program("/bin/sh", {"-c", "pwd > where.txt; exit 3"}, dir.path);
    ASSERT_TRUE(s.result) << s.result.message;
    EXPECT_EQ(wait_exit(s.child), 3);
    EXPECT_EQ(read_all(dir.path / "where.txt"), dir.path.string() + "\n");

    auto args = p::start_program("/bin/sh", {"-c", "printf '%s|' \"$@\" > args.txt", "sh", "two words", "a&b", ""}, dir.path);
    ASSERT_TRUE(args.result);
    EXPECT_EQ(wait_exit(args.child), 0);
    EXPECT_EQ(read_all(dir.path / "args.txt"), "two words|a&b||");

    auto missing = p::start_program(dir.path / "no-such-program", {}, dir.path);
    EXPECT_FALSE(missing.result);
    EXPECT_EQ(missing.result.error, ENOENT);
    EXPECT_NE(missing.result.message.find("no-such-program"), std::string::npos);
    EXPECT_FALSE(missing.child.valid());

    auto shell = p::start_shell("echo shell > shell.txt", dir.path);
    ASSERT_TRUE(shell.result);
    EXPECT_EQ(wait_exit(shell.child), 0);
    EXPECT_EQ(read_all(dir.path / "shell.txt"), "shell\n");
}

TEST(Processes, RunCaptureCollectsBothStreams) {
    auto c = p::run_capture("sh", {"-c", "echo out; echo err >&2; exit 4"});
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.exit_code, 4);
    EXPECT_NE(c.output.find("out\n"), std::string::npos);
    EXPECT_NE(c.output.find("err\n"), std::string::npos);
    EXPECT_FALSE(p::run_capture("k9-no-such-command", {}).result);
}

// A command that hangs is ended at the time limit, with what it started, and reported as
// a failure; one that ends in time is not touched by the limit.
TEST(Processes, RunCaptureHasATimeLimit) {
    struct Case {
        const char* name;
        std::string script;
        double limit_s;
        bool timed_out;
    };
    const std::vector<Case> cases = {
        {"hangs", "echo $$ > \"$PIDS\"; echo started; exec sleep 60", 1.0, true},
        {"helper keeps the pipe", "sleep 60 & echo $! > \"$PIDS\"; echo started; wait", 1.0, true},
        {"closes its output and hangs", "echo $$ > \"$PIDS\"; echo started; exec sleep 60 >/dev/null 2>&1", 1.0, true},
        {"quick", "echo $$ > \"$PIDS\"; echo started; exit 3", 30.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnvGuard env;
        const fs::path pids = dir.path / "pids";
        env.set("PIDS", pids.string());
        const auto begin = std::chrono::steady_clock::now();
        const auto r = p::run_capture("sh", {"-c", c.script}, c.limit_s);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_LT(took, 30.0) << "no hang past the limit";
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.result.ok, !c.timed_out);
        EXPECT_EQ(r.output, "started\n");
        if (c.timed_out) {
            EXPECT_EQ(r.result.error, ETIMEDOUT);
            EXPECT_NE(r.result.message.find("sh did not finish within 1 s"), std::string::npos) << r.result.message;
            // Nothing it started is left running.
            const pid_t pid = static_cast<pid_t>(std::stol(read_all(pids)));
            bool gone = false;
            for (int i = 0; i < 200 && !(gone = ::kill(pid, 0) != 0); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(gone) << pid;
        } else {
            EXPECT_EQ(r.exit_code, 3);
        }
    }
}

// One patcher per game folder: the lock is keyed by the resolved folder, taken once, and
// free again when its holder ends, however it ends.
TEST(InstanceLock, OneHolderPerGameFolderAndNoStaleLock) {
    TempDir dir;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", (dir.path / "run").string());
    fs::create_directories(dir.path / "run");
    fs::create_directories(dir.path / "game" / "sub");
    fs::create_directories(dir.path / "other");
    fs::create_symlink(dir.path / "game", dir.path / "link");

    // The same folder under other spellings gives the same key; another folder another.
    const std::string key = p::instance_key(dir.path / "game");
    EXPECT_EQ(key.rfind("kelmora9-patcher-", 0), 0u);
    EXPECT_EQ(key.size(), 17u + 16u);
    EXPECT_EQ(p::instance_key(dir.path / "game" / "sub" / ".."), key);
    EXPECT_EQ(p::instance_key(dir.path / "link"), key);
    EXPECT_NE(p::instance_key(dir.path / "other"), key);
    // The derivation itself stays put across versions: FNV-1a of the path text, 64 bits
    // written most significant digit first.
    EXPECT_EQ(p::instance_key("/"), "kelmora9-patcher-af63a24c860189fe");

    const fs::path file = dir.path / "game" / p::INSTANCE_LOCK_FILE;
    {
        p::InstanceLock first(dir.path / "game");
        ASSERT_EQ(first.state(), p::InstanceLock::State::held);
        EXPECT_EQ(first.key(), key);
        EXPECT_EQ(p::InstanceLock(dir.path / "link").state(), p::InstanceLock::State::busy);
        EXPECT_EQ(p::InstanceLock(dir.path / "other").state(), p::InstanceLock::State::held);
        // The lock lives in the game folder, whatever the runtime folder says.
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_TRUE(fs::is_empty(dir.path / "run"));
        EXPECT_TRUE(fs::is_empty(dir.path / "game" / "sub"));
        // Another runtime folder (an elevated copy, another account) meets the same lock.
        env.set("XDG_RUNTIME_DIR", (dir.path / "other").string());
        EXPECT_EQ(p::InstanceLock(dir.path / "game").state(), p::InstanceLock::State::busy);
        // A program started meanwhile (the game) does not inherit the lock.
        auto child = p::start_program("/bin/sleep", {"3"}, dir.path);
        ASSERT_TRUE(child.result);
        first.release();
        EXPECT_EQ(p::InstanceLock(dir.path / "game").state(), p::InstanceLock::State::held);
        EXPECT_FALSE(child.child.poll().has_value()) << "the check ran while the program lived";
    }
    // One file per game folder, made once and reused by every later start.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p::InstanceLock(dir.path / "game").state(), p::InstanceLock::State::held);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "game"), fs::directory_iterator()), 2);

    // Held by another process that is then killed: the next start gets it. The holder
    // runs under a name of its own, so only it is killed, and holds the lock itself with no
    // child: a forked child (flock's command) would hold the inherited descriptor a moment
    // past its parent's end.
    const std::string holder_name = "k9-lock-holder-" + std::to_string(getpid());
    fs::copy_file(fs::path(K9_BIN_DIR) / "lock_holder", dir.path / holder_name);
    auto holder = p::start_program(dir.path / holder_name, {file.string(), "60"}, dir.path);
    ASSERT_TRUE(holder.result);
    bool busy = false;
    for (int i = 0; i < 300 && !busy; ++i) {
        busy = p::InstanceLock(dir.path / "game").state() == p::InstanceLock::State::busy;
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(busy);
    p::kill_processes(holder_name);
    EXPECT_EQ(wait_exit(holder.child), 128 + 9);
    EXPECT_EQ(p::InstanceLock(dir.path / "game").state(), p::InstanceLock::State::held);
}

// The file lock under the instance lock and the update pass's own files: per handle, so two
// holders in one process exclude each other; made readable for every account.
TEST(FileLock, ExclusivePerHandleAndOpenedAsAsked) {
    TempDir dir;
    const fs::path file = dir.path / "f.lock";
    const mode_t old_mask = ::umask(077);
    p::FileLock first(file, p::FileLock::Open::create);
    ::umask(old_mask);
    ASSERT_EQ(first.state(), p::FileLock::State::held);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(p::FileLock(file, p::FileLock::Open::existing).state(), p::FileLock::State::busy);
    EXPECT_EQ(p::FileLock(file, p::FileLock::Open::create).state(), p::FileLock::State::busy);

    p::FileLock again(file, p::FileLock::Open::create_new);
    EXPECT_EQ(again.state(), p::FileLock::State::unavailable);
    EXPECT_EQ(again.error(), EEXIST);
    p::FileLock missing(dir.path / "none.lock", p::FileLock::Open::existing);
    EXPECT_EQ(missing.state(), p::FileLock::State::unavailable);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_FALSE(fs::exists(dir.path / "none.lock"));

    // A holder whose file was moved away under it learns so, and its removal leaves both
    // the moved file and a new one under the old name alone.
    EXPECT_TRUE(first.still_at_path());
    fs::rename(file, dir.path / "moved.lock");
    EXPECT_FALSE(first.still_at_path());
    p::FileLock second(file, p::FileLock::Open::create_new);
    EXPECT_EQ(second.state(), p::FileLock::State::held);
    first.remove_and_release();
    EXPECT_NE(first.state(), p::FileLock::State::held);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir.path / "moved.lock"));
    EXPECT_EQ(p::FileLock(dir.path / "moved.lock", p::FileLock::Open::existing).state(), p::FileLock::State::held);

    // Removed while held: gone, and the lock with it.
    second.remove_and_release();
    EXPECT_FALSE(fs::exists(file));
}

// Sockets left by killed patchers go on the next start; live ones, young ones and other
// files stay.
TEST(LocalSockets, StaleOnesAreRemoved) {
    TempDir dir;
    auto make_socket = [&](const std::string& name, bool listening) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir.path / name).string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
            return fd;
        }
        ::close(fd);  // what a killed process leaves: the file, nobody behind it
        return -1;
    };
    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(60);
    make_socket("k9p-stale-1", false);
    make_socket("k9p-stale-2", false);
    make_socket("k9p-young", false);
    make_socket("other-stale", false);
    const int live = make_socket("k9p-live", true);
    k9::test::write_file(dir.path / "k9p-file", "a plain file");
    for (const char* name : {"k9p-stale-1", "k9p-stale-2", "other-stale", "k9p-live", "k9p-file"})
        fs::last_write_time(dir.path / name, old);

    EXPECT_EQ(p::remove_stale_local_sockets(dir.path, "k9p-", 2.0), 2);
    EXPECT_FALSE(fs::exists(dir.path / "k9p-stale-1"));
    EXPECT_FALSE(fs::exists(dir.path / "k9p-stale-2"));
    for (const char* name : {"k9p-young", "other-stale", "k9p-live", "k9p-file"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path / name))) << name;
    EXPECT_EQ(p::remove_stale_local_sockets(dir.path / "missing", "k9p-", 2.0), 0);
    ::close(live);
}

TEST(Processes, FoundAndKilledByImageNameWithoutRegardToCase) {
    TempDir dir;
    const fs::path game = dir.path / "Kelmora9DX11.bin";
    fs::copy_file("/bin/sleep", game);
    EXPECT_FALSE(p::process_running("kelmora9dx11.bin"));
    auto s = p::start_program(game, {"30"}, dir.path);
    ASSERT_TRUE(s.result);
    for (int i = 0; i < 200 && !p::process_running("kelmora9dx11.BIN"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p::process_running("kelmora9dx11.BIN"));
    EXPECT_FALSE(p::process_running("Kelmora9DX11"));
    EXPECT_FALSE(p::process_running(""));
    p::kill_processes("KELMORA9DX11.bin");
    EXPECT_EQ(wait_exit(s.child), 128 + 9);
    EXPECT_FALSE(p::process_running("Kelmora9DX11.bin"));
}

// A process may end between the listing and the reading of its entries: its folder is gone,
// or a read of its "cmdline" fails (ESRCH from the kernel). Both are laid out here as a
// listing of the same shape, so the scan meets them every time: a folder in the place of
// "cmdline" fails its read (EISDIR), a link to nothing stands for a folder gone.
TEST(Processes, OneThatEndsDuringTheScanIsNotRunningAndEndsNothing) {
    using namespace std::string_literals;
    TempDir dir;
    const fs::path proc = dir.path / "proc";
    const auto cmdline = [&](const std::string& pid, const std::string& text) {
        k9::test::write_file(proc / pid / "cmdline", text);
    };
    cmdline("101", "Kelmora9DX11.bin\0-windowed\0"s);
    fs::create_directories(proc / "102/cmdline");  // its read fails
    fs::create_directory_symlink(proc / "vanished", proc / "103");
    fs::create_directories(proc / "104");
    fs::create_symlink("/opt/game/kelmora9dx11.BIN (deleted)", proc / "104/exe");
    fs::create_directories(proc / "105/cmdline");
    fs::create_symlink("/opt/game/Kelmora9DX11.bin", proc / "105/exe");  // its exe still tells
    cmdline("106", "/usr/bin/sleep\0" "30\0"s);
    cmdline("self", "Kelmora9DX11.bin\0"s);

    std::vector<int> found = p::processes_in_listing(proc, "KELMORA9dx11.bin");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{101, 104, 105}));
    EXPECT_TRUE(p::processes_in_listing(proc, "sleep") == std::vector<int>{106});
    EXPECT_TRUE(p::processes_in_listing(dir.path / "missing", "sleep").empty());
}

// The pass's own files are opened by names that are never followed: whatever stands at one
// (a link to an outside file, a link to nothing, a FIFO, a folder) is refused, and nothing
// outside is written. A new file is made exclusively.
TEST(NoFollowFile, WhatStandsAtTheNameIsNeverFollowed) {
    TempDir dir;
    const fs::path outside = dir.path / "outside.txt";
    const fs::path name = dir.path / "dl" / "body";
    using Open = p::NoFollowFile::Open;
    const struct {
        const char* label;
        std::function<void()> lay_out;
        Open how;
        bool opens;
    } cases[] = {
        {"nothing, made", [] {}, Open::create_new, true},
        {"nothing, appended", [] {}, Open::append, false},
        {"a file, made", [&] { k9::test::write_file(name, "mine"); }, Open::create_new, false},
        {"a file, appended", [&] { k9::test::write_file(name, "mine"); }, Open::append, true},
        {"a file, read", [&] { k9::test::write_file(name, "mine"); }, Open::read, true},
        {"a link, made", [&] { fs::create_symlink(outside, name); }, Open::create_new, false},
        {"a link, appended", [&] { fs::create_symlink(outside, name); }, Open::append, false},
        {"a link, read", [&] { fs::create_symlink(outside, name); }, Open::read, false},
        {"a link to nothing, made", [&] { fs::create_symlink(dir.path / "none", name); }, Open::create_new, false},
        {"a FIFO, appended", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, Open::append, false},
        {"a FIFO, read", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, Open::read, false},
        {"a folder, appended", [&] { fs::create_directories(name); }, Open::append, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir.path / "dl");
        fs::create_directories(dir.path / "dl");
        k9::test::write_file(outside, "outside");
        c.lay_out();
        p::NoFollowFile file;
        const p::Result r = file.open(name, c.how);
        EXPECT_EQ(static_cast<bool>(r), c.opens) << r.message;
        if (!r) {
            EXPECT_FALSE(file.is_open());
            EXPECT_NE(r.message.find(name.string()), std::string::npos) << r.message;
        } else if (c.how != Open::read) {
            EXPECT_TRUE(file.write("+new", 4));
        }
        file.close();
        EXPECT_EQ(read_all(outside), "outside");
        if (r && c.how != Open::read) {
            EXPECT_EQ(read_all(name), c.how == Open::append ? "mine+new" : "+new");
        }
    }
}

TEST(Links, RemovedThemselvesAndNeverEntered) {
    TempDir dir;
    k9::test::write_file(dir.path / "outside/keep.txt", "keep");
    const fs::path tree = dir.path / "tree";
    k9::test::write_file(tree / "a/file.txt", "x");
    fs::create_directory_symlink(dir.path / "outside", tree / "a/link");
    fs::create_symlink(dir.path / "outside/keep.txt", tree / "file-link");
    EXPECT_TRUE(p::is_link(tree / "a/link"));
    EXPECT_FALSE(p::is_link(tree / "a"));
    EXPECT_FALSE(p::is_link(dir.path / "missing"));
    EXPECT_TRUE(p::remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(p::remove_tree(tree));  // nothing there: nothing to do

    fs::create_directory_symlink(dir.path / "outside", dir.path / "dl");
    EXPECT_TRUE(p::remove_link(dir.path / "dl"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "dl")));
    EXPECT_EQ(read_all(dir.path / "outside/keep.txt"), "keep");
    const p::Result gone = p::remove_link(dir.path / "dl");
    EXPECT_FALSE(gone);
    EXPECT_NE(gone.message.find("cannot remove"), std::string::npos) << gone.message;
}

TEST(RunningMarker, HeldLockIsSeenUntilReleased) {
    TempDir dir;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", dir.path.string());
    const std::string name = "Kelmora9GameMutexTest";
    EXPECT_FALSE(p::named_mutex_exists(name));
    {
        p::NamedMutexHolder holder(name);
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(p::named_mutex_exists(name));
        EXPECT_FALSE(p::named_mutex_exists("OtherName"));
        p::NamedMutexHolder second(name);
        EXPECT_FALSE(second.held()) << "a second holder must not get the marker";
    }
    EXPECT_FALSE(p::named_mutex_exists(name)) << "a stale lock file is no running game";

    // Held by another process: a shell holding the lock with flock(1).
    auto s = p::start_program("/usr/bin/flock", {(dir.path / (name + ".lock")).string(), "sleep", "3"}, dir.path);
    ASSERT_TRUE(s.result);
    bool seen = false;
    for (int i = 0; i < 200 && !(seen = p::named_mutex_exists(name)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(seen);
    EXPECT_EQ(wait_exit(s.child), 0);
    EXPECT_FALSE(p::named_mutex_exists(name));
}

// A stand-in pkexec on PATH that records its arguments, then exits with the code in RC.
struct FakePkexec {
    TempDir dir;
    EnvGuard env;
    FakePkexec() {
        const fs::path bin = dir.path / "bin";
        fs::create_directories(bin);
        {
            std::ofstream f(bin / "pkexec");
            f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << k9::utf8_from_path(args_file()) << "\"\nexit \"$RC\"\n";
        }
        fs::permissions(bin / "pkexec", fs::perms::owner_all);
        env.set("PATH", k9::utf8_from_path(bin) + ":" + std::getenv("PATH"));
    }
    fs::path args_file() const { return dir.path / "args.txt"; }
};

TEST(Elevation, ThroughPkexecWithArgumentsIntact) {
    FakePkexec pkexec;
    pkexec.env.set("RC", std::string("0"));
    const p::Result r = p::start_elevated("/opt/game/patcher", "\"two words\" \"a\\\"b\" plain", {});
    EXPECT_TRUE(r) << r.message;
    EXPECT_EQ(read_all(pkexec.args_file()), "/opt/game/patcher\ntwo words\na\"b\nplain\n");
}

// Only a dismissed prompt counts as declined; a refusal or a missing pkexec is a plain
// failure that names the program.
TEST(Elevation, DeclinedOnlyWhenThePromptWasDismissed) {
    struct Case {
        const char* name;
        std::optional<std::string> rc;  // nothing: no pkexec on PATH
        bool declined;
        const char* in_message;
    };
    const Case cases[] = {
        {"dismissed", "126", true, "declined"},
        {"not authorised", "127", false, "exit code 127"},
        {"the program failed at once", "3", false, "exit code 3"},
        {"no pkexec", std::nullopt, false, "pkexec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePkexec pkexec;
        pkexec.env.set("RC", c.rc);
        if (!c.rc) pkexec.env.set("PATH", k9::utf8_from_path(pkexec.dir.path / "nowhere"));
        const p::Result r = p::start_elevated("/opt/game/patcher", "", {});
        EXPECT_FALSE(r);
        EXPECT_EQ(r.declined, c.declined);
        EXPECT_FALSE(r.elevation_required);
        EXPECT_NE(r.error, 0);
        EXPECT_NE(r.message.find("/opt/game/patcher"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.in_message), std::string::npos) << r.message;
    }
}

// A pkexec that is still running after the short watch has started the program.
TEST(Elevation, StillRunningCountsAsStarted) {
    FakePkexec pkexec;
    {
        std::ofstream f(pkexec.dir.path / "bin" / "pkexec");
        f << "#!/bin/sh\nexec sleep 5\n";
    }
    const p::Result r = p::start_elevated("/opt/game/patcher", "", {});
    EXPECT_TRUE(r) << r.message;
    EXPECT_FALSE(r.declined);
}

// Variables hold any UTF-8 text and come back unchanged; unset and empty differ.
TEST(Environment, ValuesComeBackAsUtf8) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"plain", "plain"},
        {"J\xc3\xa1t\xc3\xa9kok \xc5\x91 \xe6\xb8\xb8\xe6\x88\x8f", "non-ASCII"},
        {"", "empty"},
        {std::nullopt, "unset"},
    };
    for (const auto& [value, name] : cases) {
        EnvGuard env;
        env.set("K9_TEST_VALUE", value);
        EXPECT_EQ(p::env("K9_TEST_VALUE"), value) << name;
    }
}

TEST(Environment, UserDataHomeFromXdgThenHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/data/x\xc3\xa9", "/home/p", "/data/x\xc3\xa9"},
        {"", "/home/p\xc3\xa9", "/home/p\xc3\xa9/.local/share"},
        {std::nullopt, "/home/p", "/home/p/.local/share"},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        const auto got = p::user_data_home();
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.xdg.value_or("(unset)");
        if (got) {
            EXPECT_EQ(k9::utf8_from_path(*got), *c.expected);
        }
    }
}

// The execute bit follows the read bits, other bits stay; a missing file is a failure
// that names it.
TEST(ExecutableBit, AddedWhereReadIsAllowed) {
    struct Case {
        fs::perms before, after;
    };
    using P = fs::perms;
    const Case cases[] = {
        {P::owner_read | P::owner_write, P::owner_all},
        {P::owner_read | P::owner_write | P::group_read | P::others_read,
         P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec},
        {P::owner_read | P::group_read, P::owner_read | P::owner_exec | P::group_read | P::group_exec},
        {P::owner_all | P::group_read | P::group_exec, P::owner_all | P::group_read | P::group_exec},
    };
    TempDir dir;
    const fs::path file = dir.path / k9::path_from_utf8("j\xc3\xa1t\xc3\xa9k.bin");
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    for (const auto& c : cases) {
        fs::permissions(file, c.before);
        const p::Result r = p::set_executable(file);
        EXPECT_TRUE(r) << r.message;
        EXPECT_EQ(fs::status(file).permissions(), c.after) << static_cast<int>(c.before);
    }
    fs::permissions(file, P::owner_read | P::owner_write);
    ASSERT_TRUE(p::set_executable(file));
    auto s = p::start_program(file, {}, dir.path);
    ASSERT_TRUE(s.result) << s.result.message;
    EXPECT_EQ(wait_exit(s.child), 0);

    const p::Result missing = p::set_executable(dir.path / "missing.bin");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_NE(missing.message.find("missing.bin"), std::string::npos) << missing.message;
}

TEST(LowerCase, LettersOfEveryScriptOneForOne) {
    const struct {
        std::string text, lower;
    } cases[] = {
        {"LOCA.CFG", "loca.cfg"},          {"Data\\Übung.TXT", "data\\übung.txt"},
        {"ΣΑΛΑΤΑ", "σαλατα"},              {"ДАННЫЕ", "данные"},
        {"already lower", "already lower"}, {"", ""},
        {"\xC3(", "\xC3("},                 // not UTF-8: unchanged
        {"\xE2\x84\xAA", "k"},              // KELVIN SIGN lowers to an ASCII letter
    };
    for (const auto& c : cases) EXPECT_EQ(k9::platform::lower_case(c.text), c.lower) << c.text;
}

TEST(ReplaceFile, ReplacesAndReportsFailuresWithTheSystemsText) {
    k9::test::TempFolder folder;
    const fs::path from = folder / "new", to = folder / "old";
    k9::test::write_file(from, "new");
    k9::test::write_file(to, "old");
    ASSERT_TRUE(k9::platform::replace_file(from, to));
    EXPECT_EQ(k9::test::read_file(to), "new");
    EXPECT_FALSE(fs::exists(from));

    const auto missing = k9::platform::replace_file(from, to);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.cross_device);
    EXPECT_EQ(missing.message, "cannot replace " + to.string() + ": No such file or directory");
    EXPECT_EQ(k9::test::read_file(to), "new");
}

// Another file system: the caller copies instead, so the flag must be set.
TEST(ReplaceFile, AcrossFileSystemsSaysSo) {
    k9::test::TempFolder folder;
    const fs::path other = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(folder.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at " << other;
    const fs::path from = other / ("k9-replace-" + folder.path().filename().string());
    k9::test::write_file(from, "new");
    const auto r = k9::platform::replace_file(from, folder / "target");
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.cross_device);
    EXPECT_EQ(r.error, EXDEV);
    fs::remove(from);
}

// The everyday start takes a file's stamp from the look that finds it: that look must not
// follow a link (the planner checks where a link leads) and must give the stamp the file
// itself has.
TEST(EntryStamp, WhatTheNameItselfIsWithTheStampOfARegularFile) {
    TempDir tmp;
    const fs::path file = tmp.path / "a.bin";
    std::ofstream(file) << "alpha";
    fs::create_directory(tmp.path / "dir");
    fs::create_symlink(file, tmp.path / "link.bin");
    fs::create_symlink(tmp.path / "gone.bin", tmp.path / "dangling.bin");

    using Kind = p::EntryStamp::Kind;
    struct Case {
        const char* name;
        fs::path path;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"regular file", file, Kind::regular},
        {"missing", tmp.path / "none.bin", Kind::missing},
        {"below a file", file / "x.bin", Kind::missing},
        {"folder", tmp.path / "dir", Kind::other},
        {"link to a file", tmp.path / "link.bin", Kind::link},
        {"dangling link", tmp.path / "dangling.bin", Kind::link},
    };
    for (const Case& c : cases) {
        const p::EntryStamp e = p::entry_stamp(c.path);
        EXPECT_EQ(e.kind, c.kind) << c.name;
        EXPECT_EQ(e.stamp.has_value(), c.kind == Kind::regular) << c.name;
    }
    EXPECT_EQ(p::entry_stamp(file).stamp, p::file_stamp(file));
    EXPECT_EQ(p::entry_stamp(file).stamp->size, 5);

    // A folder that may not be searched: its files cannot be looked at, which is not "missing".
    if (::geteuid() != 0) {
        fs::create_directory(tmp.path / "closed");
        std::ofstream(tmp.path / "closed" / "b.bin") << "bravo";
        fs::permissions(tmp.path / "closed", fs::perms::none);
        EXPECT_EQ(p::entry_stamp(tmp.path / "closed" / "b.bin").kind, Kind::unreadable);
        fs::permissions(tmp.path / "closed", fs::perms::owner_all);
    }
}
