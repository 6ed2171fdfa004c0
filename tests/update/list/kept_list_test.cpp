// The kept patch list: a conditional GET answered 304 uses the kept bytes after the same
// checks as fresh ones; a kept list that fails them is dropped and the list fetched whole.
// Also the compressed list: asked for with gzip and zstd, bounded by its decoded size.

#include "update/list/kept_list.h"

#include "support/ed25519_key.h"
#include "support/http_server.h"
#include "support/temp_folder.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/signature.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace k9 {
namespace {

namespace fsys = std::filesystem;
using test::Ed25519Key;
using test::TempFolder;

// With a serial and an expiry, as a signed list must carry them.
const std::string LIST_A =
    R"({"serial": 5, "expires": "2999-01-01T00:00:00Z", "patch_1.5": [{"a": {"path": "a.bin", "hash": ""}}]})";
const std::string LIST_B =
    R"({"serial": 6, "expires": "2999-01-01T00:00:00Z", "patch_1.6": [{"a": {"path": "a.bin", "hash": ""}}]})";

// Packs data into one gzip member in memory. Window bits of 15 + 16 make zlib write a gzip header
// and trailer instead of its own, which is what "Content-Encoding: gzip" promises the client.
std::string gzipped(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream's settings, so it comes after
    // deflateInit2. With that much room a single deflate call with Z_FINISH can write everything,
    // and no output loop is needed.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer was sized for the worst case; cutting it to total_out keeps the unused zero bytes
    // out of the body.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

HttpOptions plain() {
    HttpOptions options;
    options.browser_identity = false;
    return options;
}

// A server with one list and its signature, and a client whose kept list lives in data_. The
// handlers run on the server's threads, so they take mutex_ before they touch the list, its
// version or the request log.
class KeptListTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get("/patchlist.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each request is logged as "If-None-Match|If-Modified-Since". A missing header reads
            // as empty, so an unconditional GET is logged as "|".
            requests_.push_back(req.get_header_value("If-None-Match") + "|" +
                                req.get_header_value("If-Modified-Since"));
            accept_encoding_ = req.get_header_value("Accept-Encoding");
            // The ETag follows version_, quotes included: version 1 is sent as "v1" in quotes. A
            // raised version therefore makes each earlier ETag stale.
            const std::string etag = "\"v" + std::to_string(version_) + "\"";
            // Only the ETag decides on a 304. Last-Modified is the same date for every version and
            // could not tell two lists apart.
            if (validators_ && req.get_header_value("If-None-Match") == etag) {
                res.status = 304;
                return;
            }
            if (validators_) {
                res.set_header("ETag", etag);
                res.set_header("Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT");
            }
            // The body is already compressed, so the header is set by hand. While gzip_body_ is
            // set it is sent in place of list_.
            if (!gzip_body_.empty()) {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(gzip_body_, "application/json");
                return;
            }
            res.set_content(list_, "application/json");
        });
        server_.server().Get("/patchlist.json.sig", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++signature_requests_;
            // Signed afresh from the current list_ at each request, so publish() has no signature
            // to update. The counter above shows whether the client asked for one.
            res.set_content(Ed25519Key::base64(key_.sign(list_)), "text/plain");
        });
        server_.start();
        settings_.patchlist_url = server_.base() + "/patchlist.json";
    }

    // Runs one fetch and leaves what it printed in log_. The capture must end on the throwing path
    // too: GoogleTest allows one stdout capture at a time, and the next fetch() would abort the
    // test program.
    PatchList fetch() {
        ::testing::internal::CaptureStdout();
        try {
            PatchList list = fetch_patch_list(session_.client(), settings_, data_.path());
            log_ = ::testing::internal::GetCapturedStdout();
            return list;
        } catch (...) {
            log_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }
    // List and version change under one lock, so no request can see the new bytes with the old
    // ETag.
    void publish(const std::string& list) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_ = list;
        ++version_;
    }
    // Hands over the log and empties it, so each check sees only the requests made since the last
    // call.
    std::vector<std::string> take_requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(requests_, {});
    }

    TempFolder data_;
    test::LoopbackServer server_;
    HttpSession session_{plain()};
    Settings settings_;
    Ed25519Key key_;
    std::mutex mutex_;
    std::string list_ = LIST_A;
    int version_ = 1;
    // When false, the server sends no ETag or Last-Modified and never answers 304.
    bool validators_ = true;
    std::string gzip_body_;
    std::vector<std::string> requests_;
    std::string accept_encoding_;
    int signature_requests_ = 0;
    std::string log_;
};

// What the handler logs when the client sends back both validators of version 1.
const std::string CONDITIONAL_V1 = "\"v1\"|Wed, 16 Dec 2026 10:00:00 GMT";
const std::string CONDITIONAL_V2 = "\"v2\"|Wed, 16 Dec 2026 10:00:00 GMT";

