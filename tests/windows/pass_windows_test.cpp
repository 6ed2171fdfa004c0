// Whole update passes on Windows: the patcher's pass (without its Qt thread) against a
// loopback HTTPS patch server, into a game folder with names Windows treats specially,
// with a game that runs, files held by another process, the digest cache's file identities
// and files removed from the release.

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/net/http_client.h"
#include "update/sha256.h"
#include "update/apply/staging.h"
#include "update/pass/update_pass.h"
#include "util/utf8_path.h"

#include "support/capture_stdout.h"
#include "support/http_server.h"
#include "support/zip_builder.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using k9::wintest::long_form;
using k9::wintest::read_file;
using k9::wintest::TempDir;
using k9::wintest::u8path;
using k9::wintest::u8text;
using k9::wintest::write_file;

const std::string PKI_DIR = K9_TEST_PKI_DIR;

std::string digest_of(const std::string& data) {
    k9::Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_final();
}

std::string content(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 29));
    return s;
}

// Deep enough that the whole path passes MAX_PATH below any temporary folder.
const std::string DEEP = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "ordner-" + std::to_string(10 + i) + "/";
    return s + "tief.dat";
}();

// A file of the release: raw (served as it is) or packed (a ZIP holding it under its path).
struct Published {
    std::string path;  // UTF-8, forward slashes
    std::string bytes;
    bool packed = false;
};

// Everything a pass reports, in order.
struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(e);
    }
    bool has(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), e) != seen.end();
    }
};

class PassOnWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { k9::set_lang("en"); }

    void SetUp() override {
        server_.server().Get("/list/patchlist.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            res.set_content(list_, "application/json");
        });
        server_.server().Get(R"(/pack/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = served_.find(req.matches[1].str());
            if (found == served_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/octet-stream");
        });
        server_.start();
        options_.ca_file = PKI_DIR + "/ca.pem";
        http_ = std::make_unique<k9::HttpSession>(options_);
        context_.http = http_.get();
        context_.settings.patchlist_url = server_.base() + "/list/patchlist.json";
        context_.settings.pack_url = server_.base() + "/pack/";
        const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter_);
        context_.settings.exe_name = "k9game-" + tag + ".bin";
        context_.local.game_mutex_name = "Kelmora9GameMutex-" + tag;
        context_.local.game_root = root();
        context_.local.data_dir = dir_.path() / "data";
        context_.local.version_file = dir_.path() / "data" / "version.pkl";
        fs::create_directories(root());
        fs::create_directories(context_.local.data_dir);
    }

    fs::path root() const { return dir_.path() / u8path("Spiel ü"); }
    fs::path file(const std::string& rel) const { return root() / u8path(rel); }

    // Lists the files under "patch_1.5" (with `removed` as its JSON text, if any) and serves them.
    void publish(const std::vector<Published>& files, const std::string& removed = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string entries;
        served_.clear();
        for (const Published& f : files) {
            const std::string served_as = f.path + (f.packed ? ".zip" : ".raw");
            if (f.packed) {
                served_[served_as] = k9::test::raw_zip({{f.path, f.bytes}});
            } else {
                served_[served_as] = f.bytes;
            }
            if (!entries.empty()) entries += ", ";
            entries += "\"" + f.path + "\": {\"path\": \"" + f.path + "\", \"hash\": \"" + digest_of(f.bytes) +
                       "\", \"size\": " + std::to_string(f.bytes.size()) + ", \"cpath\": \"" + served_as + "\"}";
        }
        list_ = "{\"patch_1.5\": [{" + entries + "}]" + (removed.empty() ? "" : ", \"removed\": " + removed) + "}";
    }

    // Runs one pass to its end; `on_game` answers a running game.
    std::vector<std::string> run_pass(Events& events, const std::string& on_game = "kill") {
        k9::UpdatePass pass(context_);
        k9::PassEvents e;
        e.finished = [&] { events.add("finished"); };
        e.failed = [&](const std::string& why) { events.add("failed " + why); };
        e.blocked = [&](const std::string& why) { events.add("blocked " + why); };
        e.game_running = [&](int n) {
            events.add("game_running " + std::to_string(n));
            pass.answer_game(on_game);
        };
        e.overall_changed = [&](int p) {
            if (p == 100) events.add("overall 100");
        };
        k9::test::CaptureStdout out;
        pass.run(e);
        return out.lines();
    }

    std::optional<std::string> version() const { return k9::load_version(context_.local.version_file, {}); }

    bool leftovers() const {
        if (fs::exists(root() / "_tmp_dl")) return true;
        for (const auto& e : fs::recursive_directory_iterator(long_form(root())))
            if (k9::is_staging_name(e.path().filename())) return true;
        return false;
    }

    static inline int counter_ = 0;
    TempDir dir_{"k9-pass"};
    k9::test::LoopbackServer server_{PKI_DIR + "/server.pem", PKI_DIR + "/server.key"};
    std::mutex mutex_;
    std::string list_ = "{}";
    std::map<std::string, std::string> served_;
    k9::HttpOptions options_;
    std::unique_ptr<k9::HttpSession> http_;
    k9::Context context_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(PassOnWindows, InstallsEveryFileUnderWindowsNamesAndRecordsTheVersion) {
    const std::vector<Published> release{
        {"Kelmora9.bin", content(300000, 'a')},
        {"data/Übung ファイル.pak", content(70000, 'b'), true},
        {DEEP, content(5000, 'c')},
        {"config/texts.txt", "hello", true},
    };
    publish(release);
    Events events;
    const auto log = run_pass(events);
    EXPECT_TRUE(events.has("finished")) << ::testing::PrintToString(events.seen) << ::testing::PrintToString(log);
    EXPECT_TRUE(events.has("overall 100"));
    for (const Published& f : release)
        EXPECT_EQ(read_file(long_form(file(f.path))), f.bytes) << f.path;
    EXPECT_GT(u8text(file(DEEP)).size(), std::size_t{MAX_PATH});
    EXPECT_EQ(version(), "1.5");
    EXPECT_FALSE(leftovers());
}

