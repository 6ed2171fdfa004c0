// The self-update worker against a release served by nginx. worker-loopback is built for
// the patch server http://127.0.0.1:47821 and the patcher file "k9-standin-patcher"; the
// stand-in records each start in started.log, with the size of its own file.

#include "support/nginx.h"
#include "tools/tool_process.h"
#include "config/settings.h"
#include "update/list/list_trust.h"
#include "update/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Both worker builds used below are served on this port, so it has to change together with the
// address they are built for.
constexpr int WORKER_PORT = 47821;
// The installed file's name in the game folder, and by default also its name in the release. The
// two may differ: the worker then fetches the published name and still replaces this file.
const std::string PATCHER = "k9-standin-patcher";
// The patcher watches its worker this long; a failure must show within it.
constexpr double PATCHER_WATCH_S = 8.0;

struct SelfUpdateSetup {
    test::PortTurn turn{WORKER_PORT};
    ToolTempDir tmp{"worker"};
    fs::path game = tmp / "game";
    fs::path release = tmp / "www";
    std::string old_bytes, new_bytes;
    std::string published_name;

    // `published` is the name of the new patcher's file in the release.
    explicit SelfUpdateSetup(bool list_patcher = true, const std::vector<std::string>& extra_args = {},
                             const std::string& worker = "worker-loopback",
                             const std::string& published = PATCHER) {
        published_name = published;
        old_bytes = slurp(bin("standin_patcher"));
        // Trailing bytes leave the program working and change its digest and size.
        new_bytes = old_bytes + "\n# patcher build 2\n";
        put_file(tmp / "new" / published, new_bytes);
        put_file(tmp / "client/data.txt", "game data\n");
        std::vector<std::string> args{"--client", (tmp / "client").string(), "--version", "1.0", "--out", release.string()};
        if (list_patcher) args.insert(args.end(), {"--patcher", (tmp / "new" / published).string()});
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const auto run = run_tool(bin("kelmora9-publish"), args);
        if (run.exit_code != 0) throw std::runtime_error(run.output);

        fs::create_directories(game);
        // The worker's data folder (LOCALAPPDATA comes first among its candidates): its own
        // for each setup, so no record of signed lists is shared between cases or runs.
        ::setenv("LOCALAPPDATA", (tmp / "appdata").c_str(), 1);
        fs::copy_file(bin("standin_patcher"), game / PATCHER);
        fs::copy_file(bin(worker), game / "worker.exe");
    }

    // The new patcher's file in the release, under the content-versioned name the list gives it.
    fs::path published_patcher() const {
        return release / "Kelmora9patcherlist/patcher" / sha256_file(tmp / "new" / published_name).substr(0, 16) / published_name;
    }

    test::ToolRun run_worker(double limit_s) { return run_tool(game / "worker.exe", {}, game, limit_s); }

    // Reads the log anew on each call, so a test can poll it while a patcher is still writing.
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(game / "started.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Starts the installed patcher with --hold and returns at once. The caller owns the child and must
// collect it with waitpid.
pid_t start_holding_patcher(const fs::path& game, const std::string& seconds) {
    const std::string program = (game / PATCHER).string();
    std::vector<std::string> words{program, "--hold", seconds};
    std::vector<char*> argv;
    // These pointers reach into the strings of `words`, which must stay unchanged until the spawn
    // call has returned. The null pointer after them marks the end of the arguments.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the folder in the child only; the test's own working directory stays as it is.
    posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
    pid_t pid = -1;
    // posix_spawn returns its error number directly instead of through errno. The actions are
    // destroyed before the check, so the throwing path releases them too.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the stand-in patcher");
    return pid;
}

TEST(Worker, WaitsForThePatcherThenReplacesAndRestartsIt) {
    SelfUpdateSetup s;
    test::NginxServer nginx(s.release, WORKER_PORT);
    nginx.start();
    // The log identifies a program by its size: the new build is 19 bytes longer than the old one,
    // the length of the text appended to it.
    const std::string old_size = std::to_string(s.old_bytes.size());
    const std::string new_size = std::to_string(s.new_bytes.size());

    // The patcher is still running when its worker starts, and ends a little later.
    const pid_t running = start_holding_patcher(s.game, "1.5");
    // The old patcher is collected only after this call, so once its 1.5 s are over it remains an
    // ended, uncollected child while the worker runs. The worker has to take that state as ended
    // too.
    const auto run = s.run_worker(90);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[worker] digest verified"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[worker] started " + (s.game / PATCHER).string()), std::string::npos) << run.output;