TEST_F(KeptListTest, AnUnchangedListIsAnsweredWith304AndTheKeptBytes) {
    // Unsigned comes first because the key, once set below, stays in settings_ for the rest of the
    // test.
    for (const bool signed_lists : {false, true}) {
        SCOPED_TRACE(signed_lists ? "signed" : "unsigned");
        // Without this the second round would start with version 2 kept from the first, and its
        // first request would be conditional.
        drop_kept_list(data_.path());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            list_ = LIST_A;
            version_ = 1;
        }
        if (signed_lists) settings_.patch_list_public_keys = std::vector<std::string>{key_.public_base64()};
        signature_requests_ = 0;

        EXPECT_EQ(fetch().key, "patch_1.5");
        EXPECT_EQ(take_requests(), std::vector<std::string>{"|"});
        ASSERT_TRUE(load_kept_list(data_.path(), *settings_.patchlist_url));
        EXPECT_EQ(load_kept_list(data_.path(), *settings_.patchlist_url)->bytes, list_);

        // Unchanged: one conditional request, no body, no signature fetched again.
        EXPECT_EQ(fetch().key, "patch_1.5");
        EXPECT_EQ(take_requests(), std::vector<std::string>{CONDITIONAL_V1});
        // The count was set to 0 before the first fetch. The one signature request of the signed
        // round belongs to that fetch; the 304 added none.
        EXPECT_EQ(signature_requests_, signed_lists ? 1 : 0);

        // Changed: the conditional request gets the new list, which is kept in turn.
        publish(LIST_B);
        // publish() raised the version to 2, so "v1" no longer matches and the same conditional
        // request brings the new body. One request is enough, as the next check shows.
        EXPECT_EQ(fetch().key, "patch_1.6");
        EXPECT_EQ(take_requests(), std::vector<std::string>{CONDITIONAL_V1});
        EXPECT_EQ(load_kept_list(data_.path(), *settings_.patchlist_url)->bytes, LIST_B);
        EXPECT_EQ(fetch().key, "patch_1.6");
        EXPECT_EQ(take_requests(), std::vector<std::string>{CONDITIONAL_V2});
    }
}

TEST_F(KeptListTest, ATamperedKeptListIsDroppedAndTheListFetchedWhole) {
    struct Case {
        const char* name;
        bool signed_lists;
        std::string kept_bytes;
        bool refused;  // the kept bytes fail their checks
    };
    const std::vector<Case> cases = {
        {"signed, other bytes", true, LIST_B, true},
        {"signed, not JSON", true, "{\"patch_1.5\": [", true},
        {"unsigned, not JSON", false, "{\"patch_1.5\": [", true},
        // Without a key a well-formed list cannot be told from the one the server sent.
        {"unsigned, other bytes", false, LIST_B, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_lists)
            settings_.patch_list_public_keys = std::vector<std::string>{key_.public_base64()};
        else
            settings_.patch_list_public_keys.reset();
        drop_kept_list(data_.path());
        // Fetches LIST_A whole, so that a valid kept list with the ETag of version 1 exists to be
        // altered.
        fetch();
        std::optional<KeptList> kept = load_kept_list(data_.path(), *settings_.patchlist_url);
        ASSERT_TRUE(kept);
        // Only the bytes change. The ETag stays that of version 1, so the server answers 304 and
        // the fetch has to judge the altered bytes. Saving through save_kept_list keeps the file
        // itself readable, unlike the flipped bit further down.
        kept->bytes = c.kept_bytes;
        save_kept_list(data_.path(), *kept);
        take_requests();

        if (!c.refused) {
            // The server still holds LIST_A, whose key is patch_1.5. Getting patch_1.6 proves that
            // the kept bytes were used.
            EXPECT_EQ(fetch().key, "patch_1.6");
            EXPECT_EQ(take_requests(), std::vector<std::string>{CONDITIONAL_V1});
            continue;
        }
        EXPECT_EQ(fetch().key, "patch_1.5");
        // The second request carries no validators: with them the server would answer 304 again
        // and send no list.
        EXPECT_EQ(take_requests(), (std::vector<std::string>{CONDITIONAL_V1, "|"}));
        EXPECT_NE(log_.find("[warn] kept patch list refused"), std::string::npos) << log_;
        EXPECT_EQ(load_kept_list(data_.path(), *settings_.patchlist_url)->bytes, LIST_A);
    }

    // A kept file that is damaged, or kept for another URL, is not used at all.
    fetch();
    std::string raw = test::read_file(kept_list_file(data_.path()));
    // Flips one bit near the end and leaves the length as it was, so the damage has to be found
    // from the content.
    raw[raw.size() - 3] ^= 0x20;
    test::write_file(kept_list_file(data_.path()), raw);
    EXPECT_FALSE(load_kept_list(data_.path(), *settings_.patchlist_url));
    // With no usable kept list the fetch takes the list from the server and keeps it again, which
    // the next check sees.
    fetch();
    EXPECT_TRUE(load_kept_list(data_.path(), *settings_.patchlist_url));
    EXPECT_FALSE(load_kept_list(data_.path(), *settings_.patchlist_url + "?other"));
}

TEST_F(KeptListTest, AServerWithoutValidatorsGivesTheWholeListEveryTime) {
    validators_ = false;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch().key, "patch_1.5");
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"|", "|", "|"}));
    // With no validator there is nothing to make a later request conditional, so no file is
    // written at all.
    EXPECT_FALSE(fsys::exists(kept_list_file(data_.path())));
}

TEST_F(KeptListTest, TheListIsAskedForCompressedAndBoundedByItsDecodedSize) {
    gzip_body_ = gzipped(LIST_A);
    EXPECT_EQ(fetch().key, "patch_1.5");
    EXPECT_NE(accept_encoding_.find("gzip"), std::string::npos) << accept_encoding_;
    EXPECT_NE(accept_encoding_.find("zstd"), std::string::npos) << accept_encoding_;
    EXPECT_EQ(load_kept_list(data_.path(), *settings_.patchlist_url)->bytes, LIST_A);  // kept decoded

    // A small body that decodes past the limit is refused.
    validators_ = false;
    gzip_body_ = gzipped(std::string(PATCHLIST_MAX_BYTES + 1, ' '));
    // The compressed body must stay far below the limit, here under a hundredth of it, so that
    // only the decoded size can cause the refusal.
    ASSERT_LT(gzip_body_.size(), PATCHLIST_MAX_BYTES / 100);
    try {
        fetch();
        ADD_FAILURE() << "a list past the limit was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is larger than the"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace k9
