// One update pass of the worker against a loopback patch server and a temporary game folder,
// with its signals recorded in the order they were emitted.

#include "update/pass/update_thread.h"

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "support/capture_stdout.h"
#include "support/http_server.h"
#include "support/standin_game.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"
#include "update/plan/digest_cache.h"
#include "update/plan/route_rates.h"
#include "update/sha256.h"
#include "support/zstd_delta.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace k9 {
namespace {

namespace fsys = std::filesystem;
using test::TempFolder;

struct Signal {
    std::string name;
    int number = 0;
    std::string text;
    bool operator==(const Signal&) const = default;
};

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name << "(" << s.number << ", \"" << s.text << "\")"; }

Signal overall(int percent) { return {"overall_changed", percent, ""}; }
Signal status(const std::string& text) { return {"file_downloading", 0, text}; }
Signal progress(int percent, const std::string& label) { return {"progress_changed", percent, label}; }
Signal game_running(int n) { return {"game_running", n, ""}; }
Signal blocked(const std::string& text) { return {"blocked", 0, text}; }
Signal finished() { return {"finished", 0, ""}; }
Signal failed(const std::string& reason) { return {"failed", 0, reason}; }

const std::string CLOSING = "Closing the game...";
const std::string WAITING = "The update will start once the game is closed...";

// Records every signal of a worker in emission order (direct connections: no event loop).
class Recorder {
public:
    explicit Recorder(UpdateThread& worker) {
        QObject::connect(&worker, &UpdateThread::progress_changed,
                         [this](int p, const QString& l) { add({"progress_changed", p, l.toStdString()}); });
        QObject::connect(&worker, &UpdateThread::finished, [this] { add(finished()); });
        QObject::connect(&worker, &UpdateThread::failed, [this](const QString& r) { add(failed(r.toStdString())); });
        QObject::connect(&worker, &UpdateThread::file_downloading,
                         [this](const QString& t_) { add(status(t_.toStdString())); });
        QObject::connect(&worker, &UpdateThread::game_running, [this](int n) { add(game_running(n)); });
        QObject::connect(&worker, &UpdateThread::blocked, [this](const QString& m) { add(blocked(m.toStdString())); });
        QObject::connect(&worker, &UpdateThread::overall_changed, [this](int p) { add(overall(p)); });
        // The thread's own end-of-run notification, which must not pass for the worker's finished.
        // Under the lock every reader takes: the thread ends through Qt's own futexes, which
        // ThreadSanitizer cannot see, so this is what orders the end with the test's reads.
        QObject::connect(static_cast<QThread*>(&worker), &QThread::finished, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++thread_ends;
        });
    }

    std::vector<Signal> signals_() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return signals_list_;
    }
    bool wait_for(const std::function<bool(const std::vector<Signal>&)>& ready, double limit_s = 30.0) const {
        for (double waited = 0; waited < limit_s; waited += 0.02) {
            if (ready(signals_())) return true;
            platform::sleep_seconds(0.02);
        }
        return false;
    }
    bool wait_for_signal(const Signal& s, double limit_s = 30.0) const {
        return wait_for([&](const auto& v) { return std::find(v.begin(), v.end(), s) != v.end(); }, limit_s);
    }

    std::atomic<int> thread_ends{0};

private:
    void add(Signal s) {
        std::lock_guard<std::mutex> lock(mutex_);
        signals_list_.push_back(std::move(s));
    }
    mutable std::mutex mutex_;
    std::vector<Signal> signals_list_;
};

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The size of the chunks in which a transfer hands over the body.
constexpr std::size_t CHUNK = 262144;

std::string content_of_size(std::size_t size, char seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return data;
}

// A game file as the patch server lists and serves it (its packed form is a plain copy
// under "<path>.raw", which is moved into place without unpacking).
struct ServedFile {
    std::string path;
    std::string content;
    std::string listed_size;  // JSON text of "size"
};

class UpdatePass : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_lang("en"); }

    void SetUp() override {
        server_.server().set_keep_alive_max_count(keep_alive_);
        server_.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard<std::mutex> lock(ports_mutex_);
            ports_.insert(req.remote_port);
        });
        server_.server().Get("/patchlist.json", [this](const httplib::Request&, httplib::Response& res) {
            ++patch_list_requests_;
            // A server that takes the request and never answers (until the test ends).
            while (hang_patch_list_ && !server_stopping_) platform::sleep_seconds(0.02);
            if (patch_list_status_ != 200) {
                res.status = patch_list_status_;
                return;
            }
            res.set_content(patch_list_, "application/json");
        });
        server_.start();
        context_.settings.patchlist_url = server_.base() + "/patchlist.json";
        context_.settings.pack_url = server_.base() + "/pack/";
        context_.settings.exe_name = image_;
        context_.local.game_root = root_.path();
        context_.local.version_file = data_.path() / "version.pkl";
        context_.local.game_mutex_name = marker_;
        save_version(context_.local.version_file, "1.4");
    }
    void TearDown() override {
        server_stopping_ = true;
        server_.stop();
    }

    // Lists the files under "patch_1.5" and serves their packed forms (unless a route of
    // its own was set up for one first: the server answers with the first matching route).
    void publish(const std::vector<ServedFile>& files) {
        std::string entries;
        for (const ServedFile& f : files) {
            if (!entries.empty()) entries += ", ";
            entries += "\"" + f.path + "\": {\"path\": \"" + f.path + "\", \"hash\": \"" + sha256_hex(f.content) +
                       "\", \"size\": " + f.listed_size + ", \"cpath\": \"" + f.path + ".raw\"}";
            const std::string url_path = "/pack/" + f.path + ".raw";
            if (std::find(routed_.begin(), routed_.end(), url_path) == routed_.end()) serve(url_path, f.content);
        }
        patch_list_ = "{\"patch_1.5\": [{" + entries + "}]}";
    }
    void serve(const std::string& url_path, const std::string& content) {
        routed_.push_back(url_path);
        server_.server().Get(url_path, [content](const httplib::Request&, httplib::Response& res) {
            res.set_content(content, "application/octet-stream");
        });
    }
    // Sends `content` in pieces of `piece` bytes, each after `pause_s`, while the client reads.
    void refuse(const std::string& url_path) {
        routed_.push_back(url_path);
        server_.server().Get(url_path, [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    }
    void serve_slowly(const std::string& url_path, const std::string& content, std::size_t piece, double pause_s) {
        routed_.push_back(url_path);
        server_.server().Get(url_path, [this, content, piece, pause_s](const httplib::Request&,
                                                                       httplib::Response& res) {
            res.set_content_provider(content.size(), "application/octet-stream",
                                     [this, content, piece, pause_s](std::size_t offset, std::size_t length,
                                                                     httplib::DataSink& sink) {
                                         platform::sleep_seconds(pause_s);
                                         if (server_stopping_) return false;
                                         return sink.write(content.data() + offset, std::min(piece, length));
                                     });
        });
    }

    // Runs one pass to its end and gives the log lines it printed.
    std::vector<std::string> run_pass(UpdateThread& worker) {
        test::CaptureStdout out;
        worker.start();
        EXPECT_TRUE(worker.wait(120000));
        return out.lines();
    }

    std::optional<std::string> stored_version() const { return load_version(context_.local.version_file, {}); }
    bool temp_dir_exists() const { return fsys::exists(root_.path() / "_tmp_dl"); }

    TempFolder root_;
    TempFolder data_;
    int keep_alive_ = 1;  // requests per connection, set before SetUp
    test::LoopbackServer server_;
    std::mutex ports_mutex_;
    std::set<int> ports_;  // client ports of every request: one per connection
    std::string patch_list_ = "{}";
    int patch_list_status_ = 200;
    std::atomic<bool> hang_patch_list_{false};
    std::atomic<int> patch_list_requests_{0};
    std::atomic<bool> server_stopping_{false};
    std::vector<std::string> routed_;
    std::string image_ = test::unique_name("k9g", ".bin");
    std::string marker_ = test::unique_name("K9Mutex");
    Context context_;
};

// Each consecutive (progress_changed, overall_changed) pair of a speed sample satisfies
// overall == (done + size * percent / 100) * 100 / total.
void expect_sample_pairs(const std::vector<Signal>& samples, std::int64_t done, std::int64_t size, std::int64_t total) {
    ASSERT_EQ(samples.size() % 2, 0u) << ::testing::PrintToString(samples);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        ASSERT_EQ(samples[i].name, "progress_changed");
        ASSERT_EQ(samples[i + 1].name, "overall_changed");
        const double expected = (static_cast<double>(done) + static_cast<double>(size) * samples[i].number / 100.0) *
                                100 / static_cast<double>(total);
        EXPECT_EQ(samples[i + 1].number, static_cast<int>(std::min(100.0, expected)));
    }
}

