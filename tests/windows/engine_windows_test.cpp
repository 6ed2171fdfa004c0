// The update engine on Windows: the HTTP client and its pool over loopback (plain and TLS,
// over the cross-built libcurl and OpenSSL), replacement of files held by another process or
// marked read-only, and ZIP extraction against names Windows treats specially.

#include "platform/platform.h"
#include "update/http_client.h"
#include "update/sha256.h"
#include "update/staging.h"
#include "update/zip_extract.h"
#include "util/utf8_path.h"

#include "support/http_server.h"
#include "support/zip_builder.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using k9::wintest::read_file;
using k9::wintest::TempDir;
using k9::wintest::u8path;
using k9::wintest::u8text;

const std::string PKI_DIR = K9_TEST_PKI_DIR;

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// --- HTTP over loopback --------------------------------------------------------------------

class HttpOverLoopback : public ::testing::Test {
protected:
    void serve(k9::test::LoopbackServer& s) {
        s.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/octet-stream");
        });
        s.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("body of " + req.matches[1].str(), "text/plain");
        });
        s.start();
    }
    std::string body_ = pattern(300000);
};

TEST_F(HttpOverLoopback, PlainGetStreamsTheBodyAndReportsMissingFiles) {
    k9::test::LoopbackServer server;
    serve(server);
    k9::HttpClient client;
    long status = 0;
    EXPECT_EQ(client.get(server.base() + "/file", 10, &status), body_);
    EXPECT_EQ(status, 200);
    try {
        client.get(server.base() + "/missing", 10);
        FAIL() << "a 404 must throw";
    } catch (const k9::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
}

// The client trusts the Windows store (CURLSSLOPT_NATIVE_CA) and, in tests, the test CA
// file as well: the test CA is in no store, so only the file makes the server trusted.
TEST_F(HttpOverLoopback, TlsIsVerifiedAgainstTheStoreAndTheGivenCaFile) {
    k9::test::LoopbackServer server(PKI_DIR + "/server.pem", PKI_DIR + "/server.key");
    serve(server);
    ASSERT_EQ(server.base().rfind("https://", 0), 0u);

    k9::HttpOptions with_ca;
    with_ca.ca_file = PKI_DIR + "/ca.pem";
    k9::HttpClient trusting(with_ca);
    EXPECT_EQ(trusting.get(server.base() + "/file", 10), body_);

    k9::HttpClient store_only;
    EXPECT_THROW(store_only.get(server.base() + "/file", 10), k9::HttpError);
}

TEST_F(HttpOverLoopback, PoolRunsManyTransfersAtOnce) {
    k9::test::LoopbackServer server(PKI_DIR + "/server.pem", PKI_DIR + "/server.key");
    serve(server);
    k9::HttpOptions with_ca;
    with_ca.ca_file = PKI_DIR + "/ca.pem";
    k9::HttpClient client(with_ca);
    k9::TransferPool pool(client, 8);

    constexpr int N = 40;
    std::vector<std::string> bodies(N);
    std::vector<int> completed(N, 0);
    int next = 0, done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < N && std::chrono::steady_clock::now() < deadline) {
        while (next < N && pool.free_slots() > 0) {
            const int i = next++;
            k9::TransferPool::Request r;
            r.url = server.base() + "/n/" + std::to_string(i);
            r.timeout_s = 20;
            r.on_chunk = [&bodies, i](const char* d, std::size_t n) {
                bodies[static_cast<std::size_t>(i)].append(d, n);
                return true;
            };
            pool.start(std::move(r), [&completed, &done, i](const k9::TransferPool::Outcome& o) {
                completed[static_cast<std::size_t>(i)] = o.complete ? 1 : -1;
                ++done;
            });
        }
        pool.run(0.1);
    }
    ASSERT_EQ(done, N);
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(completed[static_cast<std::size_t>(i)], 1) << i;
        EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "body of " + std::to_string(i));
    }
}

// --- the engine's sink over a file held by another process --------------------------------

TEST(StagedFileCommit, FileHeldByAnotherProcessFailsWithTheSystemsMessage) {
    TempDir dir{"k9-staged"};
    const fs::path to = dir.path() / "busy.pak";
    write_file(to, "old");
    const fs::path ready = dir.path() / "ready";
    auto started = k9::platform::start_program(
        k9::wintest::helper_program(),
        {"hold", u8text(to), u8text(ready), std::to_string(static_cast<int>(k9::platform::REPLACE_RETRY_S * 1000) + 6000)},
        {});
    ASSERT_TRUE(started.result) << started.result.message;
    ASSERT_TRUE(k9::wintest::wait_for_file(ready, 30));

    k9::StagedFile staged(to);
    staged.write("newer", 5);
    try {
        staged.commit();
        FAIL() << "the commit must fail while the file is held";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("cannot replace " + u8text(to) + ": ", 0), 0u) << what;
        EXPECT_TRUE(what.find("(Windows error 5)") != std::string::npos ||
                    what.find("(Windows error 32)") != std::string::npos)
            << what;
    }
    EXPECT_EQ(read_file(to), "old");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(k9::is_staging_name(entry.path().filename())) << u8text(entry.path());
    EXPECT_EQ(k9::wintest::wait_for_exit(started.child), 0);
}

