// The self-update check: the decision, the worker hand-over and the start-up thread's log.

#include "update/pass/startup_check.h"

#include "platform/platform.h"
#include "support/capture_stdout.h"
#include "support/ed25519_key.h"
#include "support/http_server.h"
#include "support/temp_folder.h"
#include "update/net/http_client.h"
#include "update/list/list_trust.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace k9 {
namespace {

namespace fsys = std::filesystem;
using test::CaptureStdout;
using test::TempFolder;

const fsys::path BIN_DIR = K9_BIN_DIR;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

const std::string OTHER_DIGEST(64, '0');

// ---- check_patcher_update ------------------------------------------------------------

struct DecisionCase {
    const char* name;
    std::string document;   // "%DIGEST%" is replaced with the program file's digest
    const char* exe;        // "file", "missing" or "folder"
    bool expected;
    std::string log_prefix;  // empty: no log line
};

// Names the case in test listings.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

const std::string HASH_ERROR = "[check_patcher_update] hash check error: ";

class CheckPatcherUpdate : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(CheckPatcherUpdate, DecidesFromTheListedDigest) {
    const DecisionCase& c = GetParam();
    TempFolder folder;
    fsys::path exe = folder.path() / "patcher.exe";
    test::write_file(exe, "the running patcher program\n");
    const std::string digest = sha256_file(exe);
    if (std::string(c.exe) == "missing") exe = folder.path() / "gone.exe";
    if (std::string(c.exe) == "folder") {
        exe = folder.path() / "a_folder.exe";
        fsys::create_directory(exe);
    }

    std::string text = c.document;
    for (const std::string key : {"%DIGEST%", "%UPPER%"}) {
        if (auto at = text.find(key); at != std::string::npos)
            text.replace(at, key.size(), key == "%DIGEST%" ? digest : upper(digest));
    }
    const PatchList document = decode_patch_list(text);

