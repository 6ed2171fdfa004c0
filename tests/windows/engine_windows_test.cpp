// The update engine on Windows: the HTTP client and its pool over loopback (plain and TLS,
// over the cross-built libcurl and OpenSSL, trust from a CA file), replacement of files held by another process or marked read-only, and ZIP
// extraction against names Windows treats specially.

#include "platform/platform.h"
#include "update/download.h"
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
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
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

// --- the engine's sinks over a file held by another process ------------------------------

// A game or a scanner holds the target open (others may read and write it, not rename over
// it): held for a moment, the replacement waits and goes through; held longer than the
// retry lasts, it fails with the system's message and the old bytes stay.
struct HoldCase {
    const char* label;
    int held_ms;
    bool replaced;
};

const HoldCase HOLD_CASES[] = {
    {"held_for_a_moment", 800, true},
    {"held_past_the_retry", static_cast<int>(k9::platform::REPLACE_RETRY_S * 1000) + 6000, false},
};

k9::platform::Child hold(const fs::path& file, const fs::path& ready, int ms) {
    auto started = k9::platform::start_program(k9::wintest::helper_program(),
                                               {"hold", u8text(file), u8text(ready), std::to_string(ms)}, {});
    if (!started.result) throw std::runtime_error("cannot start the helper: " + started.result.message);
    if (!k9::wintest::wait_for_file(ready, 30)) throw std::runtime_error("the helper never held " + u8text(file));
    return std::move(started.child);
}

void expect_systems_refusal(const std::string& what, const fs::path& target) {
    EXPECT_NE(what.find("cannot replace " + u8text(target) + ": "), std::string::npos) << what;
    EXPECT_TRUE(what.find("(Windows error 5)") != std::string::npos ||
                what.find("(Windows error 32)") != std::string::npos)
        << what;
}

bool staging_left(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (k9::is_staging_name(entry.path().filename())) return true;
    return false;
}

class HeldTarget : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HeldTarget, StagedFileCommitWaitsOrFailsKeepingTheOldBytes) {
    const HoldCase& c = GetParam();
    TempDir dir{"k9-staged"};
    const fs::path to = dir.path() / "busy.pak";
    write_file(to, "old");
    auto holder = hold(to, dir.path() / "ready", c.held_ms);

    k9::StagedFile staged(to);
    staged.write("newer", 5);
    if (c.replaced) {
        EXPECT_TRUE(staged.commit());
        EXPECT_EQ(read_file(to), "newer");
    } else {
        try {
            staged.commit();
            ADD_FAILURE() << "the commit must fail while the file is held";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot replace " + u8text(to) + ": ", 0), 0u) << e.what();
            expect_systems_refusal(e.what(), to);
        }
        EXPECT_EQ(read_file(to), "old");
    }
    EXPECT_FALSE(staging_left(dir.path()));
    EXPECT_EQ(k9::wintest::wait_for_exit(holder, 60), 0);
}