    EXPECT_EQ(slurp(s.game / PATCHER), s.new_bytes);
    // HTTP carries no file mode, so the executable bit has to be set again on the downloaded file.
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
    SelfUpdateSetup s(true, {}, "worker-loopback", "k9 patcher #2?&+%25 \xC3\xBC.bin");
    test::NginxServer nginx(s.release, WORKER_PORT);
    nginx.start();
    const auto run = s.run_worker(90);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("patcher/" + sha256_file(s.tmp / "new" / s.published_name).substr(0, 16) +
                              "/k9%20patcher%20%232%3F%26%2B%2525%20%C3%BC.bin"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(slurp(s.game / PATCHER), s.new_bytes);
}

TEST(Worker, FailuresBeforeTheSwapLeaveTheOldPatcherAndEndWithinTheWatch) {
    struct Case {
        const char* name;
        bool list_patcher;
        bool serve;
        std::function<void(const SelfUpdateSetup& s)> spoil;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"digest differs from the list", true, true,
         [](const SelfUpdateSetup& s) {
             const fs::path list = s.release / "Kelmora9patcherlist/patchlist.json";
             const std::string text = slurp(list);
             put_file(list, std::regex_replace(text, std::regex("\"hash\": \"[0-9a-f]{64}\""),
                                               "\"hash\": \"" + std::string(64, 'a') + "\"",
                                               std::regex_constants::format_first_only));
         },
         4, "digest mismatch"},
        {"patcher file missing on the server", true, true,
         [](const SelfUpdateSetup& s) { ASSERT_TRUE(fs::remove(s.published_patcher())); }, 3, "404"},
        {"patch list names no patcher", false, true, [](const SelfUpdateSetup&) {}, 2, "no patcher entry"},
        {"patch list above the size limit", true, true,
         [](const SelfUpdateSetup& s) {
             // Sparse: its Content-Length alone refuses it.
             fs::resize_file(s.release / "Kelmora9patcherlist/patchlist.json", (128u << 20) + 1);
         },
         2, "larger than the 128 MiB limit"},
        {"patch list nested too deep", true, true,
         [](const SelfUpdateSetup& s) {
             put_file(s.release / "Kelmora9patcherlist/patchlist.json", std::string(100000, '[') + std::string(100000, ']'));
         },
         2, "nests deeper than 64 levels"},
        {"patch server down", true, false, [](const SelfUpdateSetup&) {}, 2, "cannot read the patch list"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SelfUpdateSetup s(k.list_patcher);
        k.spoil(s);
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

// A failure found after the patcher's watch: the patcher has taken the worker's run as a
// hand-over and quits, so the worker starts it again, as it is, once it has ended.
TEST(Worker, FailureAfterTheWatchStartsTheCurrentPatcherAgain) {
    struct Case {
        const char* name;
        bool wrong_digest;
        bool cut;  // the server goes away during the download
        std::string rate;  // nginx's limit_rate for the new patcher; empty: a tenth of it per second
        int code;
        const char* says;
        const char* told;  // what the patcher started again is told
    };
    const std::vector<Case> cases = {
        {"digest differs, found after a slow download", true, false, "", 4, "digest mismatch",
         "the download does not have the listed digest"},
        {"connection cut during a slow download", false, true, "", 3, "cannot download the new patcher", ""},
        // At this build's tenth of the limits: below 1 KiB/s for 6 s, or 30 s for the hand-over.
        {"download drips below the speed floor", false, false, "200", 3, "slower than 1 KiB/s for 6 s",
         "slower than 1 KiB/s for 6 s"},
        {"download drips above the floor past the hand-over's deadline", false, false, "4k", 3,
         "not complete within the 30 s the hand-over may take", "not complete within the 30 s the hand-over may take"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SelfUpdateSetup s;
        if (k.wrong_digest) {
            const fs::path list = s.release / "Kelmora9patcherlist/patchlist.json";
            put_file(list, std::regex_replace(slurp(list), std::regex("\"hash\": \"[0-9a-f]{64}\""),
                                              "\"hash\": \"" + std::string(64, 'a') + "\"",
                                              std::regex_constants::format_first_only));
        }
        // The new patcher's file takes about 10 s, past the watch.
        const std::string rate =
            k.rate.empty() ? std::to_string(std::max<std::size_t>(1, s.new_bytes.size() / 10)) : k.rate;
        test::NginxServer nginx(s.release, WORKER_PORT, "location /Kelmora9patcherlist/patcher/ { limit_rate " + rate + "; }");
        nginx.start();
        // The patcher quits when its watch ends.
        const pid_t patcher = start_holding_patcher(s.game, std::to_string(PATCHER_WATCH_S));
        std::thread cutter;
        if (k.cut) cutter = std::thread([&nginx] {
            std::this_thread::sleep_for(std::chrono::milliseconds(7500));
            nginx.stop();
        });
        const auto run = s.run_worker(90);
        if (cutter.joinable()) cutter.join();
        ::waitpid(patcher, nullptr, 0);

        EXPECT_EQ(run.exit_code, k.code) << run.output;
        EXPECT_NE(run.output.find(k.says), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("[worker] started the current patcher"), std::string::npos) << run.output;
        EXPECT_EQ(slurp(s.game / PATCHER), s.old_bytes);
        EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".new")));
        EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".old")));
        const std::string old_size = std::to_string(s.old_bytes.size());
        for (int i = 0; i < 500 && s.starts().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<std::string> starts = s.starts();
        ASSERT_EQ(starts.size(), 3u) << ::testing::PrintToString(starts);
        EXPECT_EQ(starts[0], "started " + old_size);
        EXPECT_EQ(starts[1], "ended") << "the current patcher must start again once it has ended";
        EXPECT_EQ(starts[2].rfind("started " + old_size + " --self-update-failed " + k.told, 0), 0u) << starts[2];
        EXPECT_EQ(starts[2].find("http"), std::string::npos) << "no address in what the player reads: " << starts[2];
    }
}