TEST_F(UpdatePass, NormalPassReportsEachJobAndStoresTheVersion) {
    // Listed sizes weigh the overall percentage; b's transfer is measured against its own
    // Content-Length. It arrives as two full chunks 0.6 s apart, so a speed sample sees it
    // at 50 percent.
    const ServedFile a{"a.bin", content_of_size(300, 'a'), "300"};
    const ServedFile b{"data/b.bin", content_of_size(2 * CHUNK, 'b'), "700.9"};  // a fraction is dropped
    serve_slowly("/pack/data/b.bin.raw", b.content, CHUNK, 0.6);
    publish({a, b});

    UpdateThread worker(context_);
    Recorder recorder(worker);
    run_pass(worker);
    const std::vector<Signal> got = recorder.signals_();

    const std::vector<Signal> head{overall(0), status("a.bin"), progress(100, "a.bin \xE2\x80\xA2 done"), overall(30),
                                   status("data/b.bin")};
    const std::vector<Signal> tail{progress(100, "data/b.bin \xE2\x80\xA2 done"), overall(100), finished()};
    ASSERT_GE(got.size(), head.size() + tail.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<Signal>(got.begin(), got.begin() + 5), head);
    EXPECT_EQ(std::vector<Signal>(got.end() - 3, got.end()), tail);
    const std::vector<Signal> samples(got.begin() + 5, got.end() - 3);
    expect_sample_pairs(samples, 300, 700, 1000);
    ASSERT_GE(samples.size(), 2u) << "no speed sample for the slow file";
    EXPECT_EQ(samples[0].number, 50);
    EXPECT_EQ(samples[0].text.rfind("data/b.bin \xE2\x80\xA2 ", 0), 0u) << samples[0].text;
    EXPECT_EQ(samples[1], overall(65));

    EXPECT_EQ(test::read_file(root_.path() / "a.bin"), a.content);
    EXPECT_EQ(test::read_file(root_.path() / "data" / "b.bin"), b.content);
    EXPECT_EQ(stored_version(), "1.5");
    EXPECT_FALSE(temp_dir_exists());
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

// With a data folder the pass keeps a digest cache: placed files are recorded with the digest
// the pass verified. A file changed behind the patcher's back whose record still matches is
// believed by an everyday pass and repaired by Verify; an unusable cache means a full hash.
TEST_F(UpdatePass, PlacedFilesAreRecordedAndVerifyRepairsWhatTheCacheBelieves) {
    context_.local.data_dir = data_.path();
    const ServedFile a{"a.bin", content_of_size(300, 'a'), "300"};
    publish({a});
    const fsys::path game_file = root_.path() / "a.bin";
    const fsys::path cache_file = DigestCache::file_for(data_.path(), root_.path());
    const auto age = [&] {
        fsys::last_write_time(cache_file, fsys::file_time_type::clock::now() + std::chrono::hours(1));
    };
    {
        UpdateThread worker(context_);
        run_pass(worker);
    }
    ASSERT_EQ(test::read_file(game_file), a.content);
    age();
    {
        const DigestCache cache = DigestCache::load(cache_file, root_.path());
        ASSERT_EQ(cache.state(), DigestCache::LoadState::loaded) << cache.state_text();
        EXPECT_EQ(cache.lookup("a.bin", *platform::file_stamp(game_file)), sha256_hex(a.content));
    }

    // Changed with its record kept, as a writer that restores the file's times leaves it.
    const std::string changed = content_of_size(300, 'z');
    test::write_file(game_file, changed);
    DigestCache forged(root_.path());
    forged.record("a.bin", *platform::file_stamp(game_file), sha256_hex(a.content));
    forged.save(cache_file);
    age();
    {
        UpdateThread worker(context_);
        Recorder recorder(worker);
        run_pass(worker);
        EXPECT_EQ(recorder.signals_().back(), finished());
    }
    EXPECT_EQ(test::read_file(game_file), changed);
    {
        UpdateThread worker(context_);
        worker.set_full_check(true);
        const std::vector<std::string> lines = run_pass(worker);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "[digest_cache] verifying: every game file is hashed"),
                  lines.end());
    }
    EXPECT_EQ(test::read_file(game_file), a.content);

    // A damaged cache: the same full hash, said in one line, without asking.
    test::write_file(game_file, changed);
    test::write_file(cache_file, "not a cache");
    {
        UpdateThread worker(context_);
        const std::vector<std::string> lines = run_pass(worker);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[digest_cache] " + cache_file.string() + ": not a digest cache; every game file is hashed"),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(test::read_file(game_file), a.content);
}