TEST_P(HeldTarget, ZipMemberOverAHeldGameFileWaitsOrFailsKeepingTheOldBytes) {
    const HoldCase& c = GetParam();
    TempDir dir{"k9-held-zip"};
    const fs::path root = dir.path() / "game";
    write_file(root / "data/held.pak", "old");
    const fs::path zip = dir.path() / "p.zip";
    k9::test::write_zip(zip, {{"first.txt", "first"}, {"data/held.pak", "new"}});
    auto holder = hold(root / "data/held.pak", dir.path() / "ready", c.held_ms);

    std::string error;
    try {
        k9::safe_extract_zip(zip, root);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    if (c.replaced) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(read_file(root / "data/held.pak"), "new");
    } else {
        // The engine names the file in Windows' own form, with backslashes.
        expect_systems_refusal(error, root / "data" / "held.pak");
        EXPECT_EQ(read_file(root / "data/held.pak"), "old");
    }
    EXPECT_EQ(read_file(root / "first.txt"), "first");
    EXPECT_FALSE(staging_left(root));
    EXPECT_EQ(k9::wintest::wait_for_exit(holder, 60), 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, HeldTarget, ::testing::ValuesIn(HOLD_CASES),
                         [](const ::testing::TestParamInfo<HoldCase>& p) { return std::string(p.param.label); });

// --- ZIP extraction against Windows' naming rules ------------------------------------------

std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    const fs::path from = long_form(root);
    std::vector<fs::path> folders{from};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        // Wine lists no folder past MAX_PATH, even in the extended-length form (Windows
        // does); what lies there is checked by name instead.
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec && k9::wintest::running_under_wine() && folder.wstring().size() + 2 >= MAX_PATH + 4) continue;
        if (ec) throw fs::filesystem_error("cannot list", folder, ec);
        for (const auto& e : it) {
            if (e.is_directory()) folders.push_back(e.path());
            else if (e.is_regular_file()) out.insert(k9::wintest::text_below(e.path(), from));
        }
    }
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
    // Laid out by hand: the names go into the archive byte for byte, flagged as UTF-8.
    k9::test::write_raw_zip(zip, {{c.member, "member data"}, {"ok.txt", "ok"}});

    k9::safe_extract_zip(zip, root);
    if (!c.written.empty()) {
        EXPECT_TRUE(fs::exists(long_form(root / u8path(c.written))));
    }

    std::set<std::string> expected{"ok.txt"};
    const bool listable = !k9::wintest::running_under_wine() || u8text(root / u8path(c.written)).size() < MAX_PATH;
    if (!c.written.empty() && listable) expected.insert(c.written);
    EXPECT_EQ(files_below(root), expected);
    if (!c.written.empty()) {
        EXPECT_EQ(read_file(long_form(root / u8path(c.written))), "member data");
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

// --- links the pass never follows ------------------------------------------------------

// Makes `link` a junction to the folder `target`, as "mklink /J" does; false where the system
// cannot (Wine before it learned reparse points), with the reason in `why`.
bool make_junction(const fs::path& link, const fs::path& target, std::string* why = nullptr) {
    const auto failed = [&](const char* step) {
        if (why != nullptr) *why = std::string(step) + " failed with Windows error " + std::to_string(GetLastError());
        RemoveDirectoryW(link.c_str());
        return false;
    };
    if (!CreateDirectoryW(link.c_str(), nullptr)) return failed("CreateDirectoryW");
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(8 + 8 + names, 0);
    const auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = static_cast<unsigned char>(v & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, 8 + names);                                  // the data after the first 8 bytes
    put16(8, 0);                                          // substitute name: offset
    put16(10, substitute.size() * sizeof(wchar_t));       // and length
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name: offset
    put16(14, print.size() * sizeof(wchar_t));            // and length
    std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                print.size() * sizeof(wchar_t));
    HANDLE h = CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed("CreateFileW");
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    if (!made) return failed("FSCTL_SET_REPARSE_POINT");
    // Made, and it leads where it should: a file of the target is seen through it.
    if (fs::exists(link / "keep.txt")) return true;
    SetLastError(0);
    return failed("following the junction");
}

// A download folder that is a junction to a folder outside the game folder is removed itself,
// never entered: the outside folder keeps every file, whatever its names look like. A name
// that is a junction is never opened as a pass's file, and no removal walks into one.
TEST(Junctions, AreRemovedThemselvesAndNeverEntered) {
    TempDir dir{"k9-junction"};
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "keep.txt", "the player's own file");
    write_file(outside / "0123456789abcdef-1111111111111111-a.bin", "looks like an ended pass's body");
    write_file(outside / "0123456789abcdef.pass", "");
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);
    std::string why;
    if (!make_junction(game / "_tmp_dl", outside, &why)) GTEST_SKIP() << "this system makes no junctions: " << why;
    EXPECT_TRUE(k9::platform::is_link(game / "_tmp_dl"));

    k9::platform::NoFollowFile file;
    for (const auto how : {k9::platform::NoFollowFile::Open::append, k9::platform::NoFollowFile::Open::create_new})
        EXPECT_FALSE(file.open(game / "_tmp_dl", how));

    k9::tidy_after_killed_pass(game);
    EXPECT_FALSE(fs::exists(game / "_tmp_dl"));
    ASSERT_TRUE(make_junction(game / "_tmp_dl", outside));
    k9::remove_temp_download_dir(game);
    EXPECT_FALSE(fs::exists(game / "_tmp_dl"));

    write_file(dir.path() / "tree/file.txt", "x");
    ASSERT_TRUE(make_junction(dir.path() / "tree/junction", outside));
    EXPECT_TRUE(k9::platform::remove_tree(dir.path() / "tree"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));

    EXPECT_EQ(read_file(outside / "keep.txt"), "the player's own file");
    EXPECT_EQ(read_file(outside / "0123456789abcdef-1111111111111111-a.bin"), "looks like an ended pass's body");
    EXPECT_TRUE(fs::exists(outside / "0123456789abcdef.pass"));
}

}  // namespace
