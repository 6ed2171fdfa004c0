#include "update/apply/job_pipeline.h"

#include "update/net/http_client.h"

#include "support/capture_stdout.h"
#include "support/http_server.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "support/symlinks.h"
#include "support/zip_builder.h"
#include "support/zstd_delta.h"
#include "update/apply/delta.h"
#include "update/apply/staging.h"
#include "update/apply/zip_extract.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace k9 {
namespace {

using test::LoopbackServer;

#ifdef _WIN32
using SocketHandle = SOCKET;
const SocketHandle NO_SOCKET = INVALID_SOCKET;
void close_socket(SocketHandle s) { closesocket(s); }
#else
using SocketHandle = int;
const SocketHandle NO_SOCKET = -1;
void close_socket(SocketHandle s) { ::close(s); }
#endif

const std::string BULLET = " \xE2\x80\xA2 ";

TEST(HumanSize, WritesOneDecimalInTheLargestUnitBelow1024) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1023.96, "1024.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5.5 * 1024 * 1024 * 1024, "5.5 GB"},
        {1024.0 * 1024 * 1024 * 1024, "1.0 TB"},
        {2.0 * 1024 * 1024 * 1024 * 1024 * 1024, "2048.0 TB"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(human_size(value), text) << value;
}

TEST(FormatEta, MinutesOrHoursOrDashes) {
    const std::pair<std::optional<double>, const char*> cases[] = {
        {std::nullopt, "ETA --:--"},
        {0.0, "ETA --:--"},
        {-3.0, "ETA --:--"},
        {86400.5, "ETA --:--"},
        {0.5, "ETA 0:00"},
        {42.9, "ETA 0:42"},
        {61, "ETA 1:01"},
        {3599.9, "ETA 59:59"},
        {3600, "ETA 1:00:00"},
        {3661, "ETA 1:01:01"},
        {86400, "ETA 24:00:00"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_eta(value), text) << value.value_or(-1);
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A ZIP archive (deflate) with these files, as the server sends it.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
    test::TempFolder folder;
    std::vector<test::ZipMember> members;
    for (const auto& [name, data] : files) members.push_back({name, data, test::ZipMember::Kind::file});
    test::write_zip(folder / "a.zip", members, {"zip:compression=deflate"});
    return test::read_file(folder / "a.zip");
}

std::string pattern_bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 777 + static_cast<std::size_t>(seed)) & 0xFF);
    return s;
}

using test::read_file;
using test::write_file;