// --- ZIP extraction against Windows' naming rules ------------------------------------------

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(u8text(fs::relative(e.path(), root).generic_u8string()));
    return out;
}

struct NameCase {
    const char* label;
    std::string member;
    std::string written;  // the file it becomes below the root; "" = refused, nothing written
};

class WindowsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, EachMemberIsWrittenAtItsNameOrRefused) {
    const NameCase& c = GetParam();
    TempDir dir{"k9-names"};
    const fs::path root = dir.path() / "game";
    fs::create_directories(root);
    const fs::path zip = dir.path() / "p.zip";
    k9::test::write_zip(zip, {{c.member, "member data"}, {"ok.txt", "ok"}});

    k9::safe_extract_zip(zip, root);

    std::set<std::string> expected{"ok.txt"};
    if (!c.written.empty()) expected.insert(c.written);
    EXPECT_EQ(files_below(root), expected);
    if (!c.written.empty()) {
        EXPECT_EQ(read_file(root / u8path(c.written)), "member data");
    }
    // Nothing beside the game folder either.
    EXPECT_EQ(files_below(dir.path()).size(), expected.size() + 1);
}

const std::string LONG_FOLDERS = [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += "folder-" + std::to_string(10 + i) + "/";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Zip, WindowsNames,
    ::testing::Values(
        NameCase{"drive_letter", "C:/Windows/evil.txt", ""},
        NameCase{"drive_relative", "C:evil.txt", ""},
        NameCase{"colon_in_a_folder", "data/a:b/evil.txt", ""},
        NameCase{"alternate_data_stream", "data/file.txt:hidden", ""},
        NameCase{"parent", "../evil.txt", ""},
        NameCase{"parent_backslashes", "data\\..\\..\\evil.txt", ""},
        NameCase{"rooted_backslash", "\\evil.txt", ""},
        NameCase{"device_con", "CON", ""},
        NameCase{"device_aux_with_extension", "aux.txt", ""},
        NameCase{"device_lpt1", "LPT1", ""},
        NameCase{"device_in_a_folder", "data/Nul.dat", ""},
        NameCase{"device_as_a_folder", "com1/file.txt", ""},
        NameCase{"trailing_dot", "readme.", ""},
        NameCase{"trailing_blank", "readme ", ""},
        NameCase{"folder_with_trailing_dot", "data./file.txt", ""},
        NameCase{"device_like_but_longer", "console.txt", "console.txt"},
        NameCase{"non_ascii", "Daten/Übung-файл-名前.txt", "Daten/Übung-файл-名前.txt"},
        NameCase{"longer_than_max_path", LONG_FOLDERS + "file.txt", LONG_FOLDERS + "file.txt"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.label); });

TEST(WindowsNamesLong, TheLongCaseReallyPassesMaxPath) {
    TempDir dir{"k9-names"};
    EXPECT_GT(u8text(dir.path() / "game" / u8path(LONG_FOLDERS + "file.txt")).size(), std::size_t{MAX_PATH});
}

// Two members whose names differ only in case are one file on Windows: a later one that
// differs from the job's own member only in case must be checked as the own one is, or it
// would replace the checked file with content nobody checked.
TEST(WindowsNamesCase, MemberDifferingFromTheOwnOnlyInCaseIsCheckedLikeIt) {
    TempDir dir{"k9-case"};
    const fs::path root = dir.path() / "game";
    fs::create_directories(root);
    const fs::path zip = dir.path() / "p.zip";
    k9::test::write_zip(zip, {{"Data/Model.bin", "listed content"}, {"data/MODEL.BIN", "other content"}});
    k9::Sha256 h;
    h.update("listed content", 14);
    k9::ExtractOptions own;
    own.own_rel = "Data/Model.bin";
    own.own_hash = h.hex_final();
    const auto result = k9::safe_extract_zip(zip, root, own);
    EXPECT_TRUE(result.own_seen);
    EXPECT_EQ(files_below(root), (std::set<std::string>{"Data/Model.bin"}));
    EXPECT_EQ(read_file(root / "Data/Model.bin"), "listed content");
    EXPECT_EQ(result.own_digest, own.own_hash);
}

TEST(WindowsNamesCase, ReadOnlyGameFileIsReplacedByItsMember) {
    TempDir dir{"k9-ro"};
    const fs::path root = dir.path() / "game";
    write_file(root / "data.pak", "old");
    ASSERT_TRUE(SetFileAttributesW((root / "data.pak").c_str(), FILE_ATTRIBUTE_READONLY));
    const fs::path zip = dir.path() / "p.zip";
    k9::test::write_zip(zip, {{"data.pak", "new"}});
    k9::safe_extract_zip(zip, root);
    EXPECT_EQ(read_file(root / "data.pak"), "new");
}

}  // namespace
