// The self-update worker against a release served by nginx. worker-loopback is built for
// the patch server http://127.0.0.1:47821 and the patcher file "k9-standin-patcher"; the
// stand-in records each start in started.log, with the size of its own file.

#include "support/nginx.h"
#include "tools/tool_process.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <functional>
#include <optional>
#include <regex>
#include <sstream>

namespace k9 {
namespace {

namespace fs = std::filesystem;
using test::bin;
using test::put_file;
using test::run_tool;
using test::slurp;
using test::ToolTempDir;

constexpr int WORKER_PORT = 47821;
const std::string PATCHER = "k9-standin-patcher";
// The patcher watches its worker this long; a failure must show within it.
constexpr double PATCHER_WATCH_S = 8.0;

// ctest runs the cases of one file as separate processes, maybe at once: the fixed port is
// taken in turn, under a lock that ends with the process at the latest.
class PortTurn {
public:
    PortTurn() : fd_(::open(("/tmp/k9-test-port-" + std::to_string(WORKER_PORT) + ".lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~PortTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;

private:
    int fd_;
};

struct SelfUpdateSetup {
    PortTurn turn;
    ToolTempDir tmp{"worker"};
    fs::path game = tmp / "game";
    fs::path release = tmp / "www";
    std::string old_bytes, new_bytes;

    // `published` is the name of the new patcher's file in the release.
    explicit SelfUpdateSetup(bool list_patcher = true, const std::string& published = PATCHER) {
        old_bytes = slurp(bin("standin_patcher"));
        // Trailing bytes leave the program working and change its digest and size.
        new_bytes = old_bytes + "\n# patcher build 2\n";
        put_file(tmp / "new" / published, new_bytes);
        put_file(tmp / "client/data.txt", "game data\n");
        std::vector<std::string> args{"--client", (tmp / "client").string(), "--version", "1.0", "--out", release.string()};
        if (list_patcher) args.insert(args.end(), {"--patcher", (tmp / "new" / published).string()});
        const auto run = run_tool(bin("kelmora9-publish"), args);
        if (run.exit_code != 0) throw std::runtime_error(run.output);

        fs::create_directories(game);
        fs::copy_file(bin("standin_patcher"), game / PATCHER);
        fs::copy_file(bin("worker-loopback"), game / "worker.exe");
    }

    test::ToolRun run_worker(double limit_s) { return run_tool(game / "worker.exe", {}, game, limit_s); }

    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(game / "started.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

pid_t start_holding_patcher(const fs::path& game, const std::string& seconds) {
    const std::string program = (game / PATCHER).string();
    std::vector<std::string> words{program, "--hold", seconds};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the stand-in patcher");
    return pid;
}

TEST(Worker, WaitsForThePatcherThenReplacesAndRestartsIt) {
    SelfUpdateSetup s;
    test::NginxServer nginx(s.release, WORKER_PORT);
    nginx.start();
    const std::string old_size = std::to_string(s.old_bytes.size());
    const std::string new_size = std::to_string(s.new_bytes.size());

    // The patcher is still running when its worker starts, and ends a little later.
    const pid_t running = start_holding_patcher(s.game, "1.5");
    const auto run = s.run_worker(90);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[worker] digest verified"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[worker] started " + (s.game / PATCHER).string()), std::string::npos) << run.output;

    EXPECT_EQ(slurp(s.game / PATCHER), s.new_bytes);
    const auto perms = fs::status(s.game / PATCHER).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << "the executable mode was lost";
    EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".new")));
    EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".old")));

    // The restarted patcher runs on its own after the worker has ended.
    for (int i = 0; i < 500 && s.starts().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.starts(), (std::vector<std::string>{"started " + old_size, "ended", "started " + new_size}))
        << "the old patcher must have ended before the new one started";
}

TEST(Worker, PatcherPublishedUnderANameThatNeedsEncodingIsFetched) {
    SelfUpdateSetup s(true, "k9 patcher #2?&+%25 \xC3\xBC.bin");
    test::NginxServer nginx(s.release, WORKER_PORT);
    nginx.start();
    const auto run = s.run_worker(90);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("patcher/k9%20patcher%20%232%3F%26%2B%2525%20%C3%BC.bin"), std::string::npos)
        << run.output;
    EXPECT_EQ(slurp(s.game / PATCHER), s.new_bytes);
}

TEST(Worker, FailuresBeforeTheSwapLeaveTheOldPatcherAndEndWithinTheWatch) {
    struct Case {
        const char* name;
        bool list_patcher;
        bool serve;
        std::function<void(const fs::path& release)> spoil;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"digest differs from the list", true, true,
         [](const fs::path& release) {
             const fs::path list = release / "Kelmora9patcherlist/patchlist.json";
             const std::string text = slurp(list);
             put_file(list, std::regex_replace(text, std::regex("\"hash\": \"[0-9a-f]{64}\""),
                                               "\"hash\": \"" + std::string(64, 'a') + "\"",
                                               std::regex_constants::format_first_only));
         },
         4, "digest mismatch"},
        {"patcher file missing on the server", true, true,
         [](const fs::path& release) { fs::remove(release / "Kelmora9patcherlist/patcher" / PATCHER); }, 3, "404"},
        {"patch list names no patcher", false, true, [](const fs::path&) {}, 2, "no patcher entry"},
        {"patch list above the size limit", true, true,
         [](const fs::path& release) {
             // Sparse: its Content-Length alone refuses it.
             fs::resize_file(release / "Kelmora9patcherlist/patchlist.json", (128u << 20) + 1);
         },
         2, "larger than the 128 MiB limit"},
        {"patch list nested too deep", true, true,
         [](const fs::path& release) {
             put_file(release / "Kelmora9patcherlist/patchlist.json", std::string(100000, '[') + std::string(100000, ']'));
         },
         2, "nests deeper than 64 levels"},
        {"patch server down", true, false, [](const fs::path&) {}, 2, "cannot read the patch list"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SelfUpdateSetup s(k.list_patcher);
        k.spoil(s.release);
        std::optional<test::NginxServer> nginx;
        if (k.serve) {
            nginx.emplace(s.release, WORKER_PORT);
            nginx->start();
        }
        const auto run = s.run_worker(PATCHER_WATCH_S);
        EXPECT_FALSE(run.timed_out) << "still running after the patcher's watch";
        EXPECT_EQ(run.exit_code, k.code) << run.output;
        EXPECT_NE(run.output.find("[worker] failed: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(k.says), std::string::npos) << run.output;
        EXPECT_EQ(slurp(s.game / PATCHER), s.old_bytes);
        EXPECT_FALSE(fs::exists(s.game / "started.log")) << "nothing may be started";
        EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".new")));
        EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".old")));
    }
}

}  // namespace
}  // namespace k9