// The digest cache keeps Windows file identities (file ID and volume serial): a later pass
// finds the folder current, and a file the player changed is brought back.
TEST_F(PassOnWindows, LaterPassesFindTheFolderCurrentAndRepairAChangedFile) {
    const std::vector<Published> release{{"a.dat", content(40000, 'a')}, {"sub/b.dat", content(40000, 'b')}};
    publish(release);
    Events first;
    run_pass(first);
    ASSERT_TRUE(first.has("finished"));

    Events second;
    EXPECT_TRUE(has_line(run_pass(second), "jobs: 0"));
    EXPECT_TRUE(second.has("finished"));

    write_file(file("sub/b.dat"), content(40000, 'x'));  // same size, other bytes
    Events third;
    const auto log = run_pass(third);
    EXPECT_TRUE(has_line(log, "jobs: 1")) << ::testing::PrintToString(log);
    EXPECT_TRUE(third.has("finished"));
    EXPECT_EQ(read_file(file("sub/b.dat")), release[1].bytes);
    EXPECT_FALSE(leftovers());
}

// A running game is asked about before anything changes; told to close it, the pass ends
// the game, then replaces its files.
TEST_F(PassOnWindows, ARunningGameIsClosedBeforeItsFilesAreReplaced) {
    write_file(file("data/held.pak"), "old bytes");
    const fs::path exe = k9::wintest::copy_helper(dir_.path() / "bin", *context_.settings.exe_name);
    auto game = k9::platform::start_program(exe, {"game", context_.local.game_mutex_name, "60000"}, dir_.path());
    ASSERT_TRUE(game.result) << game.result.message;
    for (int i = 0; i < 300 && !k9::platform::named_mutex_exists(context_.local.game_mutex_name); ++i)
        k9::platform::sleep_seconds(0.1);
    ASSERT_TRUE(k9::platform::named_mutex_exists(context_.local.game_mutex_name));

    publish({{"data/held.pak", content(20000, 'n')}});
    Events events;
    run_pass(events, "kill");
    EXPECT_TRUE(events.has("game_running 1")) << ::testing::PrintToString(events.seen);
    EXPECT_TRUE(events.has("finished")) << ::testing::PrintToString(events.seen);
    EXPECT_TRUE(k9::wintest::wait_for_exit(game.child, 30).has_value()) << "the game still runs";
    EXPECT_EQ(read_file(file("data/held.pak")), content(20000, 'n'));
}

// Another program holds a game file open for a moment (a scanner): the replacement waits and
// goes through. Held past the retry: the pass reports the failed file, keeps the old bytes
// and does not record the version.
TEST_F(PassOnWindows, AFileHeldByAnotherProgramIsReplacedOnceFreeOrKept) {
    for (const int held_ms : {800, static_cast<int>(k9::platform::REPLACE_RETRY_S * 1000) + 6000}) {
        const bool replaced = held_ms == 800;
        SCOPED_TRACE(held_ms);
        fs::remove(context_.local.version_file);
        write_file(file("data/held.pak"), "old bytes");
        publish({{"data/held.pak", content(20000, replaced ? 'p' : 'q')}});
        const fs::path ready = dir_.path() / ("ready-" + std::to_string(held_ms));
        auto holder = k9::platform::start_program(k9::wintest::helper_program(),
                                                  {"hold", u8text(file("data/held.pak")), u8text(ready),
                                                   std::to_string(held_ms)},
                                                  {});
        ASSERT_TRUE(holder.result) << holder.result.message;
        ASSERT_TRUE(k9::wintest::wait_for_file(ready, 30));

        Events events;
        const auto log = run_pass(events);
        if (replaced) {
            EXPECT_TRUE(events.has("finished")) << ::testing::PrintToString(events.seen) << ::testing::PrintToString(log);
            EXPECT_EQ(read_file(file("data/held.pak")), content(20000, 'p'));
            EXPECT_EQ(version(), "1.5");
        } else {
            EXPECT_TRUE(events.has("blocked " + k9::t("files_failed_msg", {{"n", "1"}})))
                << ::testing::PrintToString(events.seen);
            EXPECT_EQ(read_file(file("data/held.pak")), "old bytes");
            EXPECT_EQ(version(), std::nullopt);
        }
        EXPECT_EQ(k9::wintest::wait_for_exit(holder.child, 60), 0);
        EXPECT_FALSE(leftovers());
    }
}

// A file dropped from the release goes when its bytes are the listed ones; one the player
// changed stays.
TEST_F(PassOnWindows, RemovedFilesGoOnlyWithTheListedBytes) {
    write_file(file("old/gone.dat"), "shipped bytes");
    write_file(file("old/changed.dat"), "the player's own bytes");
    publish({{"kept.dat", "kept"}}, "{\"old/gone.dat\": \"" + digest_of("shipped bytes") +
                                        "\", \"old/changed.dat\": \"" + digest_of("shipped bytes too") + "\"}");
    Events events;
    run_pass(events);
    EXPECT_TRUE(events.has("finished")) << ::testing::PrintToString(events.seen);
    EXPECT_FALSE(fs::exists(file("old/gone.dat")));
    EXPECT_EQ(read_file(file("old/changed.dat")), "the player's own bytes");
    EXPECT_EQ(read_file(file("kept.dat")), "kept");
}

}  // namespace