// worker-signed-loopback has the test keys a and b compiled in. An attacker who can change
// the patch list (not the key) names a patcher of their own: its file is served and its
// digest is listed, so only the signature stands between it and the players.
TEST(Worker, WithKeysSwapsInOnlyThePatcherOfASignedList) {
    const std::string key_a = (fs::path(K9_TEST_KEY_DIR) / "a.pem").string();
    const std::string key_b = (fs::path(K9_TEST_KEY_DIR) / "b.pem").string();
    const auto swap_attackers_patcher = [](SelfUpdateSetup& s) {
        const std::string evil = s.old_bytes + "\n# not the operator's build\n";
        const fs::path list = s.release / "Kelmora9patcherlist/patchlist.json";
        put_file(s.published_patcher(), evil);
        std::string text = std::regex_replace(slurp(list), std::regex("\"hash\": \"[0-9a-f]{64}\""),
                                              "\"hash\": \"" + sha256_file(s.published_patcher()) + "\"",
                                              std::regex_constants::format_first_only);
        // The patcher's entry comes first: its size too, or the download cap would refuse it.
        put_file(list, std::regex_replace(text, std::regex("\"size\": [0-9]+"), "\"size\": " + std::to_string(evil.size()),
                                          std::regex_constants::format_first_only));
        return evil;
    };
    struct Case {
        const char* name;
        std::string worker;
        std::vector<std::string> sign;
        bool tamper;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"signed with key a", "worker-signed-loopback", {"--sign-key", key_a}, false, 0, "digest verified"},
        {"signed with key b", "worker-signed-loopback", {"--sign-key", key_b}, false, 0, "digest verified"},
        {"unsigned", "worker-signed-loopback", {}, false, 2, "patch list signature missing"},
        {"list changed after signing", "worker-signed-loopback", {"--sign-key", key_a}, true, 2,
         "patch list signature does not match"},
        // The same attack on a worker built without keys succeeds: what the keys are for.
        {"list changed, worker without keys", "worker-loopback", {"--sign-key", key_a}, true, 0, "digest verified"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SelfUpdateSetup s(true, k.sign, k.worker);
        const std::string served = k.tamper ? swap_attackers_patcher(s) : s.new_bytes;
        test::NginxServer nginx(s.release, WORKER_PORT);
        nginx.start();
        const auto run = s.run_worker(k.code == 0 ? 90 : PATCHER_WATCH_S);
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, k.code) << run.output;
        EXPECT_NE(run.output.find(k.says), std::string::npos) << run.output;
        if (k.code == 0) {
            EXPECT_EQ(slurp(s.game / PATCHER), served);
            for (int i = 0; i < 500 && s.starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(s.starts(), std::vector<std::string>{"started " + std::to_string(served.size())})
                << "the new patcher was started";
        } else {
            EXPECT_EQ(slurp(s.game / PATCHER), s.old_bytes);
            EXPECT_FALSE(fs::exists(s.game / "started.log")) << "nothing may be started";
            EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".new"))) << "nothing was downloaded";
        }
    }
}