// A mirror packs the job's file under another case. The pass places it at the listed path
// (on a file system that tells case apart, the archive's spelling is another file), and the
// digest cache records the digest only with the stamp of the bytes verified there: a later
// start that believes the cache finds the right file.
TEST_F(UpdatePass, AnArchiveMemberInAnotherCaseIsPlacedAtTheListedPath) {
    context_.local.data_dir = data_.path();
    const std::string content = content_of_size(5000, 'p');
    TempFolder zip_dir;
    test::write_zip(zip_dir.path() / "p.zip", {{"DATA/A.PAK", content, test::ZipMember::Kind::file}},
                    {"zip:compression=deflate"});
    serve("/pack/data/a.pak.lz", test::read_file(zip_dir.path() / "p.zip"));
    patch_list_ = R"({"patch_1.5": [{"a": {"path": "data/a.pak", "hash": ")" + sha256_hex(content) +
                  R"(", "size": 5000}}]})";
    const fsys::path game_file = root_.path() / "data" / "a.pak";
    test::write_file(game_file, "the old archive");
    {
        UpdateThread worker(context_);
        Recorder recorder(worker);
        run_pass(worker);
        EXPECT_EQ(recorder.signals_().back(), finished());
    }
    EXPECT_EQ(test::read_file(game_file), content);
    std::set<std::string> names;
    for (const auto& e : fsys::recursive_directory_iterator(root_.path()))
        names.insert(e.path().lexically_relative(root_.path()).generic_string());
    EXPECT_EQ(names, (std::set<std::string>{"data", "data/a.pak"}));
    // Past the cache's racy tick, as at a later start.
    const fsys::path cache_file = DigestCache::file_for(data_.path(), root_.path());
    fsys::last_write_time(cache_file, fsys::file_time_type::clock::now() + std::chrono::hours(1));
    const DigestCache cache = DigestCache::load(cache_file, root_.path());
    // What the cache believes of the file is what the file holds.
    EXPECT_EQ(cache.lookup("data/a.pak", *platform::file_stamp(game_file)), sha256_hex(test::read_file(game_file)));
}

// A file three versions deep with a chain of two steps and a raw packed form: the pass
// weighs the rates its data folder keeps. Assumed rates (nothing kept): the chain; a line
// kept at 1 GB/s: the packed form, which then arrives slowly enough to be measured, and the
// pass keeps the line's rate it saw.
TEST_F(UpdatePass, ChainOrPackedFormByTheKeptRatesAndThePassKeepsWhatItMeasured) {
    context_.local.data_dir = data_.path();
    constexpr std::size_t SIZE = 8u * 1024 * 1024 + 100;
    std::vector<std::string> v{content_of_size(SIZE, 'k')};
    for (int k = 1; k <= 2; ++k) {
        std::string next = v.back();
        next.replace(static_cast<std::size_t>(k) * 1000000, 9, "version " + std::to_string(k));
        v.push_back(next);
    }
    std::map<std::string, std::atomic<int>> hits;
    const auto count = [&](const std::string& url_path, const std::string& body) {
        routed_.push_back(url_path);
        hits[url_path] = 0;
        server_.server().Get(url_path, [&hits, url_path, body](const httplib::Request&, httplib::Response& res) {
            ++hits[url_path];
            res.set_content(body, "application/octet-stream");
        });
    };
    const std::string s1 = test::make_delta(v[0], v[1]), s2 = test::make_delta(v[1], v[2]);
    count("/pack/big.bin.s1", s1);
    count("/pack/big.bin.s2", s2);
    // The raw body: a MiB every 0.15 s, so its transfer lasts over a second.
    hits["/pack/big.bin.raw"] = 0;
    routed_.push_back("/pack/big.bin.raw");
    server_.server().Get("/pack/big.bin.raw", [this, &hits, body = v[2]](const httplib::Request&, httplib::Response& res) {
        ++hits["/pack/big.bin.raw"];
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     platform::sleep_seconds(0.15);
                                     if (server_stopping_) return false;
                                     return sink.write(body.data() + offset, std::min<std::size_t>(1024 * 1024, length));
                                 });
    });
    const auto step = [](const std::string& from, const std::string& to, const std::string& path, const std::string& body) {
        return "{\"from\": \"" + sha256_hex(from) + "\", \"to\": \"" + sha256_hex(to) + "\", \"path\": \"" + path +
               "\", \"size\": " + std::to_string(body.size()) + "}";
    };
    patch_list_ = "{\"patch_1.5\": [{\"big.bin\": {\"path\": \"big.bin\", \"hash\": \"" + sha256_hex(v[2]) +
                  "\", \"size\": " + std::to_string(SIZE) + ", \"cpath\": \"big.bin.raw\", \"steps\": [" +
                  step(v[1], v[2], "big.bin.s2", s2) + ", " + step(v[0], v[1], "big.bin.s1", s1) + "]}}]}";
    const fsys::path game_file = root_.path() / "big.bin";
    const fsys::path rates_file = data_.path() / "route_rates";
    const struct {
        const char* label;
        const char* kept;  // the rates file before the pass; nullptr: none
        int steps;         // requests of each step
        int raw;           // requests of the raw body
    } cases[] = {
        {"assumed rates", nullptr, 1, 0},
        {"a fast line kept", "line 1000000000\ndisk 100000000\n", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::write_file(game_file, v[0]);
        fsys::remove(DigestCache::file_for(data_.path(), root_.path()));
        fsys::remove(rates_file);
        if (c.kept != nullptr) test::write_file(rates_file, c.kept);
        for (auto& [path, n] : hits) n = 0;
        UpdateThread worker(context_);
        const std::vector<std::string> lines = run_pass(worker);
        EXPECT_TRUE(test::read_file(game_file) == v[2]);
        EXPECT_EQ(hits["/pack/big.bin.s1"].load(), c.steps);
        EXPECT_EQ(hits["/pack/big.bin.s2"].load(), c.steps);
        EXPECT_EQ(hits["/pack/big.bin.raw"].load(), c.raw);
        for (const std::string& line : lines) EXPECT_EQ(line.find("[fallback]"), std::string::npos) << line;
    }
    // The slow raw body measured the line: about 8 MiB in 1.2 s, kept for the next pass.
    const RouteRates kept = load_route_rates(data_.path());
    EXPECT_LT(kept.line_bytes_per_s, 2e7);
    EXPECT_GT(kept.line_bytes_per_s, 1e6);
    EXPECT_DOUBLE_EQ(kept.disk_bytes_per_s, 1e8);
}