// What the loopback server answers for one path.
struct Route {
    int status = 200;
    std::string body;
    bool with_length = true;               // false: chunked transfer coding
    std::size_t piece = 0;                 // send in pieces of this size (0: all at once)
    int delay_ms = 0;                      // pause after each piece
    std::size_t cut_at = std::string::npos;  // drop the connection once this much was sent
    std::function<void(std::size_t sent)> after_piece = nullptr;
    bool cut_once = false;       // cut_at holds for the first request of the path only
    std::string etag = "";       // sent when not empty
    bool ignore_ranges = false;  // answer a range request with the whole body
    bool wrong_range = false;    // answer a range request with a 206 for bytes 0-
    bool endless = false;        // chunked, pieces of `body` without end
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = folder.path();
        server.server().set_keep_alive_timeout(1);
        server.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server.start();
        context.local.game_root = root;
        context.settings.pack_url = server.base() + "/Kelmora9";
        reporter.running = &running;
        reporter.transfer_sampled = [this](std::int64_t received, std::int64_t expected, const std::string& label) {
            reports.push_back({false, received, expected, label});
        };
        reporter.job_done = [this](const std::string& label) { reports.push_back({true, 0, 0, label}); };
    }
    void TearDown() override {
        if (tls_server) tls_server->stop();
        server.stop();
    }

    // The same routes over HTTPS (HTTP/1.1 there), where the pass opens its connections at
    // once instead of waiting for the first answer.
    void use_tls() {
        const test::TestPki pki = test::make_test_pki(pki_folder.path());
        tls_server = std::make_unique<LoopbackServer>(pki.server_cert, pki.server_key);
        tls_server->server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        tls_server->start();
        HttpOptions options;
        options.ca_file = pki.ca_cert;
        tls_session = std::make_unique<HttpSession>(options);
        context.http = tls_session.get();
        context.settings.pack_url = tls_server->base() + "/Kelmora9";
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        Route route;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.push_back(req.path);
            range_asked.push_back(req.get_header_value("Range"));
            auto it = routes.find(req.path);
            if (it == routes.end()) {
                res.status = 404;
                res.set_content("no such file", "application/octet-stream");
                return;
            }
            route = it->second;
            if (route.cut_once && ++hits[req.path] > 1) route.cut_at = std::string::npos;
        }
        if (route.ignore_ranges || route.wrong_range) const_cast<httplib::Request&>(req).ranges.clear();
        if (route.wrong_range && req.has_header("Range")) {
            res.status = 206;
            res.set_header("Content-Range", "bytes 0-" + std::to_string(route.body.size() - 1) + "/" +
                                                std::to_string(route.body.size()));
            if (!route.etag.empty()) res.set_header("ETag", route.etag);
            res.set_content(route.body, "application/octet-stream");
            return;
        }
        if (!route.etag.empty()) res.set_header("ETag", route.etag);
        if (route.endless) {
            auto piece = std::make_shared<std::string>(route.body);
            res.set_chunked_content_provider("application/octet-stream",
                                             [piece, route](std::size_t sent, httplib::DataSink& sink) {
                                                 if (!sink.write(piece->data(), piece->size())) return false;
                                                 if (route.after_piece) route.after_piece(sent + piece->size());
                                                 return true;
                                             });
            return;
        }
        if (route.status != 200) {
            res.status = route.status;
            res.set_content(route.body, "application/octet-stream");
            return;
        }
        auto body = std::make_shared<std::string>(route.body);
        auto provide = [body, route](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= route.cut_at) return false;
            if (offset >= body->size()) {
                if (!route.with_length) sink.done();
                return true;
            }
            std::size_t n = route.piece == 0 ? body->size() - offset : std::min(route.piece, body->size() - offset);
            if (!sink.write(body->data() + offset, n)) return false;
            if (route.after_piece) route.after_piece(offset + n);
            if (route.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
            return true;
        };
        if (route.with_length)
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        else
            res.set_chunked_content_provider("application/octet-stream", provide);
    }

    void add(const std::string& path, Route route) {
        std::lock_guard<std::mutex> lock(mutex);
        routes[path] = std::move(route);
    }

    // Runs one job and returns its result; its log lines land in `log`.
    bool run(const Job& job) {
        test::CaptureStdout captured;
        const bool ok = download_and_apply(job, context, reporter);
        log = captured.text();
        return ok;
    }

    // Runs the jobs as one pass does and returns their results; the log lines land in `log`.
    std::vector<bool> run_pass(const std::vector<Job>& jobs, std::int64_t disk_budget = DOWNLOAD_DISK_BUDGET) {
        test::CaptureStdout captured;
        std::vector<bool> results;
        {
            JobPipeline pipeline(jobs, context, running, MAX_TRANSFERS_IN_FLIGHT, disk_budget);
            for (std::size_t i = 0; i < jobs.size(); ++i) results.push_back(pipeline.apply(i, reporter));
        }
        log = captured.text();
        return results;
    }

    std::size_t requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requested.size();
    }

    // The text a client gives for a failing URL, as the log lines carry it.
    static std::string failure_text(const std::string& url) {
        try {
            HttpClient().get(url, 10);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    std::string url(const std::string& path) const { return server.base() + path; }

    test::TempFolder folder;
    fs::path root;
    LoopbackServer server;
    test::TempFolder pki_folder;
    std::unique_ptr<LoopbackServer> tls_server;
    std::unique_ptr<HttpSession> tls_session;
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<std::string> requested;
    std::vector<std::string> range_asked;  // the Range header of each request ("" none)
    std::map<std::string, int> hits;
    Context context;
    std::atomic<bool> running{true};
    // What the job told the worker: speed samples, then its end.
    struct Report {
        bool done;
        std::int64_t received;
        std::int64_t expected;
        std::string label;
    };
    // True when the last report says the job's file is in place.
    bool ended_done(const std::string& rel) const {
        return !reports.empty() && reports.back().done && reports.back().label == rel + BULLET + "done";
    }

    JobReporter reporter;
    std::vector<Report> reports;
    std::string log;
};

TEST_F(DownloadTest, PackedFormIsUnpackedOrPlaced) {
    const std::string content = pattern_bytes(700000, 1);
    const std::string extra = "a second member\n";
    add("/Kelmora9/data/pack1.bin.lz", {.body = make_zip({{"data/pack1.bin", content}, {"docs/extra.txt", extra}})});
    add("/Kelmora9/bin/tool.bin", {.body = content});
    context.settings.pack_url = server.base() + "/Kelmora9//";

    // A ZIP archive (leading "/" of remote_rel and trailing "/" of the base give one "/").
    // Its second member is written because the list names it with its digest.
    auto listed = std::make_shared<ListedFiles>();
    listed->by_place["docs/extra.txt"] = {sha256_hex(extra), static_cast<std::int64_t>(extra.size())};
    context.listed_files = listed;
    Job zip_job{"pack1", "data/pack1.bin", "/data/pack1.bin.lz", "zip", sha256_hex(content), 700000};
    EXPECT_TRUE(run(zip_job));
    EXPECT_EQ(log, "");
    EXPECT_EQ(read_file(root / "data/pack1.bin"), content);
    EXPECT_EQ(read_file(root / "docs/extra.txt"), extra);
    EXPECT_FALSE(fs::exists(root / "_tmp_dl/pack1.bin.lz"));
    EXPECT_TRUE(ended_done("data/pack1.bin"));

    // Any other packed form is moved into place as it is.
    Job plain_job{"tool", "bin/tool.exe", "bin/tool.bin", "", sha256_hex(content), 0};
    EXPECT_TRUE(run(plain_job));
    EXPECT_EQ(log, "");
    EXPECT_EQ(read_file(root / "bin/tool.exe"), content);
    EXPECT_FALSE(fs::exists(root / "_tmp_dl/tool.bin"));

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(requested, (std::vector<std::string>{"/Kelmora9/data/pack1.bin.lz", "/Kelmora9/bin/tool.bin"}));
}

TEST_F(DownloadTest, MissingPackedFormFallsBackToRawFile) {
    const std::string content = "raw file content";
    add("/Kelmora9/data/raw.dat", {.body = content});
    Job job{"raw", "data/raw.dat", "data/raw.dat.lz", "zip", sha256_hex(content), 0};
    EXPECT_TRUE(run(job));
    const std::string url_raw = url("/Kelmora9/data/raw.dat");
    EXPECT_EQ(log, "[fallback] paket indirilemedi (" + failure_text(url("/Kelmora9/data/raw.dat.lz")) +
                       "); ham dosya deneniyor: " + url_raw + "\n");
    EXPECT_EQ(read_file(root / "data/raw.dat"), content);
    EXPECT_TRUE(ended_done("data/raw.dat"));
}

TEST_F(DownloadTest, BothFormsMissingLogsBothUrls) {
    add("/Kelmora9/data/gone.dat", {.status = 503, .body = "busy"});
    Job job{"gone", "data/gone.dat", "data/gone.dat.lz", "zip", "", 0};
    EXPECT_FALSE(run(job));
    const std::string url_lz = url("/Kelmora9/data/gone.dat.lz");
    const std::string url_raw = url("/Kelmora9/data/gone.dat");
    EXPECT_EQ(log, "[fallback] paket indirilemedi (" + failure_text(url_lz) + "); ham dosya deneniyor: " + url_raw +
                       "\n[error] indirilemedi: " + url_lz + "  ve  " + url_raw + "  -> " + failure_text(url_raw) +
                       "\n");
    EXPECT_NE(log.find("HTTP 503"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "data/gone.dat"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadTest, VerificationAfterApply) {
    const std::string content = pattern_bytes(5000, 2);
    add("/Kelmora9/a.bin.lz", {.body = make_zip({{"a.bin", content}})});
    add("/Kelmora9/b.bin.lz", {.body = make_zip({{"other.bin", content}})});
    add("/Kelmora9/c.bin", {.body = content});  // raw form only
    add("/Kelmora9/d.dat", {.body = content});  // packed form placed as it is
    const struct {
        const char* rel;
        const char* remote;
        std::string hash;
        bool ok;
    } cases[] = {
        {"a.bin", "a.bin.lz", sha256_hex(content), true},
        {"a.bin", "a.bin.lz", sha256_hex("something else"), false},
        {"a.bin", "a.bin.lz", "", true},
        {"b.bin", "b.bin.lz", sha256_hex(content), false},  // the archive lacks the member
        {"b.bin", "b.bin.lz", "", true},
        {"c.bin", "c.bin.lz", sha256_hex(content), true},
        {"c.bin", "c.bin.lz", sha256_hex(content).substr(1) + "0", false},
        {"d.bin", "d.dat", sha256_hex(content), true},
        {"d.bin", "d.dat", std::string(64, '0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rel) + " " + c.hash);
        write_file(root / c.rel, "old bytes");
        reports.clear();
        Job job{"j", c.rel, c.remote, "", c.hash, 0};
        EXPECT_EQ(run(job), c.ok);
        const std::string warn = std::string("[warn] hash mismatch after apply: ") + c.rel + "\n";
        // A wrong packed body hands over to the raw route, which this server lacks for a and b.
        EXPECT_EQ(log.find(warn) != std::string::npos, !c.ok) << log;
        EXPECT_EQ(log.find("[warn]") != std::string::npos, !c.ok) << log;
        EXPECT_EQ(ended_done(c.rel), c.ok);
        // A file reaches its place only when its digest matches; otherwise the old one stays.
        // b's archive does not carry it at all.
        const bool replaced = c.ok && c.rel != std::string("b.bin");
        EXPECT_EQ(read_file(root / c.rel), replaced ? content : "old bytes");
    }
}

TEST_F(DownloadTest, StopDuringTransferAppliesNothing) {
    write_file(root / "data/big.bin", "old content");
    const std::string content = pattern_bytes(2 * 1024 * 1024, 3);
    add("/Kelmora9/data/big.bin", {.body = content,
                                   .piece = 65536,
                                   .delay_ms = 5,
                                   .after_piece = [this](std::size_t sent) {
                                       if (sent >= 400000) running = false;
                                   }});
    Job job{"big", "data/big.bin", "data/big.bin", "", sha256_hex(content), 0};
    EXPECT_FALSE(run(job));
    EXPECT_EQ(log, "");
    EXPECT_EQ(read_file(root / "data/big.bin"), "old content");
    for (const Report& r : reports) EXPECT_FALSE(r.done) << r.label;
}

TEST_F(DownloadTest, SamplesReportBytesAndLabels) {
    const std::string content = pattern_bytes(2000000, 4);
    const struct {
        const char* name;
        bool with_length;
        std::int64_t job_size;
        std::int64_t expected;  // what the samples give as the bytes expected
    } cases[] = {
        {"length.bin", true, 0, 2000000},       // the answer's length
        {"sized.bin", false, 4000000, 4000000},  // no length: the job's listed size
        {"unsized.bin", false, 0, 0},           // neither: nothing expected, no time left
    };
    const std::regex label(R"((\S+) • \d+\.\d (B|KB|MB|GB|TB)/s • ETA (--:--|\d+:\d\d|\d+:\d\d:\d\d))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(std::string("/Kelmora9/") + c.name,
            {.body = content, .with_length = c.with_length, .piece = 131072, .delay_ms = 60});
        reports.clear();
        Job job{"p", c.name, c.name, "", "", c.job_size};
        ASSERT_TRUE(run(job));
        EXPECT_EQ(read_file(root / c.name), content);

        // Samples, then the final report.
        ASSERT_GE(reports.size(), 2u);
        EXPECT_TRUE(ended_done(c.name));
        std::int64_t last = 0;
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            const Report& r = reports[i];
            EXPECT_FALSE(r.done);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(r.label, m, label)) << r.label;
            EXPECT_EQ(m[1].str(), c.name);
            EXPECT_EQ(r.expected, c.expected);
            EXPECT_GE(r.received, last);
            EXPECT_LE(r.received, static_cast<std::int64_t>(content.size()));
            if (c.expected == 0) {
                EXPECT_EQ(m[3].str(), "--:--");
            }
            last = r.received;
        }
        EXPECT_GT(last, 0);
    }
}

TEST_F(DownloadTest, FailedRawTransferLeavesTargetIntact) {
    write_file(root / "data/keep.bin", "the good old file");
    const std::string content = pattern_bytes(1000000, 5);
    add("/Kelmora9/data/keep.bin", {.body = content, .piece = 100000, .cut_at = 500000});
    Job job{"keep", "data/keep.bin", "data/keep.bin.lz", "zip", sha256_hex(content), 0};
    EXPECT_FALSE(run(job));
    EXPECT_NE(log.find("[error] indirilemedi: "), std::string::npos) << log;
    EXPECT_EQ(read_file(root / "data/keep.bin"), "the good old file");
}

#ifndef _WIN32  // a second file system at /dev/shm
TEST_F(DownloadTest, MovesAcrossFileSystems) {
    // The temporary folder on another file system: the move becomes copy, then rename.
    const fs::path elsewhere = fs::path("/dev/shm") / ("k9_dl_" + std::to_string(::getpid()));
    struct stat a{}, b{};
    if (::stat("/dev/shm", &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, root / "_tmp_dl");
    write_file(root / "data/moved.bin", "old");
    const std::string content = pattern_bytes(300000, 6);
    add("/Kelmora9/data/moved.bin", {.body = content});
    Job job{"moved", "data/moved.bin", "data/moved.bin.lz", "zip", sha256_hex(content), 0};
    const bool ok = run(job);
    fs::remove_all(elsewhere);
    EXPECT_TRUE(ok) << log;
    EXPECT_EQ(read_file(root / "data/moved.bin"), content);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "data")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"moved.bin"});
}
#endif