    CaptureStdout out;
    EXPECT_EQ(check_patcher_update(document, exe), c.expected);
    const auto lines = out.lines();
    if (c.log_prefix.empty()) {
        EXPECT_TRUE(lines.empty()) << out.text();
    } else {
        ASSERT_EQ(lines.size(), 1u) << out.text();
        EXPECT_EQ(lines[0].rfind(c.log_prefix, 0), 0u) << lines[0];
        EXPECT_GT(lines[0].size(), c.log_prefix.size()) << "the error needs a description";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPatcherUpdate,
    ::testing::Values(
        DecisionCase{"no_patcher_entry", R"({"patch_1.0": [{}]})", "file", false, ""},
        DecisionCase{"no_hash", R"({"patcher": {}})", "file", false, ""},
        DecisionCase{"hash_empty_text", R"({"patcher": {"hash": ""}})", "file", false, ""},
        DecisionCase{"hash_null", R"({"patcher": {"hash": null}})", "file", false, ""},
        DecisionCase{"hash_false", R"({"patcher": {"hash": false}})", "file", false, ""},
        DecisionCase{"hash_zero", R"({"patcher": {"hash": 0}})", "file", false, ""},
        DecisionCase{"hash_empty_array", R"({"patcher": {"hash": []}})", "file", false, ""},
        DecisionCase{"hash_empty_object", R"({"patcher": {"hash": {}}})", "file", false, ""},
        DecisionCase{"hash_equal", R"({"patcher": {"hash": "%DIGEST%"}})", "file", false, ""},
        DecisionCase{"hash_equal_upper_case", R"({"patcher": {"hash": "%UPPER%"}})", "file", false, ""},
        DecisionCase{"hash_differs", R"({"patcher": {"hash": ")" + OTHER_DIGEST + R"("}})", "file", true, ""},
        DecisionCase{"program_missing", R"({"patcher": {"hash": ")" + OTHER_DIGEST + R"("}})", "missing", false,
                     ""},
        // The existence test comes before the type test of the hash.
        DecisionCase{"program_missing_hash_number", R"({"patcher": {"hash": 5}})", "missing", false, ""},
        DecisionCase{"hash_number", R"({"patcher": {"hash": 5}})", "file", false, HASH_ERROR},
        DecisionCase{"hash_array", R"({"patcher": {"hash": ["ab"]}})", "file", false, HASH_ERROR},
        DecisionCase{"program_unreadable", R"({"patcher": {"hash": ")" + OTHER_DIGEST + R"("}})", "folder", false,
                     HASH_ERROR}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CheckPatcherUpdate, ListOrEntryNotAnObjectIsAnError) {
    TempFolder folder;
    const fsys::path exe = folder.path() / "patcher.exe";
    test::write_file(exe, "x");
    for (const char* text : {"[1]", R"("text")", R"({"patcher": "x"})", R"({"patcher": null})",
                             R"({"patcher": [1]})"}) {
        EXPECT_THROW(check_patcher_update(decode_patch_list(text), exe), std::runtime_error) << text;
    }
}

// ---- run_self_updater -------------------------------------------------------------------

// A folder name that would run commands if it reached the shell unquoted.
const std::string HOSTILE_FOLDER = "dir 'q' $(touch INJECTED) ; touch INJECTED2 &";

bool injected(const fsys::path& folder) {
    for (const auto& place : {folder, folder.parent_path(), fsys::current_path()})
        for (const char* name : {"INJECTED", "INJECTED2"})
            if (fsys::exists(place / name)) return true;
    return false;
}

TEST(RunSelfUpdater, StartsTheWorkerDirectlyWithoutArgumentsInItsFolder) {
    TempFolder root;
    const fsys::path folder = root.path() / HOSTILE_FOLDER;
    fsys::create_directories(folder);
    fsys::copy_file(BIN_DIR / "worker_exits_ok", folder / "worker.exe");
    Context context;  // updater_patch absent: "worker.exe"

    CaptureStdout out;
    EXPECT_TRUE(run_self_updater(context, folder / "patcher.exe"));
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{"[run_self_updater] starting worker: " + (folder / "worker.exe").string()});
    EXPECT_EQ(test::read_file(folder / "worker_ran.txt"), "args=0\n");
    EXPECT_FALSE(injected(folder));
}

TEST(RunSelfUpdater, FallsBackToTheShellWithTheQuotedPath) {
    TempFolder root;
    const fsys::path folder = root.path() / HOSTILE_FOLDER;
    fsys::create_directories(folder);
    // Without a "#!" line the direct start fails (not an executable format); the shell
    // runs such a file as a script.
    const fsys::path worker = folder / "updater.bin";
    test::write_file(worker, "echo \"args=$#\" > worker_ran.txt\nsleep 1\nexit 0\n");
    fsys::permissions(worker, fsys::perms::owner_all);
    ASSERT_FALSE(platform::start_program(worker, {}, folder).result) << "direct start should fail";
    std::filesystem::remove(folder / "worker_ran.txt");
    Context context;
    context.settings.updater_patch = "updater.bin";

    CaptureStdout out;
    EXPECT_TRUE(run_self_updater(context, folder / "patcher.exe"));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"[run_self_updater] starting worker: " + worker.string()});
    EXPECT_EQ(test::read_file(folder / "worker_ran.txt"), "args=0\n");
    EXPECT_FALSE(injected(folder));
}

TEST(RunSelfUpdater, ScriptEndingWithAnErrorThroughTheShellIsACrash) {
    TempFolder folder;
    const fsys::path worker = folder.path() / "worker.exe";
    test::write_file(worker, "exit 3\n");
    fsys::permissions(worker, fsys::perms::owner_all);

    CaptureStdout out;
    EXPECT_FALSE(run_self_updater(Context{}, folder.path() / "patcher.exe"));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "[run_self_updater] starting worker: " + worker.string(),
                               "[run_self_updater] worker crashed early (rc=3); continuing without self-update."}));
}

// ---- StartupCheckThread ------------------------------------------------------------------

struct ThreadCase {
    const char* name;
    const char* patcher;        // the "patcher" member's JSON; nullptr: none
    const char* updater_patch;  // stand-in worker in the program's folder
    bool reachable;
    bool expected_done;
    std::vector<std::string> expected_lines;  // "{worker}" stands for the worker path
    std::string failure_prefix;               // when not empty: the last line starts so
    // The worker started this patcher again after a failed self-update, saying this.
    std::optional<std::string> self_update_failure = std::nullopt;
};

// Names the case in test listings.
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