TEST_F(UpdatePass, OverallNeverMovesBackWhenATransferStartsAnew) {
    // The first answer is cut after half the file; the retry starts from the first byte (the
    // part is too small to resume), so the file percentage falls back while the bar holds.
    const ServedFile big{"big.bin", content_of_size(4 * CHUNK, 'g'), std::to_string(4 * CHUNK)};
    auto requests = std::make_shared<std::atomic<int>>(0);
    routed_.push_back("/pack/big.bin.raw");
    server_.server().Get("/pack/big.bin.raw", [this, content = big.content, requests](const httplib::Request&,
                                                                                      httplib::Response& res) {
        const bool cut = requests->fetch_add(1) == 0;
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [this, content, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     if (cut && offset >= 2 * CHUNK) return false;
                                     platform::sleep_seconds(0.6);
                                     if (server_stopping_) return false;
                                     return sink.write(content.data() + offset, std::min(CHUNK, length));
                                 });
    });
    publish({big});

    UpdateThread worker(context_);
    Recorder recorder(worker);
    run_pass(worker);
    const std::vector<Signal> got = recorder.signals_();

    EXPECT_EQ(got.back(), finished());
    EXPECT_GE(requests->load(), 2);
    int last_file = 0;
    bool fell_back = false;
    int last_overall = 0;
    for (const Signal& s : got) {
        if (s.name == "progress_changed") {
            fell_back = fell_back || s.number < last_file;
            last_file = s.number;
        } else if (s.name == "overall_changed") {
            EXPECT_GE(s.number, last_overall) << ::testing::PrintToString(got);
            last_overall = s.number;
        }
    }
    EXPECT_TRUE(fell_back) << "no sample saw the transfer start anew: " << ::testing::PrintToString(got);
    EXPECT_EQ(last_overall, 100);
    EXPECT_EQ(test::read_file(root_.path() / "big.bin"), big.content);
}

TEST_F(UpdatePass, FailedJobBlocksThePassAndKeepsTheVersion) {
    const ServedFile one{"one.bin", content_of_size(100, 'o'), "100"};
    const ServedFile two{"two.bin", content_of_size(200, 't'), "200"};
    const ServedFile three{"three.bin", content_of_size(300, 'h'), "300"};
    refuse("/pack/two.bin.raw");  // and its raw form is not served either
    publish({one, two, three});

    UpdateThread worker(context_);
    Recorder recorder(worker);
    const auto lines = run_pass(worker);

    // The failed job's size still counts in the overall percentage.
    EXPECT_EQ(recorder.signals_(),
              (std::vector<Signal>{overall(0), status("one.bin"), progress(100, "one.bin \xE2\x80\xA2 done"),
                                   overall(16), status("two.bin"), overall(50), status("three.bin"),
                                   progress(100, "three.bin \xE2\x80\xA2 done"), overall(100),
                                   blocked("1 file(s) could not be updated. Close the game and restart the patcher.")}));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[error] ", 0) == 0; }));
    EXPECT_FALSE(fsys::exists(root_.path() / "two.bin"));
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_FALSE(temp_dir_exists());
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

// Started again by the worker after its update failed, the patcher updates the game only
// when the list names it (an up-to-date patcher) or allows it by its digest; otherwise the
// pass fails with the reason, and nothing is fetched.
TEST_F(UpdatePass, AfterAFailedSelfUpdateOnlyAnAllowedPatcherUpdatesTheGame) {
    const ServedFile a{"a.bin", content_of_size(300, 'a'), "300"};
    const std::string own = sha256_file(platform::own_executable_path());
    std::string own_upper = own;
    for (char& ch : own_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string other(64, 'e');
    const struct {
        const char* name;
        std::string patcher;  // the list's patcher member
        bool updates;
    } cases[] = {
        {"another patcher listed, none allowed", R"({"hash": ")" + other + R"("})", false},
        {"another patcher listed, others allowed", R"({"hash": ")" + other + R"(", "allows": [")" + other + R"("]})", false},
        {"another patcher listed, this one allowed", R"({"hash": ")" + other + R"(", "allows": [")" + own_upper + R"("]})",
         true},
        {"this patcher listed", R"({"hash": ")" + own + R"("})", true},
    };
    context_.self_update_failure = "slower than 1 KiB/s for 60 s";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove(root_.path() / "a.bin");
        save_version(context_.local.version_file, "1.4");
        publish({a});
        patch_list_.insert(patch_list_.size() - 1, ", \"patcher\": " + c.patcher);
        UpdateThread worker(context_);
        Recorder recorder(worker);
        const auto lines = run_pass(worker);
        const std::vector<Signal> got = recorder.signals_();
        ASSERT_FALSE(got.empty());
        if (c.updates) {
            EXPECT_EQ(got.back(), finished());
            EXPECT_EQ(test::read_file(root_.path() / "a.bin"), a.content);
            EXPECT_EQ(stored_version(), "1.5");
        } else {
            EXPECT_EQ(got, std::vector<Signal>{failed("could not update the patcher: slower than 1 KiB/s for 60 s")});
            EXPECT_FALSE(fsys::exists(root_.path() / "a.bin"));
            EXPECT_EQ(stored_version(), "1.4");
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "Error during update: could not update the patcher: slower than 1 KiB/s for 60 s; the "
                                "patch list does not allow this patcher to update the game"),
                      lines.end())
                << ::testing::PrintToString(lines);
        }
        EXPECT_FALSE(temp_dir_exists());
    }
}

TEST_F(UpdatePass, EmptyPatchListFinishesAtOnce) {
    for (const char* document : {"{}", "[]", "null", "false", "0", "\"\""}) {
        SCOPED_TRACE(document);
        patch_list_ = document;
        UpdateThread worker(context_);
        Recorder recorder(worker);
        run_pass(worker);
        EXPECT_EQ(recorder.signals_(), std::vector<Signal>{finished()});
        EXPECT_EQ(stored_version(), "1.4");
        EXPECT_EQ(recorder.thread_ends.load(), 1);
    }
}

TEST_F(UpdatePass, NothingToFetchStoresTheVersion) {
    const ServedFile a{"a.bin", content_of_size(300, 'a'), "300"};
    publish({a});
    test::write_file(root_.path() / "a.bin", a.content);

    UpdateThread worker(context_);
    Recorder recorder(worker);
    run_pass(worker);
    EXPECT_EQ(recorder.signals_(), (std::vector<Signal>{overall(0), finished()}));
    EXPECT_EQ(stored_version(), "1.5");
}

