#include "platform/platform.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <cerrno>
#include <csignal>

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

    {
        p::InstanceLock first(dir.path / "game");
        ASSERT_EQ(first.state(), p::InstanceLock::State::held);
        EXPECT_EQ(first.key(), key);
        EXPECT_EQ(p::InstanceLock(dir.path / "link").state(), p::InstanceLock::State::busy);
        EXPECT_EQ(p::InstanceLock(dir.path / "other").state(), p::InstanceLock::State::held);
        // Nothing is written into the game folder.
        EXPECT_TRUE(fs::is_empty(dir.path / "game" / "sub"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "game"), fs::directory_iterator()), 1);
        // A program started meanwhile (the game) does not inherit the lock.
        auto child = p::start_program("/bin/sleep", {"3"}, dir.path);
        ASSERT_TRUE(child.result);
        first.release();
        EXPECT_EQ(p::InstanceLock(dir.path / "game").state(), p::InstanceLock::State::held);
        EXPECT_FALSE(child.child.poll().has_value()) << "the check ran while the program lived";
    }

    // Held by another process that is then killed: the next start gets it. The holder
    // runs under a name of its own, so only it is killed.
    const std::string holder_name = "k9-lock-holder-" + std::to_string(getpid());
    fs::copy_file("/usr/bin/flock", dir.path / holder_name);
    const fs::path file = dir.path / "run" / (key + ".lock");
    auto holder = p::start_program(dir.path / holder_name, {"-x", "-o", file.string(), "/bin/sleep", "60"}, dir.path);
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

TEST(Elevation, ThroughPkexecWithArgumentsIntact) {
    TempDir dir;
    // A stand-in pkexec that records its arguments, then exits with the code in RC.
    const fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    {
        std::ofstream f(bin / "pkexec");
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir.path / "args.txt").string() << "\"\nexit \"$RC\"\n";
    }
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    EnvGuard env;
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));

    env.set("RC", std::string("0"));
    EXPECT_GT(p::shell_execute_runas("/opt/game/patcher", "\"two words\" \"a\\\"b\" plain", {}, 1), 32);
    EXPECT_EQ(read_all(dir.path / "args.txt"), "/opt/game/patcher\ntwo words\na\"b\nplain\n");

    env.set("RC", std::string("126"));
    EXPECT_LE(p::shell_execute_runas("/opt/game/patcher", "", {}, 1), 32);

    env.set("PATH", dir.path.string() + "/nowhere");
    EXPECT_LE(p::shell_execute_runas("/opt/game/patcher", "", {}, 1), 32);
}