const std::string CHECKING = "[main] Checking for patcher update...";
const std::string UP_TO_DATE = "[main] Patcher is up to date.";
const std::string AVAILABLE = "[main] Patcher update available! Starting worker...";
const std::string STARTING = "[run_self_updater] starting worker: {worker}";
const std::string TAKEN_OVER = "[main] Worker started. Exiting patcher.";
const std::string NOT_STARTED = "[main] Worker failed to start. Continuing normally.";

class StartupCheck : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(StartupCheck, LogsAndReports) {
    const ThreadCase& c = GetParam();
    const fsys::path own = platform::own_executable_path();
    ASSERT_FALSE(own.empty());

    std::string patcher = c.patcher ? c.patcher : "";
    if (auto at = patcher.find("%UPPER%"); at != std::string::npos) patcher.replace(at, 7, upper(sha256_file(own)));
    const std::string body = patcher.empty() ? R"({"patch_1.0": [{}]})"
                                             : R"({"patch_1.0": [{}], "patcher": )" + patcher + "}";
    test::LoopbackServer server;
    // One request per connection, so stopping the server does not wait out a kept-alive one.
    server.server().set_keep_alive_max_count(1);
    server.server().Get("/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    server.start();
    const std::string url = server.base() + "/patchlist.json";
    if (!c.reachable) server.stop();

    Context context;
    context.settings.patchlist_url = url;
    if (c.updater_patch) context.settings.updater_patch = c.updater_patch;
    context.self_update_failure = c.self_update_failure;

    StartupCheckThread thread(context);
    std::vector<bool> reports;
    std::atomic<int> thread_ends{0};
    QObject::connect(&thread, &StartupCheckThread::done, [&](bool taken_over) { reports.push_back(taken_over); });
    QObject::connect(&thread, &QThread::finished, [&] { ++thread_ends; });
    std::vector<std::string> lines;
    {
        CaptureStdout out;
        thread.start();
        ASSERT_TRUE(thread.wait(60000));
        lines = out.lines();
    }

    EXPECT_EQ(reports, std::vector<bool>{c.expected_done});
    EXPECT_EQ(thread_ends.load(), 1);
    std::vector<std::string> expected = c.expected_lines;
    const std::string worker = c.updater_patch ? (own.parent_path() / c.updater_patch).string() : "";
    for (std::string& line : expected)
        if (auto at = line.find("{worker}"); at != std::string::npos) line.replace(at, 8, worker);
    if (!c.failure_prefix.empty()) {
        ASSERT_EQ(lines.size(), expected.size() + 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines.back().rfind(c.failure_prefix, 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(url), std::string::npos) << "the failure names the URL: " << lines.back();
        lines.pop_back();
    }
    EXPECT_EQ(lines, expected);

    if (std::string(c.name) == "worker_keeps_running") {
        EXPECT_TRUE(platform::process_running("worker_keeps_running")) << "the worker outlives the check";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCheck,
    ::testing::Values(
        ThreadCase{"no_patcher_entry", nullptr, nullptr, true, false, {CHECKING, UP_TO_DATE}, ""},
        ThreadCase{"upper_case_digest", R"({"hash": "%UPPER%"})", nullptr, true, false, {CHECKING, UP_TO_DATE}, ""},
        ThreadCase{"server_unreachable", nullptr, nullptr, false, false, {CHECKING},
                   "[main] Patcher update check failed: "},
        ThreadCase{"patcher_not_an_object", R"("abc")", nullptr, true, false, {CHECKING},
                   "[main] Patcher update check failed: "},
        ThreadCase{"worker_missing", R"({"hash": "00"})", "no_such_worker.exe", true, false,
                   {CHECKING, AVAILABLE, "[run_self_updater] worker not found: {worker}", NOT_STARTED}, ""},
        ThreadCase{"worker_exits_ok", R"({"hash": "00"})", "worker_exits_ok", true, true,
                   {CHECKING, AVAILABLE, STARTING, TAKEN_OVER}, ""},
        ThreadCase{"worker_exits_error", R"({"hash": "00"})", "worker_exits_error", true, false,
                   {CHECKING, AVAILABLE, STARTING,
                    "[run_self_updater] worker crashed early (rc=1); continuing without self-update.", NOT_STARTED},
                   ""},
        ThreadCase{"worker_keeps_running", R"({"hash": "00"})", "worker_keeps_running", true, true,
                   {CHECKING, AVAILABLE, STARTING, TAKEN_OVER}, ""},
        // Started again by the worker after a late failure: no second round in this run.
        ThreadCase{"after_a_failed_self_update", R"({"hash": "00"})", "worker_exits_ok", true, false,
                   {CHECKING, "[main] Patcher update available, but the self-update of this run failed (the download "
                              "does not have the listed digest); not handing over again until the next start."},
                   "", "the download does not have the listed digest"},
        ThreadCase{"after_a_failed_self_update_up_to_date", R"({"hash": "%UPPER%"})", "worker_exits_ok", true, false,
                   {CHECKING, UP_TO_DATE}, "", "a failure"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A server that sends the list a byte at a time never waits a whole time-out; the check still
// ends at its deadline, or at once when the program quits, and the window opens.
TEST(StartupCheck, ADrippingServerOrAQuitEndsTheCheck) {
    std::atomic<bool> stopping{false};
    const std::string body = std::string(4000, ' ') + "{}";  // outlives the server's handler
    test::LoopbackServer server;
    server.server().Get("/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/json", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (stopping) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return sink.write(body.data() + offset, 1);
        });
    });
    server.start();
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "deadline");
        HttpOptions options;
        options.timeout_scale = quit ? 1.0 : 0.05;  // the check's 20 s become 1 s
        HttpSession session(options);
        Context context;
        context.http = &session;
        context.settings.patchlist_url = server.base() + "/patchlist.json";
        StartupCheckThread thread(context);
        std::vector<bool> reports;
        QObject::connect(&thread, &StartupCheckThread::done, [&](bool taken_over) { reports.push_back(taken_over); });
        std::vector<std::string> lines;
        const auto started = std::chrono::steady_clock::now();
        {
            CaptureStdout out;
            thread.start();
            if (quit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                thread.stop();
            }
            ASSERT_TRUE(thread.wait(15000));
            lines = out.lines();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LT(took, quit ? 2.0 : 5.0);
        EXPECT_EQ(reports, std::vector<bool>{false});
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], CHECKING);
        EXPECT_EQ(lines[1].rfind("[main] Patcher update check failed: ", 0), 0u) << lines[1];
        if (!quit) {
            EXPECT_NE(lines[1].find("no complete answer in the time allowed"), std::string::npos) << lines[1];
        }
    }
    stopping = true;
}