// With kept-alive connections the pass opens one for the patch list and every file after it,
// as the server counts them: no second handshake before the first file.
class KeptAlivePass : public UpdatePass {
protected:
    KeptAlivePass() { keep_alive_ = 100; }
};

TEST_F(KeptAlivePass, ListAndFilesTravelOnOneConnection) {
    std::vector<ServedFile> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i) + ".bin", content_of_size(1000 + 100 * static_cast<std::size_t>(i), 'k'),
                         std::to_string(1000 + 100 * i)});
    publish(files);
    UpdateThread worker(context_);
    worker.set_max_in_flight(1);
    Recorder recorder(worker);
    run_pass(worker);
    ASSERT_FALSE(recorder.signals_().empty());
    EXPECT_EQ(recorder.signals_().back(), finished());
    for (const ServedFile& f : files) EXPECT_EQ(test::read_file(root_.path() / f.path), f.content) << f.path;
    EXPECT_EQ(patch_list_requests_.load(), 1);
    std::lock_guard<std::mutex> lock(ports_mutex_);
    EXPECT_EQ(ports_.size(), 1u) << "the files did not reuse the patch list's connection";
}

TEST_F(UpdatePass, VersionFileThatCannotBeWrittenIsLoggedAndThePassFinishes) {
    publish({});
    context_.local.version_file = data_.path() / "no-such-folder" / "version.pkl";

    UpdateThread worker(context_);
    Recorder recorder(worker);
    const auto lines = run_pass(worker);
    EXPECT_EQ(recorder.signals_(), (std::vector<Signal>{overall(0), finished()}));
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("Error updating version file: ", 0) == 0; });
    ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(line->find("version.pkl"), std::string::npos) << *line;
}

