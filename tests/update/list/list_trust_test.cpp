// What a patcher with keys keeps of the signed lists it accepted: rollback to an older
// serial, an expired list and a retired key are refused like a bad signature; and the list
// fetch ends within its deadline however slowly a server sends.

#include "update/list/list_trust.h"

#include "support/ed25519_key.h"
#include "support/http_server.h"
#include "support/capture_stdout.h"
#include "support/temp_folder.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/patch_list.h"
#include "update/list/signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace k9 {
namespace {

using test::Ed25519Key;
using Clock = std::chrono::steady_clock;

// A list folder on a loopback server: the list and its signature, as set.
struct ListServer {
    test::LoopbackServer http;
    std::string list = "{}";
    std::string sig;
    std::atomic<int> drip_ms{0};  // > 0: the list is sent one byte at a time, this far apart
    std::atomic<bool> stopping{false};

    ListServer() {
        http.server().Get("/l/patchlist.json", [this](const httplib::Request&, httplib::Response& res) {
            if (drip_ms.load() == 0) {
                res.set_content(list, "application/json");
                return;
            }
            const std::string body = list;
            res.set_content_provider(body.size(), "application/json",
                                     [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (stopping.load()) return false;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms.load()));
                                         return sink.write(body.data() + offset, 1);
                                     });
        });
        http.server().Get("/l/patchlist.json.sig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(sig, "text/plain");
        });
        http.server().set_keep_alive_max_count(1);
        http.start();
    }
    ~ListServer() { stopping = true; }
    std::string url() const { return http.base() + "/l/patchlist.json"; }
    void serve(const std::string& text, const Ed25519Key& key) {
        list = text;
        sig = key.signature_file(text);
    }
};

std::string list_with(std::optional<std::int64_t> serial, const std::string& expires = "") {
    std::string members = "\"patch_1.0\": [{}]";
    if (serial) members += ", \"serial\": " + std::to_string(*serial);
    if (!expires.empty()) members += ", \"expires\": \"" + expires + "\"";
    return "{" + members + "}";
}