// A replayed older list that names another patcher starts no worker: the rollback of the
// patcher itself.
TEST(StartupCheck, AnOlderSignedListStartsNoWorker) {
    const test::Ed25519Key key;
    TempFolder data;
    const std::string list = R"({"serial": 4, "expires": "2999-01-01T00:00:00Z", "patch_1.0": [{}], "patcher": {"hash": ")" + OTHER_DIGEST + R"("}})";
    test::LoopbackServer server;
    server.server().set_keep_alive_max_count(1);
    server.server().Get("/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(list, "application/json");
    });
    server.server().Get("/patchlist.json.sig", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(key.signature_file(list), "text/plain");
    });
    server.start();
    Context context;
    context.settings.patchlist_url = server.base() + "/patchlist.json";
    context.settings.patch_list_public_keys = std::vector<std::string>{key.public_base64()};
    context.settings.updater_patch = "worker_exits_ok";
    context.local.data_dir = data.path();
    const fs::path record = trust_record_file(data.path(), context.settings);
    save_trust_record(record, TrustRecord{5, {}});
    StartupCheckThread thread(context);
    std::vector<bool> reports;
    QObject::connect(&thread, &StartupCheckThread::done, [&](bool taken_over) { reports.push_back(taken_over); });
    std::vector<std::string> lines;
    {
        CaptureStdout out;
        thread.start();
        ASSERT_TRUE(thread.wait(60000));
        lines = out.lines();
    }
    EXPECT_EQ(reports, std::vector<bool>{false});
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[1].find("patch list serial 4 is below 5"), std::string::npos) << lines[1];
    EXPECT_EQ(load_trust_record(record).serial, 5);
}

}  // namespace
}  // namespace k9