struct FailureCase {
    const char* name;
    std::string document;
    int status;
    bool reachable;
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdatePassFailure : public UpdatePass, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdatePassFailure, TakesTheGeneralFailurePath) {
    const FailureCase& c = GetParam();
    patch_list_ = c.document;
    patch_list_status_ = c.status;
    if (!c.reachable) server_.stop();

    UpdateThread worker(context_);
    Recorder recorder(worker);
    const auto lines = run_pass(worker);

    const auto errors = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("Error during update: ", 0) == 0 && l.size() > 21;
    });
    EXPECT_EQ(errors, 1) << ::testing::PrintToString(lines);
    // A failed pass never passes for a completed one; its reason is the logged failure.
    const auto logged = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("Error during update: ", 0) == 0; });
    ASSERT_NE(logged, lines.end());
    EXPECT_EQ(recorder.signals_(), std::vector<Signal>{failed(logged->substr(21))});
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_FALSE(temp_dir_exists());
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdatePassFailure,
    ::testing::Values(
        FailureCase{"server_unreachable", "{}", 200, false},
        FailureCase{"patch_list_missing", "{}", 404, true},
        FailureCase{"patch_list_not_json", "<html>busy</html>", 200, true},
        FailureCase{"size_not_a_number", R"({"patch_1.5": [{"a": {"path": "a.bin", "size": "big"}}]})", 200, true},
        FailureCase{"entry_without_path", R"({"patch_1.5": [{"a": {"size": 3}}]})", 200, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A stop ends the fetch of the list at once: the pass does not sit out the 30 s wait for an
// answer that never comes, and reports nothing.
// Two passes at once in one game folder (two patchers the instance lock did not keep apart):
// neither writes into the other's files, so no file ever grows past its listed size, and a
// pass that says "finished" leaves every file as listed. Repeated, since the two meet at
// other moments each time.
TEST_F(UpdatePass, TwoPassesAtOnceInOneFolderNeverShareAFile) {
    const ServedFile big{"data/big.pak", content_of_size(8 * 1024 * 1024, 'b'), std::to_string(8 * 1024 * 1024)};
    const ServedFile small{"data/small.txt", content_of_size(5000, 's'), "5000"};
    const ServedFile top{"top.bin", content_of_size(300000, 't'), "300000"};
    // Slow enough that the two transfers of the large file overlap.
    serve_slowly("/pack/" + big.path + ".raw", big.content, CHUNK, 0.005);
    publish({big, small, top});
    const std::map<std::string, const ServedFile*> listed{{big.path, &big}, {small.path, &small}, {top.path, &top}};

    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& entry : fsys::directory_iterator(root_.path())) fsys::remove_all(entry.path());
        for (const auto& [path, file] : listed) test::write_file(root_.path() / path, "old bytes of " + path);

        std::atomic<bool> watching{true};
        std::map<std::string, std::uintmax_t> largest;
        std::thread watcher([&] {
            while (watching) {
                for (const auto& [path, file] : listed) {
                    std::error_code ec;
                    const auto size = fsys::file_size(root_.path() / path, ec);
                    if (!ec) largest[path] = std::max(largest[path], size);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        UpdateThread first(context_), second(context_);
        Recorder first_signals(first), second_signals(second);
        {
            test::CaptureStdout quiet;
            first.start();
            second.start();
            EXPECT_TRUE(first.wait(120000));
            EXPECT_TRUE(second.wait(120000));
        }
        watching = false;
        watcher.join();

        for (const auto& [path, file] : listed)
            EXPECT_LE(largest[path], file->content.size()) << path << " grew past its listed size";
        bool said_finished = false;
        for (const Recorder* r : {&first_signals, &second_signals}) {
            const std::vector<Signal> got = r->signals_();
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), finished()) << ::testing::PrintToString(got.back());
            said_finished = said_finished || got.back() == finished();
        }
        for (const auto& [path, file] : listed) {
            const std::string now = test::read_file(root_.path() / path);
            if (said_finished)
                EXPECT_TRUE(now == file->content) << path << " has " << now.size() << " bytes after \"finished\"";
            else
                EXPECT_TRUE(now == file->content || now == "old bytes of " + path) << path;
        }
        // Nothing of either pass is left: no download folder, no staging file.
        std::vector<std::string> left;
        for (const auto& entry : fsys::recursive_directory_iterator(root_.path()))
            if (entry.is_regular_file() && listed.count(entry.path().lexically_relative(root_.path()).generic_string()) == 0)
                left.push_back(entry.path().lexically_relative(root_.path()).generic_string());
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_FALSE(temp_dir_exists());
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(UpdatePass, StopWhileTheListIsFetchedEndsThePassSilently) {
    hang_patch_list_ = true;
    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    for (int i = 0; i < 1500 && patch_list_requests_.load() == 0; ++i) platform::sleep_seconds(0.02);
    ASSERT_EQ(patch_list_requests_.load(), 1);
    platform::sleep_seconds(0.2);  // the request is out and waiting
    worker.stop();
    EXPECT_TRUE(worker.wait(5000)) << "the stop did not end the fetch";
    ASSERT_TRUE(worker.wait(60000));

    EXPECT_EQ(recorder.signals_(), std::vector<Signal>{});
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

TEST_F(UpdatePass, StopDuringATransferEndsThePassSilently) {
    const ServedFile slow{"slow.bin", content_of_size(40 * CHUNK, 's'), "10485760"};
    const ServedFile next{"next.bin", content_of_size(100, 'n'), "100"};
    serve_slowly("/pack/slow.bin.raw", slow.content, CHUNK, 0.25);  // 10 s in all
    publish({slow, next});

    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for([](const auto& v) {
        return std::any_of(v.begin(), v.end(), [](const Signal& s) { return s.name == "progress_changed"; });
    })) << "the slow transfer never reported progress";
    worker.stop();
    ASSERT_TRUE(worker.wait(60000));

    const auto got = recorder.signals_();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().name, "overall_changed") << ::testing::PrintToString(got);
    for (const Signal& s : got) {
        EXPECT_NE(s, status("next.bin"));
        EXPECT_NE(s.name, "finished");
        EXPECT_NE(s.name, "failed");
        EXPECT_NE(s.name, "blocked");
        EXPECT_NE(s.text, "slow.bin \xE2\x80\xA2 done");
    }
    EXPECT_FALSE(fsys::exists(root_.path() / "slow.bin"));
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_FALSE(temp_dir_exists());
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

// ---- many transfers at once, applied in planning order -----------------------------------

// How the server treats one file of a release.
enum class Packed { zip, missing, broken, slow_zip };
enum class Raw { served, missing };

struct ReleaseFile {
    std::string path;
    std::size_t size;
    Packed packed = Packed::zip;
    Raw raw = Raw::served;
    bool wrong_hash = false;  // the list names a digest the served bytes do not have
};

struct ReleaseCase {
    const char* name;
    std::vector<ReleaseFile> files;
    std::string stop_at;  // stop the pass when this job starts ("" runs it through)
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

// Speed samples depend on timing; everything else of a pass must not.
std::vector<Signal> without_samples(const std::vector<Signal>& in) {
    std::vector<Signal> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const Signal& s = in[i];
        const bool done = std::string_view(s.text).ends_with("\xE2\x80\xA2 done");
        if (s.name == "progress_changed" && !done) {
            if (i + 1 < in.size() && in[i + 1].name == "overall_changed") ++i;
            continue;
        }
        out.push_back(s);
    }
    return out;
}

std::map<std::string, std::string> folder_content(const fsys::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fsys::recursive_directory_iterator(root))
        files[fsys::relative(e.path(), root).generic_string()] = e.is_regular_file() ? test::read_file(e.path()) : "/";
    return files;
}

class ConcurrentPass : public UpdatePass, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    void serve_release(const std::vector<ReleaseFile>& files) {
        server_.server().set_keep_alive_max_count(100);
        std::string entries;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ReleaseFile& f = files[i];
            const std::string content = content_of_size(f.size, static_cast<char>('a' + i));
            contents_[f.path] = content;
            if (!entries.empty()) entries += ", ";
            entries += "\"" + f.path + "\": {\"path\": \"" + f.path + "\", \"hash\": \"" +
                       sha256_hex(f.wrong_hash ? content + "x" : content) + "\", \"size\": " +
                       std::to_string(f.size) + "}";
            TempFolder zip_dir;
            test::write_zip(zip_dir.path() / "p.zip", {{f.path, content, test::ZipMember::Kind::file}},
                            {"zip:compression=deflate"});
            const std::string zip = test::read_file(zip_dir.path() / "p.zip");
            const std::string packed_path = "/pack/" + f.path + ".lz";
            switch (f.packed) {
                case Packed::zip: counted(packed_path, zip, 0); break;
                case Packed::slow_zip: counted(packed_path, zip, 0.3); break;
                case Packed::broken: counted(packed_path, "this is not an archive", 0); break;
                case Packed::missing: break;
            }
            if (f.raw == Raw::served) counted("/pack/" + f.path, content, 0);
        }
        patch_list_ = "{\"patch_1.5\": [{" + entries + "}]}";
        server_.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    }

    // Serves `body` after `delay_s`, counting the requests under way at once.
    void counted(const std::string& url_path, const std::string& body, double delay_s) {
        server_.server().Get(url_path, [this, body, delay_s](const httplib::Request&, httplib::Response& res) {
            const int now = ++in_flight_;
            int seen = max_in_flight_.load();
            while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
            }
            platform::sleep_seconds(delay_s + 0.05);
            --in_flight_;
            res.set_content(body, "application/octet-stream");
        });
    }

    struct Outcome {
        std::vector<Signal> emitted;
        std::vector<std::string> lines;
        std::map<std::string, std::string> files;
        int most_at_once = 0;
    };

    Outcome pass(std::size_t max_in_flight, const std::string& stop_at,
                 const std::function<void(const fsys::path&)>& prepare = nullptr) {
        TempFolder game;
        context_.local.game_root = game.path();
        if (prepare) prepare(game.path());
        // A pass that was stopped leaves the server's handlers of its abandoned requests
        // sleeping for a while: they must end before this pass counts its own.
        for (int i = 0; i < 1000 && in_flight_.load() > 0; ++i) platform::sleep_seconds(0.01);
        EXPECT_EQ(in_flight_.load(), 0) << "the last pass's requests did not end";
        max_in_flight_ = 0;
        UpdateThread worker(context_);
        worker.set_max_in_flight(max_in_flight);
        Recorder recorder(worker);
        if (!stop_at.empty())
            QObject::connect(&worker, &UpdateThread::file_downloading, [&worker, stop_at](const QString& text) {
                if (text.toStdString() == stop_at) worker.stop();
            });
        Outcome o;
        o.lines = run_pass(worker);
        o.emitted = recorder.signals_();
        o.files = folder_content(game.path());
        o.most_at_once = max_in_flight_.load();
        return o;
    }

    std::map<std::string, std::string> contents_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

TEST_P(ConcurrentPass, ReportsAndPlacesAsAPassOfOneTransferAtATime) {
    const ReleaseCase& c = GetParam();
    serve_release(c.files);

    const Outcome one = pass(1, c.stop_at);
    const Outcome many = pass(MAX_TRANSFERS_IN_FLIGHT, c.stop_at);

    EXPECT_EQ(without_samples(many.emitted), without_samples(one.emitted))
        << ::testing::PrintToString(many.emitted) << "\nagainst\n" << ::testing::PrintToString(one.emitted);
    EXPECT_EQ(many.lines, one.lines);
    EXPECT_EQ(many.files, one.files);
    EXPECT_EQ(one.most_at_once, 1);
    EXPECT_GT(many.most_at_once, 1) << "the transfers did not overlap";
    EXPECT_LE(many.most_at_once, static_cast<int>(MAX_TRANSFERS_IN_FLIGHT));
    EXPECT_EQ(many.files.count("_tmp_dl"), 0u);

    // What a pass run through must have placed: every file whose served bytes match the list.
    if (c.stop_at.empty()) {
        for (const ReleaseFile& f : c.files) {
            const bool reachable = f.packed == Packed::zip || f.packed == Packed::slow_zip || f.raw == Raw::served;
            const auto it = many.files.find(f.path);
            if (reachable && !f.wrong_hash) {
                ASSERT_NE(it, many.files.end()) << f.path;
                EXPECT_EQ(it->second, contents_[f.path]) << f.path;
            } else if (f.packed != Packed::zip && f.packed != Packed::slow_zip) {
                EXPECT_EQ(it, many.files.end()) << f.path << " was placed with the wrong bytes";
            }
        }
    }
}

std::vector<ReleaseFile> mixed_files(std::size_t n);

TEST_F(ConcurrentPass, WhatAKilledPassLeftIsGoneAfterTheNextOne) {
    std::vector<ReleaseFile> files = mixed_files(5);
    files[2].size = 2 * 1024 * 1024;
    serve_release(files);
    const Outcome o = pass(MAX_TRANSFERS_IN_FLIGHT, "", [](const fsys::path& game) {
        // A download cut short without a note to resume it, and half a member beside its place.
        test::write_file(game / "_tmp_dl" / "0123456789abcdef-f1.bin.lz", "partial");
        test::write_file(game / "data" / ".k9-0123456789abcdef.part", "half a member");
    });
    std::map<std::string, std::string> expected{{"data", "/"}};
    for (const ReleaseFile& f : files) expected[f.path] = contents_[f.path];
    EXPECT_TRUE(o.files == expected) << ::testing::PrintToString(o.files.size());
    EXPECT_EQ(o.emitted.back(), finished());
}

std::vector<ReleaseFile> mixed_files(std::size_t n) {
    std::vector<ReleaseFile> files;
    for (std::size_t i = 0; i < n; ++i)
        files.push_back({"data/f" + std::to_string(i) + ".bin", 1000 + 977 * i, i % 3 == 0 ? Packed::slow_zip : Packed::zip});
    return files;
}

std::vector<ReleaseFile> with(std::vector<ReleaseFile> files, std::size_t i, Packed packed, Raw raw, bool wrong = false) {
    files[i].packed = packed;
    files[i].raw = raw;
    files[i].wrong_hash = wrong;
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ConcurrentPass,
    ::testing::Values(
        ReleaseCase{"all_packed", [] {
                        auto f = mixed_files(14);
                        f[5].size = 3 * 1024 * 1024;  // through the temporary folder, not memory
                        return f;
                    }(), ""},
        ReleaseCase{"packed_failing_then_raw",
                    with(with(mixed_files(10), 2, Packed::missing, Raw::served), 6, Packed::broken, Raw::served), ""},
        ReleaseCase{"some_jobs_failing",
                    with(with(with(mixed_files(10), 1, Packed::missing, Raw::missing), 4, Packed::broken, Raw::missing),
                         7, Packed::missing, Raw::served, true),
                    ""},
        ReleaseCase{"stop_part_way", with(mixed_files(12), 3, Packed::missing, Raw::served), "data/f6.bin"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- the game-running handshake -----------------------------------------------------------

class Handshake : public UpdatePass {
protected:
    void SetUp() override {
        UpdatePass::SetUp();
        publish({a_, b_});
    }
    void TearDown() override {
        if (game_ && !game_->poll()) {
            platform::kill_processes(image_);
            test::wait_for_exit(*game_);
        }
        UpdatePass::TearDown();
    }
    void start_game(double seconds) { game_ = test::start_standin_game(game_dir_.path(), image_, seconds, marker_); }

    // The signals after the handshake: the two jobs and the end of a successful pass.
    static std::vector<Signal> jobs_done() {
        return {overall(0),       status("a.bin"), progress(100, "a.bin \xE2\x80\xA2 done"),
                overall(50),      status("b.bin"), progress(100, "b.bin \xE2\x80\xA2 done"),
                overall(100),     finished()};
    }

    const ServedFile a_{"a.bin", content_of_size(50, 'a'), "50"};
    const ServedFile b_{"b.bin", content_of_size(50, 'b'), "50"};
    TempFolder game_dir_;
    std::optional<platform::Child> game_;
};

TEST_F(Handshake, WaitAnswerWaitsForTheGameToClose) {
    start_game(4.0);
    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for_signal(game_running(2)));
    worker.answer_game("wait");
    ASSERT_TRUE(worker.wait(60000));

    // A slow machine may add speed samples to the jobs; the handshake's signals may not vary.
    const auto got = without_samples(recorder.signals_());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], game_running(2));
    std::size_t i = 1;
    while (i < got.size() && got[i] == status(WAITING)) ++i;
    EXPECT_GE(i, 2u) << "the waiting text should show while the game runs";
    EXPECT_EQ(std::vector<Signal>(got.begin() + static_cast<std::ptrdiff_t>(i), got.end()), jobs_done())
        << ::testing::PrintToString(got);
    const auto rc = test::wait_for_exit(*game_);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0) << "the game closed on its own";
}