class Trust : public ::testing::Test {
protected:
    Trust() {
        settings_.patchlist_url = server_.url();
        settings_.patch_list_public_keys = std::vector<std::string>{a_.public_base64(), b_.public_base64()};
    }
    // The record this fixture's server and keys are judged by.
    fs::path record() const {
        return trust_record_file(data_.path(), server_.url(), *settings_.patch_list_public_keys);
    }
    // The fetch's failure text; "" when the list was accepted.
    std::string fetch() {
        try {
            fetch_patch_list(client_, settings_, data_.path());
            return "";
        } catch (const ListRefused& e) {
            return std::string(e.message_key()) + ": " + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    Ed25519Key a_, b_, other_;
    ListServer server_;
    HttpClient client_;
    Settings settings_;
    test::TempFolder data_;
};

TEST_F(Trust, OlderSerialAndExpiredListsAreRefusedAndNothingIsRecordedOfThem) {
    const std::string future = "2999-01-01T00:00:00Z";
    const struct {
        const char* name;
        std::string list;
        const char* refused;  // part of the failure text; nullptr: accepted
        std::int64_t recorded;  // the record's serial afterwards
    } steps[] = {
        {"first list, serial 5", list_with(5, future), nullptr, 5},
        {"the same release again", list_with(5, future), nullptr, 5},
        {"a newer release", list_with(7, future), nullptr, 7},
        {"a replayed older release", list_with(6, future), "list_older_msg: ", 7},
        {"a list from before serials", list_with(std::nullopt, future), "must carry \"serial\" and \"expires\"", 7},
        {"expired", list_with(8, "2020-01-01T00:00:00Z"), "list_expired_msg: ", 7},
        {"newer, without an expiry", list_with(9), "this one has no valid \"expires\"", 7},
        {"newer still, with both", list_with(9, future), nullptr, 9},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        server_.serve(s.list, a_);
        const std::string failure = fetch();
        if (s.refused) {
            EXPECT_NE(failure.find(s.refused), std::string::npos) << failure;
            EXPECT_NE(failure.find(server_.url()), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
        }
        EXPECT_EQ(load_trust_record(record()).serial, s.recorded);
    }
}

TEST_F(Trust, WithoutKeysNothingIsJudgedOrKept) {
    const fs::path kept = record();
    settings_.patch_list_public_keys.reset();
    save_trust_record(kept, TrustRecord{50, {}});
    server_.list = list_with(3, "2020-01-01T00:00:00Z");
    server_.sig = "not a signature";
    EXPECT_EQ(fetch(), "");
    EXPECT_EQ(load_trust_record(kept).serial, 50);
}

TEST_F(Trust, ASecondKeyRetiresTheFirstForGood) {
    const std::string future = "2999-01-01T00:00:00Z";
    server_.serve(list_with(1, future), a_);
    EXPECT_EQ(fetch(), "");
    EXPECT_TRUE(load_trust_record(record()).retired.empty());

    server_.serve(list_with(2, future), b_);
    EXPECT_EQ(fetch(), "");
    EXPECT_EQ(load_trust_record(record()).retired, std::vector<std::string>{a_.public_base64()});

    // A list the first key signed, even a newer one, is now a bad signature.
    server_.serve(list_with(3, future), a_);
    EXPECT_NE(fetch().find(SIGNATURE_MISMATCH), std::string::npos);
    EXPECT_EQ(load_trust_record(record()).serial, 2);
    server_.serve(list_with(3, future), b_);
    EXPECT_EQ(fetch(), "");
}

TEST(TrustRecord, ForeignRecordsAreNotBelievedAndACutRecordKeepsItsCompleteLines) {
    test::TempFolder data;
    const fs::path file = data / "record.txt";
    EXPECT_EQ(load_trust_record(file).serial, 0);
    save_trust_record(file, TrustRecord{42, {"KEY1", "KEY2"}});
    const TrustRecord back = load_trust_record(file);
    EXPECT_EQ(back.serial, 42);
    EXPECT_EQ(back.retired, (std::vector<std::string>{"KEY1", "KEY2"}));

    const std::string good = test::read_file(file);
    const struct {
        std::string text;
        std::int64_t serial;
        std::vector<std::string> retired;
    } cases[] = {
        {good.substr(0, good.size() - 4), 42, {"KEY1", "KEY2"}},  // "end" lost
        {good.substr(0, good.find("KEY2") + 2), 42, {"KEY1"}},    // the last key's line cut
        {"kelmora9 patch list trust 1\nserial 4", 0, {}},          // "40" cut to "4": not read
        {"garbage\n", 0, {}},
        {"kelmora9 patch list trust 1\nserial x\nend\n", 0, {}},
        {"kelmora9 patch list trust 2\nserial 3\nend\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove(fs::path(file).concat(".1"));
        test::write_file(file, c.text);
        const TrustRecord r = load_trust_record(file);
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.retired, c.retired);
    }
}

// Each save keeps the record it replaces as the previous generation: whichever of the two
// is damaged, the stricter readable one holds, and the damage is logged.
TEST(TrustRecord, ADamagedGenerationNeverLowersTheBar) {
    test::TempFolder data;
    const fs::path file = data / "record.txt";
    const fs::path previous = fs::path(file).concat(".1");
    save_trust_record(file, TrustRecord{40, {"OLD"}});
    save_trust_record(file, TrustRecord{41, {"OLD"}});
    EXPECT_NE(test::read_file(previous).find("serial 40\n"), std::string::npos) << "no previous generation kept";
    EXPECT_FALSE(fs::exists(fs::path(file).concat(".new")));

    const struct {
        const char* name;
        std::string current, before;
        std::int64_t serial;
    } cases[] = {
        {"the current one cut in its serial", "kelmora9 patch list trust 1\nser", test::read_file(previous), 40},
        {"the current one gone to garbage", std::string(64, '\0'), test::read_file(previous), 40},
        {"the previous one damaged", test::read_file(file), "kelmora9 patch", 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(file, c.current);
        test::write_file(previous, c.before);
        test::CaptureStdout out;
        const TrustRecord r = load_trust_record(file);
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.retired, std::vector<std::string>{"OLD"});
        EXPECT_NE(out.text().find("[warn] the patch list trust record"), std::string::npos) << out.text();
        EXPECT_NE(out.text().find("is damaged"), std::string::npos) << out.text();
    }
    // A save over a damaged record keeps the good previous generation.
    test::write_file(file, "kelmora9 patch list trust 1\nser");
    test::write_file(previous, "kelmora9 patch list trust 1\nserial 40\nretired OLD\nend\n");
    save_trust_record(file, load_trust_record(file));
    EXPECT_EQ(test::read_file(previous), "kelmora9 patch list trust 1\nserial 40\nretired OLD\nend\n");
    EXPECT_EQ(load_trust_record(file).serial, 40);
}

// Two installs of one account: the live realm at serial 40, a test realm's own server at 2.
// Each is judged by its own record; a second key set is a record of its own too.
TEST(TrustRecord, EachPatchServerAndKeySetHasItsOwnRecord) {
    const std::string future = "2999-01-01T00:00:00Z";
    Ed25519Key a, b;
    test::TempFolder data;
    ListServer live, realm;
    HttpClient client;
    const auto fetch = [&](ListServer& server, const std::vector<std::string>& keys) -> std::string {
        Settings settings;
        settings.patchlist_url = server.url();
        settings.patch_list_public_keys = keys;
        try {
            fetch_patch_list(client, settings, data.path());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    const std::vector<std::string> keys{a.public_base64()};
    live.serve(list_with(40, future), a);
    realm.serve(list_with(2, future), a);
    EXPECT_EQ(fetch(live, keys), "");
    EXPECT_EQ(fetch(realm, keys), "") << "the test realm was judged by the live realm's record";
    EXPECT_EQ(fetch(live, keys), "");
    // Each record still refuses its own server's replays.
    live.serve(list_with(39, future), a);
    EXPECT_NE(fetch(live, keys).find("serial 39 is below 40"), std::string::npos);
    realm.serve(list_with(1, future), a);
    EXPECT_NE(fetch(realm, keys).find("serial 1 is below 2"), std::string::npos);
    // Another key set for the same server starts a record of its own.
    const std::vector<std::string> other{b.public_base64()};
    live.serve(list_with(3, future), b);
    EXPECT_EQ(fetch(live, other), "");
    EXPECT_EQ(load_trust_record(trust_record_file(data.path(), live.url(), keys)).serial, 40);
    EXPECT_EQ(load_trust_record(trust_record_file(data.path(), live.url(), other)).serial, 3);
    EXPECT_NE(trust_record_file(data.path(), live.url(), keys), trust_record_file(data.path(), realm.url(), keys));
    EXPECT_EQ(trust_record_file(data.path(), live.url(), {"x", "y"}), trust_record_file(data.path(), live.url(), {"y", "x"}));
}

TEST(ListDeadline, ADrippingServerEndsTheFetchWithinTheDeadline) {
    ListServer server;
    server.list = std::string(2000, ' ') + "{}";
    server.drip_ms = 20;  // 2 KB at 50 bytes/s: 40 s, never a wait of a whole time-out
    HttpOptions options;
    options.timeout_scale = 0.05;  // 30 s waits become 1.5 s; the 60 s deadline 3 s
    HttpClient client(options);
    Settings settings;
    settings.patchlist_url = server.url();
    const auto started = Clock::now();
    try {
        fetch_patch_list(client, settings);
        ADD_FAILURE() << "fetched";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("no complete answer in the time allowed"), std::string::npos) << e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(client.deadline()) << "the deadline is the fetch's alone";
    server.stopping = true;
}

}  // namespace
}  // namespace k9