// A worker with keys keeps the newest accepted serial in its data folder: a replayed older
// list, signed as it was, is refused. And the
// download of the new patcher never passes its listed size, however much the server sends.
TEST(Worker, RefusesAnOlderListAndCapsTheDownloadAtTheListedSize) {
    const std::string key_a = (fs::path(K9_TEST_KEY_DIR) / "a.pem").string();
    struct Case {
        const char* name;
        std::int64_t seen;  // the serial in the worker's record (the release has serial 1)
        bool grow;          // the served patcher is 64 MiB larger than listed
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the same serial again", 1, false, 0, "digest verified"},
        {"an older release replayed", 2, false, 2, "patch list serial 1 is below 2"},
        {"patcher larger than listed", 0, true, 3, "is larger than its listed size of"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SelfUpdateSetup s(true, {"--sign-key", key_a}, "worker-signed-loopback");
        const fs::path data = s.tmp / "appdata";
        const fs::path record = trust_record_file(
            data / "Kelmora9", build_settings(Deployment{"http://127.0.0.1:47821", "http://127.0.0.1:47822", "", K9_TEST_PUBLIC_KEYS}));
        put_file(record, "kelmora9 patch list trust 1\nserial " + std::to_string(k.seen) + "\nend\n");
        const fs::path served = s.published_patcher();
        if (k.grow) fs::resize_file(served, fs::file_size(served) + (64u << 20));
        test::NginxServer nginx(s.release, WORKER_PORT);
        nginx.start();
        const auto run = s.run_worker(k.code == 0 ? 90 : PATCHER_WATCH_S);
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, k.code) << run.output;
        EXPECT_NE(run.output.find(k.says), std::string::npos) << run.output;
        EXPECT_EQ(slurp(s.game / PATCHER), k.code == 0 ? s.new_bytes : s.old_bytes);
        EXPECT_FALSE(fs::exists(s.game / (PATCHER + ".new")));
        EXPECT_NE(slurp(record).find("serial " + std::to_string(std::max<std::int64_t>(k.seen, 1))), std::string::npos);
    }
}

}  // namespace
}  // namespace k9