TEST_F(Handshake, KillAnswerClosesTheGame) {
    start_game(120.0);
    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for_signal(game_running(2)));
    worker.answer_game("kill");
    ASSERT_TRUE(worker.wait(60000));

    std::vector<Signal> expected{game_running(2), status(CLOSING)};
    for (const Signal& s : jobs_done()) expected.push_back(s);
    EXPECT_EQ(without_samples(recorder.signals_()), expected);
    const auto rc = test::wait_for_exit(*game_);
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0) << "the game was ended by force";
}

TEST_F(Handshake, AnswerGivenBeforeTheQuestionIsDiscarded) {
    start_game(3.0);
    UpdateThread worker(context_);
    Recorder recorder(worker);
    worker.answer_game("kill");  // no question is open yet
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for_signal(game_running(2)));
    // Had the early answer counted, the worker would be closing the game by now.
    platform::sleep_seconds(0.6);
    EXPECT_EQ(recorder.signals_(), std::vector<Signal>{game_running(2)});
    worker.answer_game("wait");
    ASSERT_TRUE(worker.wait(60000));

    for (const Signal& s : recorder.signals_()) EXPECT_NE(s, status(CLOSING));
    EXPECT_EQ(recorder.signals_().back(), finished());
    const auto rc = test::wait_for_exit(*game_);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0) << "the game was not closed by force";
}