TEST_F(DownloadTest, TemporaryFolderThatCannotBeMadeEndsThePass) {
    write_file(root / "_tmp_dl", "a file where the folder belongs");
    Job job{"x", "x.bin", "x.bin.lz", "zip", "", 0};
    EXPECT_THROW(run(job), std::exception);
}

TEST_F(DownloadTest, PathOutsideGameFolderOrInTheDownloadFolderIsNeverWritten) {
    add("/escape.bin", {.body = "x"});
    add("/Kelmora9/_tmp_dl/in-flight.bin", {.body = "x"});
    const struct {
        Job job;
        const char* says;
        fs::path never;
    } cases[] = {
        {{"x", "../escape.bin", "../escape.bin.bin", "", "", 0}, "outside the game folder", root.parent_path() / "escape.bin"},
        {{"t", "_tmp_dl/in-flight.bin", "_tmp_dl/in-flight.bin", "", "", 0}, "into the download folder",
         root / "_tmp_dl/in-flight.bin"},
        {{"u", "a/../_TMP_DL/in-flight.bin", "_tmp_dl/in-flight.bin", "", "", 0}, "into the download folder",
         root / "_TMP_DL/in-flight.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job.local_rel);
        EXPECT_FALSE(run(c.job));
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(c.never));
    }
}

// Files a job may leave only while a pass runs: downloads in the temporary folder and
// staging files beside their targets.
// The size of the largest file directly in `folder` (0 when there is none).
std::uintmax_t largest_file_in(const fs::path& folder) {
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        const std::uintmax_t size = it->file_size(size_ec);
        if (!size_ec) largest = std::max(largest, size);
    }
    return largest;
}

// Every entry below `dir`, links listed and not entered, with a regular file's content.
std::map<std::string, std::string> entries_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        out[rel] = e.is_symlink() ? "link" : e.is_directory() ? "folder" : read_file(e.path());
    }
    return out;
}

std::vector<std::string> temporary_files(const fs::path& root);

// A download folder that is a link (to a folder outside the game folder, holding names that
// look like an ended pass's) is never entered: every step that touches it (the tidy after a
// killed pass, the pass, the clean-up at its end) leaves the outside folder as it was, and the
// link itself goes, with a log line.
TEST_F(DownloadTest, DownloadFolderThatIsALinkIsNeverEntered) {
    K9_SKIP_WITHOUT_SYMLINKS();
    test::TempFolder outside_folder;
    const fs::path outside = outside_folder.path();
    write_file(outside / "0123456789abcdef-1111111111111111-a.bin", std::string(2'000'000, 'x'));
    write_file(outside / "0123456789abcdef-1111111111111111-a.bin.k9resume", "http://elsewhere/a.bin\n\"e\"\n");
    write_file(outside / "0123456789abcdef.pass", "");
    write_file(outside / "precious.txt", "the player's own file");
    write_file(outside / "sub/more.txt", "more");
    const auto before = entries_below(outside);
    const std::string content = pattern_bytes(3000, 4);
    add("/Kelmora9/data/a.bin", {.body = content});
    const Job job{"a", "data/a.bin", "data/a.bin.missing", "", sha256_hex(content), 3000};
    const fs::path tmp = root / "_tmp_dl";
    const std::function<void()> steps[] = {
        [&] { tidy_after_killed_pass(root); },
        [&] { EXPECT_TRUE(run(job)) << log; },
        [&] { remove_temp_download_dir(root); },
    };
    for (const auto& step : steps) {
        fs::remove_all(tmp);
        fs::create_directory_symlink(outside, tmp);
        test::CaptureStdout captured;
        step();
        const std::string said = captured.text() + log;
        log.clear();
        EXPECT_EQ(entries_below(outside), before);
        EXPECT_FALSE(fs::is_symlink(tmp));
        EXPECT_NE(said.find(tmp.string() + " is a link"), std::string::npos) << said;
    }
    EXPECT_EQ(read_file(root / "data/a.bin"), content);
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

std::vector<std::string> temporary_files(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_regular_file() && (rel.rfind("_tmp_dl/", 0) == 0 || is_staging_name(e.path().filename())))
            found.push_back(rel);
    }
    return found;
}

TEST_F(DownloadTest, BodiesPastTheirBoundFailAndTheOldFileStays) {
    const std::string content = pattern_bytes(200000, 7);
    // Inflates to 50 MB while the list says the file has 200,000 bytes.
    add("/Kelmora9/bomb.bin.lz", {.body = make_zip({{"bomb.bin", std::string(50 * 1000 * 1000, '\0')}})});
    add("/Kelmora9/bomb.bin", {.body = content});
    // The largest file seen under the game folder while the server sends (its own thread).
    std::atomic<std::int64_t> largest{0};
    auto watch = [this, &largest](std::size_t) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
            if (!e.is_regular_file(ec)) continue;
            const auto size = static_cast<std::int64_t>(e.file_size(ec));
            std::int64_t seen = largest.load();
            while (size > seen && !largest.compare_exchange_weak(seen, size)) {
            }
        }
    };
    add("/Kelmora9/endless.bin", {.body = pattern_bytes(65536, 8), .after_piece = watch, .endless = true});
    add("/Kelmora9/endless2.bin.lz", {.body = pattern_bytes(65536, 9), .endless = true});
    add("/Kelmora9/endless2.bin", {.body = content});
    add("/Kelmora9/endless3.bin", {.body = pattern_bytes(65536, 10), .after_piece = watch, .endless = true});
    const struct {
        const char* rel;
        bool ok;
        const char* logged;  // part of the log
        std::int64_t listed = 200000;
    } cases[] = {
        // The archive's own member passes the listed size: the raw form follows.
        {"bomb.bin", true, "[fallback] paket indirilemedi ("},
        // A raw body without end stops once it passes the listed size.
        {"endless.bin", false, "the body is larger than the 200000 bytes it may have"},
        // A packed body without end fails too (at its bound), and the raw form follows.
        {"endless2.bin", true, "/Kelmora9/endless2.bin.lz: the body is larger than"},
        // Listed large enough to be written on the helper thread: the same bound holds there.
        {"endless3.bin", false, "the body is larger than the 5000000 bytes it may have", 5000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        write_file(root / c.rel, "old bytes");
        largest = 0;
        Job job{"j", c.rel, std::string(c.rel) + ".lz", "zip", sha256_hex(content), c.listed};
        EXPECT_EQ(run(job), c.ok);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_TRUE(read_file(root / c.rel) == (c.ok ? content : "old bytes"));
        EXPECT_LE(largest.load(), c.listed) << "a file larger than the listed size was written";
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    }
}