// A game that outlives the kill (here one under another program name, holding the game's
// marker) keeps the worker waiting up to 6 s twice over; a stop ends that wait.
TEST_F(Handshake, StopWhileTheGameIsBeingClosedEndsTheWait) {
    const std::string other_image = test::unique_name("k9o", ".bin");
    platform::Child survivor = test::start_standin_game(game_dir_.path(), other_image, 120.0, marker_);
    // Ended however the test ends: the fixture only ends games under the game's own name.
    struct EndSurvivor {
        const std::string& image;
        platform::Child& child;
        ~EndSurvivor() {
            platform::kill_processes(image);
            test::wait_for_exit(child);
        }
    } end_survivor{other_image, survivor};
    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for_signal(game_running(2)));
    worker.answer_game("kill");
    ASSERT_TRUE(recorder.wait_for_signal(status(CLOSING)));
    platform::sleep_seconds(0.3);
    worker.stop();
    const bool ended_soon = worker.wait(3000);
    ASSERT_TRUE(worker.wait(60000));

    EXPECT_TRUE(ended_soon) << "the stop did not end the wait for the game";
    EXPECT_EQ(recorder.signals_(), (std::vector<Signal>{game_running(2), status(CLOSING)}));
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_FALSE(fsys::exists(root_.path() / "a.bin"));
}

TEST_F(Handshake, StopWhileTheQuestionIsOpenEndsSilently) {
    start_game(120.0);
    UpdateThread worker(context_);
    Recorder recorder(worker);
    test::CaptureStdout out;
    worker.start();
    ASSERT_TRUE(recorder.wait_for_signal(game_running(2)));
    worker.stop();
    ASSERT_TRUE(worker.wait(60000));

    EXPECT_EQ(recorder.signals_(), std::vector<Signal>{game_running(2)});
    EXPECT_EQ(stored_version(), "1.4");
    EXPECT_FALSE(fsys::exists(root_.path() / "a.bin"));
    EXPECT_EQ(recorder.thread_ends.load(), 1);
}

// A power cut must not leave a release recorded whose files were lost. A headless pass
// (run_pass) traced with strace: the game folder's file system is flushed after the last
// file was placed and before the version file is opened for writing.
TEST(DurablePass, PlacedFilesAreFlushedBeforeTheVersionIsStored) {
    ASSERT_TRUE(fsys::exists("/usr/bin/strace")) << "strace is missing (scripts/deps installs it)";
    TempFolder tmp;
    const fsys::path game = tmp.path() / "game";
    const fsys::path version_file = tmp.path() / "version.pkl";
    fsys::create_directories(game);
    const std::vector<std::pair<std::string, std::string>> files = {{"a.bin", content_of_size(5000, 'a')},
                                                                     {"data/b.bin", content_of_size(7000, 'b')}};
    test::LoopbackServer server;
    std::string entries;
    for (const auto& [path, content] : files) {
        if (!entries.empty()) entries += ", ";
        entries += "\"" + path + "\": {\"path\": \"" + path + "\", \"hash\": \"" + sha256_hex(content) +
                   "\", \"size\": " + std::to_string(content.size()) + "}";
        server.server().Get("/Kelmora9/" + path, [content = content](const httplib::Request&, httplib::Response& res) {
            res.set_content(content, "application/octet-stream");
        });
    }
    const std::string list = "{\"patch_1.5\": [{" + entries + "}]}";
    server.server().Get("/Kelmora9patcherlist/patchlist.json", [list](const httplib::Request&, httplib::Response& res) {
        res.set_content(list, "application/json");
    });
    server.start();

    const fsys::path trace = tmp.path() / "trace.txt";
    // LeakSanitizer cannot run under a tracer; a sanitizer build checks leaks elsewhere.
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                                "/usr/bin/strace -f -qq -s 4096 -e trace=syncfs,openat,rename,renameat,renameat2 -o '" +
                                trace.string() + "' '" + (fsys::path(K9_BIN_DIR) / "run_pass").string() + "' '" +
                                server.base() + "' '" + game.string() + "' '" + version_file.string() +
                                "' > '" + (tmp.path() / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(tmp.path() / "out.txt");
    for (const auto& [path, content] : files) EXPECT_EQ(test::read_file(game / path), content);
    EXPECT_EQ(load_version(version_file, {}), "1.5");

    // Line numbers in the trace: each file's placement, the flush, the version file's opening.
    std::vector<std::string> lines;
    {
        std::istringstream in(test::read_file(trace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const auto first = [&](const std::function<bool(const std::string&)>& match) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (match(lines[i])) return static_cast<long>(i);
        return -1L;
    };
    long last_placed = -1;
    for (const auto& [path, content] : files) {
        const std::string target = "\"" + (game / path).string() + "\"";
        const long placed = first([&](const std::string& l) {
            return l.find("rename") != std::string::npos && l.find(target) != std::string::npos;
        });
        ASSERT_GE(placed, 0) << path << " was not placed by a rename:\n" << test::read_file(trace);
        last_placed = std::max(last_placed, placed);
    }
    const long version_opened = first([&](const std::string& l) {
        return l.find("openat(") != std::string::npos && l.find(version_file.string()) != std::string::npos &&
               l.find("O_WRONLY") != std::string::npos;
    });
    long flushed = -1;
    for (std::size_t i = static_cast<std::size_t>(last_placed) + 1; i < lines.size() && flushed < 0; ++i)
        if (lines[i].find("syncfs(") != std::string::npos) flushed = static_cast<long>(i);
    ASSERT_GE(version_opened, 0) << test::read_file(trace);
    ASSERT_GE(flushed, 0) << "no syncfs after the last placement:\n" << test::read_file(trace);
    EXPECT_LT(flushed, version_opened) << test::read_file(trace);
    EXPECT_EQ(lines[static_cast<std::size_t>(flushed)].find("= -1"), std::string::npos) << lines[static_cast<std::size_t>(flushed)];
}

}  // namespace
}  // namespace k9