// The delta route: tried first when the job has a delta from the player's file; whatever
// is wrong with it, the packed form follows and nothing wrong is placed.
TEST_F(DownloadTest, DeltaRouteFirstAndEveryFaultHandsOverToThePackedForm) {
    const std::string old_bytes = pattern_bytes(600000, 3);
    std::string new_bytes = old_bytes;
    new_bytes.replace(1000, 4096, pattern_bytes(4096, 77));
    new_bytes.insert(300000, "inserted text");
    const std::string good = test::make_delta(old_bytes, new_bytes);
    std::string other = new_bytes;
    other[5000] = static_cast<char>(other[5000] ^ 1);
    const std::string wrong = test::make_delta(old_bytes, other);
    const std::string segmented = test::make_segmented_delta(old_bytes, new_bytes, {100000, 50000});
    const auto good_size = static_cast<std::int64_t>(good.size());
    const std::string packed = make_zip({{"x", new_bytes}});
    const struct {
        const char* label;
        const char* served;     // the delta's body; nullptr: not on the server
        std::int64_t listed;    // the delta's listed size
        bool huge_local;        // the player's file is past the window (a sparse file)
        const char* why;        // part of the fallback line; nullptr: no fallback
    } cases[] = {
        {"applied", "good", good_size, false, nullptr},
        {"applied in segments", "segmented", static_cast<std::int64_t>(segmented.size()), false, nullptr},
        {"in segments, cut short", "segmented cut", static_cast<std::int64_t>(segmented.size()), false,
         "ends early"},
        {"wrong result", "wrong", static_cast<std::int64_t>(wrong.size()), false, "does not have the listed digest"},
        {"truncated", "truncated", good_size - 10, false, "ends early"},
        {"larger than listed", "good", good_size - 10, false, "larger than the"},
        {"missing", nullptr, good_size, false, "HTTP 404"},
        {"local file past the window", "good", good_size, true, "larger than a delta can reach"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string rel = "data/archive" + std::to_string(++n) + ".epk";
        const std::string delta_path = rel + ".delta";
        if (c.served != nullptr) {
            const std::string what = c.served;
            add("/Kelmora9/" + delta_path,
                {.body = what == "good"            ? good
                         : what == "wrong"         ? wrong
                         : what == "segmented"     ? segmented
                         : what == "segmented cut" ? segmented.substr(0, segmented.size() - 10)
                                                   : good.substr(0, good.size() - 10)});
        }
        add("/Kelmora9/" + rel + ".lz", {.body = make_zip({{rel, new_bytes}})});
        write_file(root / rel, old_bytes);
        if (c.huge_local) fs::resize_file(root / rel, static_cast<std::uintmax_t>(DELTA_WINDOW_MAX) + 1);
        Job job{"j", rel, rel + ".lz", "zip", sha256_hex(new_bytes), static_cast<std::int64_t>(new_bytes.size())};
        job.chain = {Job::Delta{delta_path, c.listed, sha256_hex(new_bytes)}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.clear();
        }
        EXPECT_TRUE(run(job));
        EXPECT_TRUE(read_file(root / rel) == new_bytes);
        EXPECT_TRUE(ended_done(rel));
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
        std::lock_guard<std::mutex> lock(mutex);
        if (c.why == nullptr) {
            EXPECT_EQ(log, "");
            EXPECT_EQ(requested, std::vector<std::string>{"/Kelmora9/" + delta_path});
        } else {
            EXPECT_EQ(log.rfind("[fallback] delta unusable (", 0), 0u) << log;
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
            EXPECT_NE(log.find("); trying the packed file: " + url("/Kelmora9/" + rel + ".lz") + "\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_EQ(requested.back(), "/Kelmora9/" + rel + ".lz");
        }
    }
}

// A delta's transfer reads like any other (file, speed, time left): no route jargon.
TEST_F(DownloadTest, ADeltaTransferIsLabelledLikeAnyOther) {
    const std::string old_bytes = pattern_bytes(600000, 5);
    std::string new_bytes = old_bytes;
    new_bytes.replace(2000, 8192, pattern_bytes(8192, 91));
    const std::string delta = test::make_delta(old_bytes, new_bytes);
    const std::string rel = "data/slow.epk";
    // About a second and a half in pieces, so the transfer is sampled.
    add("/Kelmora9/" + rel + ".delta", {.body = delta, .piece = std::max<std::size_t>(1, delta.size() / 8), .delay_ms = 200});
    write_file(root / rel, old_bytes);
    Job job{"j", rel, rel + ".lz", "zip", sha256_hex(new_bytes), static_cast<std::int64_t>(new_bytes.size())};
    job.chain = {Job::Delta{rel + ".delta", static_cast<std::int64_t>(delta.size()), sha256_hex(new_bytes)}};
    ASSERT_TRUE(run(job)) << log;
    EXPECT_TRUE(read_file(root / rel) == new_bytes);
    std::size_t sampled = 0;
    for (const Report& r : reports) {
        if (r.done) continue;
        ++sampled;
        EXPECT_EQ(r.label.find("delta"), std::string::npos) << r.label;
        EXPECT_EQ(r.label.rfind(rel + BULLET, 0), 0u) << r.label;
    }
    EXPECT_GT(sampled, 0u) << "the transfer was never sampled";
}

// A body whose result has the wrong digest (a stale cached copy, a half-uploaded archive)
// hands over like a failed fetch: packed, then the versioned raw copy, then the plain path;
// only the last route's failure ends the job, and a wrong file never reaches its place.
TEST_F(DownloadTest, WrongBodiesHandOverRouteByRoute) {
    const std::string good = pattern_bytes(70000, 31), stale = pattern_bytes(70000, 32);
    const struct {
        const char* label;
        const char* packed;     // "good", "stale" or nullptr (not on the server)
        const char* versioned;  // the same for the versioned raw copy; "unlisted": no rpath
        const char* plain;
        bool ok;
        std::vector<std::string> fetched;  // routes asked, in order: p(acked), v(ersioned), r(aw)
        std::vector<std::string> lines;    // parts of the log, in order
    } cases[] = {
        {"packed right", "good", "good", "good", true, {"p"}, {}},
        {"packed stale, versioned copy right", "stale", "good", "stale", true, {"p", "v"},
         {"[warn] hash mismatch after apply: ", "[fallback] paket indirilemedi (hash mismatch after apply); ham dosya deneniyor: "}},
        {"packed and versioned stale, plain right", "stale", "stale", "good", true, {"p", "v", "r"},
         {"[warn] hash mismatch after apply: ", "[fallback] paket indirilemedi (hash mismatch after apply)",
          "[warn] hash mismatch after apply: ",
          "[fallback] versioned raw file unusable (hash mismatch after apply); trying the plain path: "}},
        {"packed missing, versioned missing, plain right", nullptr, nullptr, "good", true, {"p", "v", "r"},
         {"[fallback] paket indirilemedi (", "HTTP 404", "[fallback] versioned raw file unusable ("}},
        {"a list without rpath: packed stale, plain right", "stale", "unlisted", "good", true, {"p", "r"},
         {"[warn] hash mismatch after apply: ", "[fallback] paket indirilemedi (hash mismatch after apply)"}},
        {"every route stale", "stale", "stale", "stale", false, {"p", "v", "r"},
         {"[warn] hash mismatch after apply: ", "[warn] hash mismatch after apply: ", "[warn] hash mismatch after apply: "}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string rel = "data/file" + std::to_string(++n) + ".pak";
        const std::string cpath = "_v/" + std::to_string(n) + "/" + rel + ".lz", rpath = "_v/" + std::to_string(n) + "/" + rel;
        const auto body = [&](const char* which) { return std::string(which) == "good" ? good : stale; };
        if (c.packed != nullptr) add("/Kelmora9/" + cpath, {.body = make_zip({{rel, body(c.packed)}})});
        const bool listed = c.versioned == nullptr || std::string(c.versioned) != "unlisted";
        if (c.versioned != nullptr && listed) add("/Kelmora9/" + rpath, {.body = body(c.versioned)});
        add("/Kelmora9/" + rel, {.body = body(c.plain)});
        write_file(root / rel, "old bytes");
        Job job{"j", rel, cpath, "zip", sha256_hex(good), static_cast<std::int64_t>(good.size())};
        if (listed) job.raw_rel = rpath;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.clear();
        }
        EXPECT_EQ(run(job), c.ok) << log;
        EXPECT_EQ(read_file(root / rel), c.ok ? good : "old bytes");
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
        std::vector<std::string> fetched;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::string& path : requested)
                fetched.push_back(path == "/Kelmora9/" + cpath ? "p" : path == "/Kelmora9/" + rpath ? "v" : path == "/Kelmora9/" + rel ? "r" : path);
        }
        EXPECT_EQ(fetched, c.fetched);
        std::size_t at = 0;
        for (const std::string& part : c.lines) {
            const std::size_t found = log.find(part, at);
            ASSERT_NE(found, std::string::npos) << "\"" << part << "\" in order in:\n" << log;
            at = found + part.size();
        }
        if (c.lines.empty()) {
            EXPECT_EQ(log, "");
        }
    }
}

#ifndef _WIN32  // Windows files have no permissions of this kind
// A file replaced through any route keeps its mode (the game program stays executable after
// a delta); a new file is executable when it is the game program or the worker, whatever
// mode its archive stored, and otherwise not.
TEST_F(DownloadTest, PlacedFilesKeepTheirModeAndTheProgramsAreExecutable) {
    context.settings.exe_name = "Kelmora9DX11.bin";
    context.settings.updater_patch = "worker.exe";
    const std::string old_bytes = pattern_bytes(200000, 5);
    std::string new_bytes = old_bytes;
    new_bytes.replace(5000, 300, pattern_bytes(300, 9));
    const std::string delta_body = test::make_delta(old_bytes, new_bytes);
    enum class Via { delta, packed, raw };
    const struct {
        const char* rel;
        Via via;
        std::optional<fs::perms> old_mode;  // the player's file, when there is one
        fs::perms exec_after;               // the execute bits afterwards
        std::optional<fs::perms> mode_after;  // the whole mode afterwards, when known
    } cases[] = {
        {"Kelmora9DX11.bin", Via::delta, fs::perms(0755), fs::perms(0111), fs::perms(0755)},
        {"bin/tool.sh", Via::packed, fs::perms(0750), fs::perms(0110), fs::perms(0750)},
        {"data/notes.txt", Via::raw, fs::perms(0640), fs::perms::none, fs::perms(0640)},
        {"data/private.dat", Via::delta, fs::perms(0600), fs::perms::none, fs::perms(0600)},
        {"Kelmora9DX11.bin", Via::raw, std::nullopt, fs::perms(0111), std::nullopt},
        {"worker.exe", Via::packed, std::nullopt, fs::perms(0111), std::nullopt},
        {"data/new.txt", Via::raw, std::nullopt, fs::perms::none, std::nullopt},
        {"data/new2.txt", Via::packed, std::nullopt, fs::perms::none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        test::TempFolder game;
        context.local.game_root = game.path();
        const fs::path file = game.path() / c.rel;
        if (c.old_mode) {
            write_file(file, old_bytes);
            fs::permissions(file, *c.old_mode);
        }
        const std::string served = c.rel + std::string(c.via == Via::raw ? "" : c.via == Via::packed ? ".lz" : ".delta");
        add("/Kelmora9/" + served, {.body = c.via == Via::delta ? delta_body : c.via == Via::packed
                                                                            ? make_zip({{c.rel, new_bytes}})
                                                                            : new_bytes});
        Job job{"j", c.rel, c.via == Via::packed ? served : std::string(c.rel) + ".missing", "zip",
                sha256_hex(new_bytes), static_cast<std::int64_t>(new_bytes.size())};
        if (c.via == Via::delta) job.chain = {Job::Delta{served, static_cast<std::int64_t>(delta_body.size()), sha256_hex(new_bytes)}};
        ASSERT_TRUE(run(job)) << log;
        ASSERT_TRUE(read_file(file) == new_bytes);
        // As numbers, so a failure shows the modes in octal.
        const auto mode = static_cast<int>(fs::status(file).permissions());
        EXPECT_EQ(mode & 0111, static_cast<int>(c.exec_after)) << std::oct << mode;
        if (c.mode_after) {
            EXPECT_EQ(mode & 0777, static_cast<int>(*c.mode_after)) << std::oct << mode;
        }
    }
}
#endif

// Every route fails: one line per hand-over, then the error line names the packed and raw
// forms; the player's file stays as it was.
TEST_F(DownloadTest, AllThreeRoutesFailing) {
    write_file(root / "data/a.epk", "old bytes");
    Job job{"j", "data/a.epk", "data/a.epk.lz", "zip", sha256_hex("new bytes"), 9};
    job.chain = {Job::Delta{"data/a.epk.delta", 100, sha256_hex("new bytes")}};
    EXPECT_FALSE(run(job));
    const std::string url_d = url("/Kelmora9/data/a.epk.delta"), url_lz = url("/Kelmora9/data/a.epk.lz"),
                      url_raw = url("/Kelmora9/data/a.epk");
    EXPECT_EQ(log, "[fallback] delta unusable (" + failure_text(url_d) + "); trying the packed file: " + url_lz +
                       "\n[fallback] paket indirilemedi (" + failure_text(url_lz) + "); ham dosya deneniyor: " +
                       url_raw + "\n[error] indirilemedi: " + url_lz + "  ve  " + url_raw + "  -> " +
                       failure_text(url_raw) + "\n");
    EXPECT_EQ(read_file(root / "data/a.epk"), "old bytes");
}

// A chain of steps: each one fetched and applied in turn, the player's file only read until
// the last result replaces it. A broken step (missing, cut short, making another file) hands
// the job to the packed form; with no packed or raw form either, the old file stays as it was.
TEST_F(DownloadTest, ChainOfStepsAppliedInTurnAndABrokenStepHandsOverToThePackedForm) {
    std::vector<std::string> versions{pattern_bytes(700000, 21)};
    for (int v = 1; v <= 3; ++v) {
        std::string next = versions.back();
        next.replace(static_cast<std::size_t>(v) * 150000, 4096, pattern_bytes(4096, 30 + v));
        next.insert(static_cast<std::size_t>(v) * 9000, "inserted in version " + std::to_string(v));
        versions.push_back(next);
    }
    std::string other = versions[2];
    other[123456] = static_cast<char>(other[123456] ^ 1);
    const std::string good[] = {test::make_delta(versions[0], versions[1]), test::make_delta(versions[1], versions[2]),
                                test::make_delta(versions[2], versions[3])};
    const std::string wrong_middle = test::make_delta(versions[1], other);
    std::string other_last = versions[3];
    other_last[123456] = static_cast<char>(other_last[123456] ^ 1);
    const std::string wrong_last = test::make_delta(versions[2], other_last);
    const struct {
        const char* label;
        int broken;              // the step that is wrong (0: none)
        const char* served;      // what the server has for it: "wrong", "truncated", nullptr: nothing
        bool packed;             // the packed form is on the server
        const char* why;         // part of the fallback line; nullptr: no fallback
    } cases[] = {
        {"three steps", 0, "", true, nullptr},
        {"a middle step that makes another file", 2, "wrong", true, "step2: the step makes "},
        {"a middle step cut short", 2, "truncated", true, "ends early"},
        {"a middle step missing", 2, nullptr, true, "HTTP 404"},
        {"a last step that makes another file", 3, "wrong", true, "does not have the listed digest"},
        {"a broken chain and no other form", 2, "wrong", false, "step2: the step makes "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string rel = "data/chain" + std::to_string(++n) + ".epk";
        Job job{"j", rel, rel + ".lz", "zip", sha256_hex(versions[3]), static_cast<std::int64_t>(versions[3].size())};
        std::vector<std::string> step_urls;
        for (int k = 1; k <= 3; ++k) {
            const std::string path = rel + ".step" + std::to_string(k);
            std::string body = good[k - 1];
            if (k == c.broken) {
                const std::string served = c.served == nullptr ? "" : c.served;
                body = served == "wrong" ? (k == 3 ? wrong_last : wrong_middle) : body.substr(0, body.size() - 10);
            }
            if (k != c.broken || c.served != nullptr) add("/Kelmora9/" + path, {.body = body});
            job.chain.push_back(Job::Delta{path, static_cast<std::int64_t>(body.size()), sha256_hex(versions[k])});
            step_urls.push_back("/Kelmora9/" + path);
        }
        if (c.packed) add("/Kelmora9/" + rel + ".lz", {.body = make_zip({{rel, versions[3]}})});
        write_file(root / rel, versions[0]);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.clear();
        }
        EXPECT_EQ(run(job), c.packed);
        EXPECT_TRUE(read_file(root / rel) == (c.packed ? versions[3] : versions[0]));
        EXPECT_EQ(ended_done(rel), c.packed);
        // No intermediate result and no body stays behind.
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> asked = requested;
        std::sort(asked.begin(), asked.end());
        if (c.why == nullptr) {
            EXPECT_EQ(log, "");
            EXPECT_EQ(asked, step_urls);
        } else {
            EXPECT_EQ(log.rfind("[fallback] delta unusable (", 0), 0u) << log;
            EXPECT_NE(log.find(c.why), std::string::npos) << log;
            EXPECT_NE(log.find("); trying the packed file: " + url("/Kelmora9/" + rel + ".lz") + "\n"), std::string::npos)
                << log;
            EXPECT_NE(std::find(asked.begin(), asked.end(), "/Kelmora9/" + rel + ".lz"), asked.end());
        }
    }
}

// What the pipeline measured for the next pass's choice: every body byte received, with the
// time transfers were in flight, and every byte the steps of a chain made.
TEST_F(DownloadTest, PipelineMeasuresTheLineAndTheRewrites) {
    std::vector<std::string> versions{pattern_bytes(300000, 41)};
    for (int v = 1; v <= 2; ++v) {
        std::string next = versions.back();
        next.insert(static_cast<std::size_t>(v) * 70000, "version " + std::to_string(v));
        versions.push_back(next);
    }
    Job job{"j", "data/measured.epk", "data/measured.epk.lz", "zip", sha256_hex(versions[2]),
            static_cast<std::int64_t>(versions[2].size())};
    std::int64_t bodies = 0;
    for (int k = 1; k <= 2; ++k) {
        const std::string body = test::make_delta(versions[k - 1], versions[k]);
        const std::string path = "data/measured.epk.step" + std::to_string(k);
        add("/Kelmora9/" + path, {.body = body});
        job.chain.push_back(Job::Delta{path, static_cast<std::int64_t>(body.size()), sha256_hex(versions[k])});
        bodies += static_cast<std::int64_t>(body.size());
    }
    const std::string plain = pattern_bytes(200000, 42);
    add("/Kelmora9/data/plain.bin", {.body = plain});
    Job raw{"p", "data/plain.bin", "data/plain.bin", "", sha256_hex(plain), static_cast<std::int64_t>(plain.size())};
    write_file(root / job.local_rel, versions[0]);
    RateSample sample;
    {
        test::CaptureStdout captured;
        JobPipeline pipeline({job, raw}, context, running);
        EXPECT_TRUE(pipeline.apply(0, reporter));
        EXPECT_TRUE(pipeline.apply(1, reporter));
        pipeline.finish();
        sample = pipeline.rate_sample();
    }
    EXPECT_EQ(sample.received, bodies + static_cast<std::int64_t>(plain.size()));
    EXPECT_GT(sample.transfer_s, 0);
    EXPECT_EQ(sample.rewritten, static_cast<std::int64_t>(versions[1].size() + versions[2].size()));
    EXPECT_GT(sample.rewrite_s, 0);
}

TEST_F(DownloadTest, CutTransfersAreTriedAgainAndLargeOnesResumed) {
    const std::string small = pattern_bytes(600000, 10);
    const std::string large = pattern_bytes(3 * 1024 * 1024, 11);
    const std::string huge = pattern_bytes(6 * 1024 * 1024, 13);  // written on the helper thread
    const struct {
        const char* name;
        Route route;
        const std::string* content;
        bool ok;
        std::vector<bool> ranged;  // which requests asked for a range
    } cases[] = {
        // Held in memory: fetched again from the start.
        {"small.bin", {.body = small, .piece = 100000, .cut_at = 300000, .cut_once = true, .etag = "\"s1\""},
         &small, true, {false, false}},
        // Over 1 MiB with a validator: the rest is asked for.
        {"large.bin", {.body = large, .piece = 262144, .cut_at = 1572864, .cut_once = true, .etag = "\"l1\""},
         &large, true, {false, true}},
        {"huge.bin", {.body = huge, .piece = 262144, .cut_at = 5 * 1024 * 1024, .cut_once = true, .etag = "\"h1\""},
         &huge, true, {false, true}},
        // A server that ignores the range sends it all again; the digest still decides.
        {"ignored.bin",
         {.body = large, .piece = 262144, .cut_at = 1572864, .cut_once = true, .etag = "\"i1\"", .ignore_ranges = true},
         &large, true, {false, true}},
        // Without a validator nothing can be resumed.
        {"novalidator.bin", {.body = large, .piece = 262144, .cut_at = 1572864, .cut_once = true},
         &large, true, {false, false}},
        // Cut every time: three more tries, then the route has failed; the raw route (the
        // same path here) is tried as often.
        {"always.bin", {.body = small, .piece = 100000, .cut_at = 300000}, &small, false,
         std::vector<bool>(8, false)},
        // An answer of 4xx is final: one request per route.
        {"gone.bin", {.status = 410, .body = "gone"}, &small, false, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/Kelmora9/") + c.name;
        add(path, c.route);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.clear();
            range_asked.clear();
        }
        write_file(root / c.name, "old bytes");
        // The packed form is placed as it is (a plain file), so all requests go to one path.
        Job job{"j", c.name, c.name, "", sha256_hex(*c.content), 0};
        EXPECT_EQ(run(job), c.ok) << log;
        EXPECT_TRUE(read_file(root / c.name) == (c.ok ? *c.content : "old bytes"));
        std::vector<bool> ranged;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::size_t i = 0; i < requested.size(); ++i)
                if (requested[i] == path) ranged.push_back(!range_asked[i].empty());
            for (std::size_t i = 0; i < requested.size(); ++i) {
                if (requested[i] == path && !range_asked[i].empty()) {
                    EXPECT_EQ(range_asked[i].rfind("bytes=", 0), 0u) << range_asked[i];
                }
            }
        }
        EXPECT_EQ(ranged, c.ranged);
        // A failed route logs once, whatever the number of tries.
        EXPECT_EQ(log.find("[fallback]") == std::string::npos, c.ok) << log;
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, PartialDownloadOfAKilledPassIsResumed) {
    const std::string content = pattern_bytes(6 * 1024 * 1024, 12);
    const std::string path = "/Kelmora9/data/big.pak";
    // The stop comes once: pieces the server still sends after the cut must not stop the
    // second run as well.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    add(path, {.body = content,
               .piece = 262144,
               .delay_ms = 10,
               .after_piece = [this, stopped](std::size_t sent) {
                   if (sent >= 4 * 1024 * 1024 && !stopped->exchange(true)) running = false;
               },
               .etag = "\"b1\""});
    Job job{"big", "data/big.pak", "data/big.pak", "", sha256_hex(content), static_cast<std::int64_t>(content.size())};
    // Cut short, as a killed pass would leave it: the partial body stays behind.
    EXPECT_FALSE(run(job));
    std::vector<std::string> partial = temporary_files(root);
    ASSERT_FALSE(partial.empty());
    // What else a killed pass leaves: a download that cannot be resumed, a staging file.
    write_file(root / "_tmp_dl" / "other.bin", "not resumable");
    write_file(root / "data" / ".k9-0123456789abcdef.part", "half a member");

    tidy_after_killed_pass(root);
    std::vector<std::string> kept = temporary_files(root);
    EXPECT_EQ(kept, partial) << "only the resumable download and its note stay";

    running = true;
    add(path, {.body = content, .etag = "\"b1\""});
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested.clear();
        range_asked.clear();
    }
    EXPECT_TRUE(run(job)) << log;
    EXPECT_TRUE(read_file(root / "data/big.pak") == content);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(requested.size(), 1u);
        ASSERT_EQ(range_asked[0].rfind("bytes=", 0), 0u) << "the partial body was fetched again";
        EXPECT_GT(std::stoll(range_asked[0].substr(6)), 1024 * 1024);
    }
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// A server that falls silent is waited for once per route; a cut is tried again.
// A killed pass's partial body replaced by a link to a file outside the game folder: the
// next pass neither resumes through it nor writes the outside file; it fetches the body anew.
TEST_F(DownloadTest, PartialDownloadThatIsALinkIsNotResumedThroughIt) {
    K9_SKIP_WITHOUT_SYMLINKS();
    const std::string content = pattern_bytes(6 * 1024 * 1024, 13);
    const std::string path = "/Kelmora9/data/big.pak";
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    add(path, {.body = content,
               .piece = 262144,
               .delay_ms = 10,
               .after_piece = [this, stopped](std::size_t sent) {
                   if (sent >= 4 * 1024 * 1024 && !stopped->exchange(true)) running = false;
               },
               .etag = "\"b1\""});
    Job job{"big", "data/big.pak", "data/big.pak", "", sha256_hex(content), static_cast<std::int64_t>(content.size())};
    EXPECT_FALSE(run(job));
    fs::path body;
    for (const std::string& rel : temporary_files(root))
        if (rel.find(".k9resume") == std::string::npos) body = root / rel;
    ASSERT_FALSE(body.empty());
    test::TempFolder outside_folder;
    const fs::path outside = outside_folder.path() / "outside.dat";
    const std::string outside_bytes(5 * 1024 * 1024, 'o');
    write_file(outside, outside_bytes);
    fs::remove(body);
    fs::create_symlink(outside, body);

    running = true;
    add(path, {.body = content, .etag = "\"b1\""});
    EXPECT_TRUE(run(job)) << log;
    EXPECT_TRUE(read_file(root / "data/big.pak") == content);
    EXPECT_TRUE(read_file(outside) == outside_bytes);
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

TEST_F(DownloadTest, StallEndsTheRouteWithoutRetry) {
    // One wait for data of 0.6 s instead of 120 s.
    HttpOptions options;
    options.timeout_scale = 0.005;
    HttpSession session(options);
    context.http = &session;
    const std::string body = pattern_bytes(300000, 14);
    // Shared with the server's handlers, which may still be inside a piece after the test.
    const auto stalling = std::make_shared<std::atomic<bool>>(true);
    const struct {
        const char* name;
        Route route;
        std::size_t requests;  // both routes ask the same path here
    } cases[] = {
        {"silent.bin", {.body = body, .piece = 1000, .after_piece = [stalling](std::size_t) {
                            while (*stalling) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }},
         2},
        {"cut.bin", {.body = body, .piece = 100000, .cut_at = 100000}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/Kelmora9/") + c.name;
        add(path, c.route);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.clear();
        }
        write_file(root / c.name, "old bytes");
        Job job{"j", c.name, c.name, "", sha256_hex(body), 0};
        EXPECT_FALSE(run(job));
        EXPECT_EQ(read_file(root / c.name), "old bytes");
        EXPECT_NE(log.find("[fallback]"), std::string::npos) << log;
        EXPECT_NE(log.find("[error] indirilemedi"), std::string::npos) << log;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(std::count(requested.begin(), requested.end(), path), static_cast<long>(c.requests));
    }
    *stalling = false;
}

TEST_F(DownloadTest, StopEndsAStalledTransferPromptly) {
    // A peer that accepts and then says nothing: TLS handshakes and answers never come.
    const SocketHandle listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, NO_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // Shared with the server's handlers, which may still be inside a piece after the test.
    const auto stalling = std::make_shared<std::atomic<bool>>(true);
    add("/Kelmora9/stall.bin", {.body = pattern_bytes(300000, 13), .piece = 1000, .after_piece = [stalling](std::size_t) {
                                    while (*stalling) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                }});
    const struct {
        const char* name;
        std::string pack_url;
    } cases[] = {
        {"server stalls after the first bytes", server.base() + "/Kelmora9"},
        {"TLS handshake never answered", "https://" + silent + "/Kelmora9"},
        {"HTTP request never answered", "http://" + silent + "/Kelmora9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.settings.pack_url = c.pack_url;
        write_file(root / "stall.bin", "old bytes");
        running = true;
        std::thread stopper([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            running = false;
        });
        const auto started = std::chrono::steady_clock::now();
        Job job{"s", "stall.bin", "stall.bin", "", "", 0};
        EXPECT_FALSE(run(job));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stopper.join();
        // Far below the 120 s wait for data: the stop, not a time-out, ended it.
        EXPECT_LT(took, 20.0);
        EXPECT_EQ(log, "");
        EXPECT_EQ(read_file(root / "stall.bin"), "old bytes");
    }
    *stalling = false;
    close_socket(listener);
}

// Both forms of many jobs fail at once with bodies on disk, so the fetch thread settles
// routes while the applying thread drops them. Under ThreadSanitizer this showed two threads
// clearing one failed body; in any build, every job fails cleanly and no body stays behind.
TEST_F(DownloadTest, FailedBodiesAreClearedByOneThread) {
    std::vector<Job> jobs;
    for (int i = 0; i < 96; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        // No packed form; the raw one is longer than its listed size.
        add("/Kelmora9/" + name, {.body = pattern_bytes(4000, i)});
        jobs.push_back({name, name, name + ".lz", "", "", 1000});
    }
    const std::vector<bool> results = run_pass(jobs);
    EXPECT_EQ(results, std::vector<bool>(jobs.size(), false));
    std::size_t errors = 0;
    for (std::size_t at = log.find("[error] indirilemedi: "); at != std::string::npos;
         at = log.find("[error] indirilemedi: ", at + 1))
        ++errors;
    EXPECT_EQ(errors, jobs.size()) << log;
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// Behind a job whose body is slow, the bodies fetched ahead wait in the download folder until
// it is applied. They take no more room there than the bound, and once it is applied the
// pass goes on.
TEST_F(DownloadTest, BodiesAheadOfTheAppliedJobStayWithinTheDiskBound) {
    constexpr std::int64_t BOUND = 1024 * 1024;
    constexpr std::int64_t LATER_SIZE = 300000;
    constexpr std::size_t LATER = 20;
    use_tls();
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const std::string slow = pattern_bytes(100000, 1);
    add("/Kelmora9/slow.bin", {.body = slow, .piece = 50000, .after_piece = [release](std::size_t) {
                                   while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }});
    std::vector<Job> jobs{{"slow", "slow.bin", "slow.bin", "", sha256_hex(slow), static_cast<std::int64_t>(slow.size())}};
    std::vector<std::string> later;
    for (std::size_t i = 0; i < LATER; ++i) {
        const std::string name = "later" + std::to_string(i) + ".bin";
        later.push_back(pattern_bytes(LATER_SIZE, static_cast<int>(i) + 2));
        add("/Kelmora9/" + name, {.body = later.back()});
        jobs.push_back({name, name, name, "", sha256_hex(later.back()), LATER_SIZE});
    }

    // Once no more requests come while the slow body is held: how much the folder holds.
    std::uintmax_t held = 0;
    std::size_t fetched_ahead = 0;
    std::thread watcher([&] {
        std::size_t seen = 0;
        auto quiet_since = std::chrono::steady_clock::now();
        const auto give_up = quiet_since + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            const std::size_t now_seen = requests();
            if (now_seen != seen) {
                seen = now_seen;
                quiet_since = std::chrono::steady_clock::now();
            } else if (seen > 1 && std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1)) {
                break;
            }
            if (seen == LATER + 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The bodies fetched ahead are complete once their files are closed: give them a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "_tmp_dl", ec))
            if (e.is_regular_file()) held += e.file_size();
        fetched_ahead = requests() - 1;
        *release = true;
    });
    const std::vector<bool> results = run_pass(jobs, BOUND);
    watcher.join();

    EXPECT_LE(held, static_cast<std::uintmax_t>(BOUND));
    // The slow job counts with its listed size: three later ones fit beside it.
    EXPECT_EQ(fetched_ahead, 3u);
    EXPECT_EQ(results, std::vector<bool>(jobs.size(), true)) << log;
    for (std::size_t i = 0; i < LATER; ++i) EXPECT_TRUE(read_file(root / jobs[i + 1].local_rel) == later[i]) << i;
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// Fetched deltas are patched ahead while an earlier job still waits for its body: the
// results wait beside their targets, the players' files untouched, and each is committed at
// its job's turn; a delta that makes the wrong file still hands over to the packed form. A
// stop while results wait leaves the old files and nothing beside them.
TEST_F(DownloadTest, DeltasArePatchedAheadAndCommittedInTurn) {
    constexpr std::size_t DELTAS = 4;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while results wait" : "released");
        running = true;
        const auto release = std::make_shared<std::atomic<bool>>(false);
        const std::string slow = pattern_bytes(100000, 1);
        add("/Kelmora9/slow.bin", {.body = slow, .piece = 50000, .after_piece = [release](std::size_t) {
                                       const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                                       while (!*release && std::chrono::steady_clock::now() < end)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   }});
        std::vector<Job> jobs{{"slow", "slow.bin", "slow.bin", "", sha256_hex(slow), static_cast<std::int64_t>(slow.size())}};
        std::vector<std::string> old_bytes, new_bytes;
        for (std::size_t i = 0; i < DELTAS; ++i) {
            const std::string rel = "pack/a" + std::to_string(i) + ".epk";
            old_bytes.push_back(pattern_bytes(3000000, static_cast<int>(i) + 20));
            std::string next = old_bytes.back();
            next.replace(1000, 4096, pattern_bytes(4096, static_cast<int>(i) + 40));
            next.insert(2000000, "inserted");
            new_bytes.push_back(next);
            std::string wrong = next;
            wrong[5] = static_cast<char>(wrong[5] ^ 1);
            // One plain, one in segments, one that makes another file, one more plain.
            const std::string delta = i == 1   ? test::make_segmented_delta(old_bytes[i], next, {1000000, 500000})
                                      : i == 2 ? test::make_delta(old_bytes[i], wrong)
                                               : test::make_delta(old_bytes[i], next);
            add("/Kelmora9/" + rel + ".delta", {.body = delta});
            add("/Kelmora9/" + rel + ".lz", {.body = make_zip({{rel, next}})});
            write_file(root / rel, old_bytes[i]);
            Job job{rel, rel, rel + ".lz", "zip", sha256_hex(next), static_cast<std::int64_t>(next.size())};
            job.chain = {Job::Delta{rel + ".delta", static_cast<std::int64_t>(delta.size()), sha256_hex(next)}};
            jobs.push_back(job);
        }
        // While the first job is held: results appear beside the targets, which keep their bytes.
        std::size_t waiting = 0;
        bool untouched = true;
        std::thread watcher([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < give_up) {
                waiting = 0;
                for (const auto& e : fs::directory_iterator(root / "pack"))
                    if (is_staging_name(e.path().filename())) ++waiting;
                if (waiting >= 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (std::size_t i = 0; i < DELTAS; ++i)
                untouched = untouched && read_file(root / jobs[i + 1].local_rel) == old_bytes[i];
            if (stop) running = false;
            *release = true;
        });
        const std::vector<bool> results = run_pass(jobs);
        watcher.join();
        EXPECT_GE(waiting, 1u) << "no delta was patched ahead";
        EXPECT_TRUE(untouched);
        if (stop) {
            // The pass removes its download folder itself; beside the targets nothing stays.
            EXPECT_EQ(results, std::vector<bool>(jobs.size(), false)) << log;
            for (std::size_t i = 0; i < DELTAS; ++i)
                EXPECT_TRUE(read_file(root / jobs[i + 1].local_rel) == old_bytes[i]) << i;
            for (const auto& e : fs::directory_iterator(root / "pack"))
                EXPECT_FALSE(is_staging_name(e.path().filename())) << e.path();
            continue;
        }
        EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
        EXPECT_EQ(results, std::vector<bool>(jobs.size(), true)) << log;
        for (std::size_t i = 0; i < DELTAS; ++i) EXPECT_TRUE(read_file(root / jobs[i + 1].local_rel) == new_bytes[i]) << i;
        EXPECT_EQ(log, "[fallback] delta unusable (pack/a2.epk: the patched file does not have the listed digest); "
                       "trying the packed file: " +
                           url("/Kelmora9/pack/a2.epk.lz") + "\n");
    }
}

// A resumed transfer answered with a range from another offset: the partial body goes and
// the file is fetched again from byte 0, with no fall back to another form.
TEST_F(DownloadTest, ResumeAnsweredFromAnotherOffsetStartsAgain) {
    const std::string content = pattern_bytes(3 * 1024 * 1024, 14);
    const std::string path = "/Kelmora9/data/big.pak.bin";
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The pass stops once the partial body is large enough to be resumed (past 1 MiB on the
    // disk), however far behind the server the client is on a loaded machine.
    const fs::path partials = root / "_tmp_dl";
    add(path, {.body = content,
               .piece = 262144,
               .delay_ms = 10,
               .after_piece = [this, stopped, partials](std::size_t sent) {
                   if (sent < 2 * 1024 * 1024 || stopped->load()) return;
                   for (int i = 0; i < 3000 && largest_file_in(partials) < 3 * 512 * 1024; ++i)
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                   if (!stopped->exchange(true)) running = false;
               },
               .etag = "\"w1\""});
    // No raw form: only the packed one can bring the file.
    Job job{"big", "data/big.pak", "data/big.pak.bin", "", sha256_hex(content), static_cast<std::int64_t>(content.size())};
    EXPECT_FALSE(run(job));
    ASSERT_FALSE(temporary_files(root).empty()) << "no partial body to resume";

    running = true;
    add(path, {.body = content, .etag = "\"w1\"", .wrong_range = true});
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested.clear();
        range_asked.clear();
    }
    EXPECT_TRUE(run(job)) << log;
    EXPECT_EQ(log, "");
    EXPECT_TRUE(read_file(root / "data/big.pak") == content);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(requested, (std::vector<std::string>{path, path}));
    EXPECT_EQ(range_asked[0].rfind("bytes=", 0), 0u) << "the partial body was not resumed";
    EXPECT_EQ(range_asked[1], "") << "the second request must start from byte 0";
    EXPECT_EQ(temporary_files(root), std::vector<std::string>{});
}

// The time left on the file's label is the file's own: fast transfers of later files beside
// a slow one do not make it look nearly done.
TEST_F(DownloadTest, TimeLeftFollowsTheFilesOwnRate) {
    // About 320 KB/s for the file being applied (it reaches the pass in 256 KiB chunks),
    // about 3 MB/s for each of seven beside it.
    use_tls();
    const std::string slow = pattern_bytes(2 * 1024 * 1024, 20);
    add("/Kelmora9/slow.bin", {.body = slow, .piece = 16384, .delay_ms = 50});
    std::vector<Job> jobs{{"slow", "slow.bin", "slow.bin", "", "", static_cast<std::int64_t>(slow.size())}};
    for (int i = 0; i < 7; ++i) {
        const std::string name = "fast" + std::to_string(i) + ".bin";
        const std::string body = pattern_bytes(8 * 1024 * 1024, 21 + i);
        add("/Kelmora9/" + name, {.body = body, .piece = 65536, .delay_ms = 20});
        jobs.push_back({name, name, name, "", "", static_cast<std::int64_t>(body.size())});
    }
    std::vector<std::pair<std::int64_t, std::string>> slow_samples;
    reporter.transfer_sampled = [&](std::int64_t received, std::int64_t, const std::string& label) {
        if (label.rfind("slow.bin" + BULLET, 0) == 0) slow_samples.emplace_back(received, label);
    };
    EXPECT_EQ(run_pass(jobs), std::vector<bool>(jobs.size(), true)) << log;

    const std::regex eta(R"(ETA (\d+):(\d\d)$)");
    std::size_t checked = 0;
    for (const auto& [received, label] : slow_samples) {
        // Before its first bytes the file has no rate of its own: no time is claimed.
        if (received * 2 >= static_cast<std::int64_t>(slow.size()) || label.ends_with("ETA --:--")) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(label, m, eta)) << label;
        // Half the file or more is left: seconds at its own rate, not the "0:00" of the pass's.
        EXPECT_GE(std::stoi(m[1].str()) * 60 + std::stoi(m[2].str()), 1) << label;
        ++checked;
    }
    EXPECT_GE(checked, 2u);
}

}  // namespace
}  // namespace k9
