// Signed patch lists: base64, the Ed25519 check, and the fetch of the signature beside the
// list over a loopback server, alone and inside fetch_patch_list.

#include "update/list/signature.h"

#include "support/ed25519_key.h"
#include "support/http_server.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/patch_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

namespace k9 {
namespace {

using test::Ed25519Key;

// The decoder accepts exactly one spelling per byte string, and refusal is an empty optional, not
// an exception. Each accepted row is also encoded again, so the table pins both directions.
TEST(Base64, KnownVectorsAndOnlyTheCanonicalSpelling) {
    const struct {
        const char* text;
        // An empty text is valid and decodes to an optional that holds an empty string;
        // std::nullopt means refused. The comparison below keeps the two apart.
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"AP8=", std::string("\x00\xff", 2)},
        {"Zh==", std::nullopt},      // unused bits set
        {"Zm9=", std::nullopt},      // unused bits set
        {"Zg=", std::nullopt},       // padding short
        {"Zg", std::nullopt},        // no padding
        {"Zg===", std::nullopt},     // padding long
        {"=Zg=", std::nullopt},      // padding first
        {"Z g=", std::nullopt},      // blank inside
        {"Zm9v\n", std::nullopt},    // line break
        {"Zm9v!A==", std::nullopt},  // not in the alphabet
        {"Zm-_", std::nullopt},      // the URL-safe alphabet is another one
    };
    // Why spare bits matter: "Zg==" and "Zh==" both begin with the bits 01100110, the letter f,
    // and differ only in the four bits after them. A lax decoder would give "f" for both, and
    // encoding could restore only one of the texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(base64_encode(*c.bytes), c.text);
        }
    }
    // All 256 values, so that bytes above 0x7F, which are negative where char is signed, pass
    // through the encoder and decoder too.
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    // Lengths 1, 2 and 3 give the three endings: two padding signs, one and none. 32 and 64 are
    // the raw sizes of an Ed25519 public key and signature, and 256 brings in every byte value.
    for (std::size_t n : {1u, 2u, 3u, 32u, 64u, 256u})
        EXPECT_EQ(base64_decode(base64_encode(every_byte.substr(0, n))), every_byte.substr(0, n)) << n;
}

// signature_matches takes its keys in base64 but the signature as raw bytes. One fitting key in
// the list is enough, and a key that cannot be used is passed over, so it neither matches nor
// stops the keys after it.
TEST(SignatureMatches, OnlyTheExactBytesSignedByAListedKey) {
    const Ed25519Key key, other, rotated;
    // The newline at the end is part of what is signed. The case that changes the last byte turns
    // this 0x0A into 0x0B.
    const std::string list = "{\"patch_1.5\": [{}]}\n";
    const std::string good = key.sign(list);
    // Works on a copy, so list and good stay intact for the other rows. XOR with 1 changes any
    // byte: the opening brace 0x7B becomes 0x7A.
    auto flipped = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // The blank is outside the base64 alphabet, so this entry yields no key at all, unlike the
    // 31-byte key, which decodes but has the wrong size.
    const std::string not_a_key = "not base64";
    const struct {
        const char* name;
        std::vector<std::string> keys;
        std::string message, signature;
        bool matches;
    } cases[] = {
        {"signed list", {key.public_base64()}, list, good, true},
        {"first byte of the list changed", {key.public_base64()}, flipped(list, 0), good, false},
        {"last byte of the list changed", {key.public_base64()}, flipped(list, list.size() - 1), good, false},
        {"one more byte", {key.public_base64()}, list + " ", good, false},
        {"signature byte changed", {key.public_base64()}, list, flipped(good, 10), false},
        {"signature cut short", {key.public_base64()}, list, good.substr(0, 63), false},
        {"signed by another key", {key.public_base64()}, list, other.sign(list), false},
        {"either of two keys: the first", {key.public_base64(), rotated.public_base64()}, list, good, true},
        {"either of two keys: the second", {other.public_base64(), key.public_base64()}, list, good, true},
        {"neither of two keys", {other.public_base64(), rotated.public_base64()}, list, good, false},
        {"a key that does not decode, then the right one", {not_a_key, key.public_base64()}, list, good, true},
        {"a key that does not decode", {not_a_key}, list, good, false},
        {"a 31-byte key", {Ed25519Key::base64(key.public_raw().substr(0, 31))}, list, good, false},
        {"no keys", {}, list, good, false},
        {"empty list signed", {key.public_base64()}, "", key.sign(""), true},
    };
    // Unusable keys and short signatures must give a plain false; an exception here would end the
    // test as a failure.
    for (const auto& c : cases) EXPECT_EQ(signature_matches(c.keys, c.message, c.signature), c.matches) << c.name;
}

// The signature is handled here as the text of its file. Failure is a std::runtime_error that
// begins with SIGNATURE_MISMATCH and names the URL passed in.
TEST(VerifyPatchListSignature, TheFileIsOneLineOfBase64) {
    const Ed25519Key key;
    const std::vector<std::string> keys{key.public_base64()};
    const std::string list = "{}";
    const std::string line = Ed25519Key::base64(key.sign(list));
    // Blanks and line ends around the one line are ignored, whether the file was saved with LF,
    // CRLF or no line end.
    for (const std::string& text : {line, line + "\n", line + "\r\n", "  " + line + " \n"})
        EXPECT_NO_THROW(verify_patch_list_signature(keys, list, text, "sig")) << text;

    // The rows fail for different reasons. 128 times 'a' is valid base64 but decodes to 96 bytes,
    // not 64; 48 bytes encode to 64 characters, the right count only if the text were taken as
    // raw; the last is a well-formed signature of other bytes.
    const struct {
        const char* name;
        std::string text;
    } bad[] = {
        {"empty", ""},
        {"two signatures", line + "\n" + line + "\n"},
        {"hexadecimal", std::string(128, 'a')},
        {"48 bytes", Ed25519Key::base64(std::string(48, 'x'))},
        {"signature of other bytes", Ed25519Key::base64(key.sign("{ }"))},
    };
    for (const auto& b : bad) {
        try {
            verify_patch_list_signature(keys, list, b.text, "http://host/patchlist.json.sig");
            // Reached only when the call returned. ADD_FAILURE does not throw, so the remaining
            // rows still run.
            ADD_FAILURE() << b.name << " accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this is a test for the prefix.
            EXPECT_EQ(what.rfind(std::string(SIGNATURE_MISMATCH), 0), 0u) << b.name << ": " << what;
            EXPECT_NE(what.find("http://host/patchlist.json.sig"), std::string::npos) << b.name << ": " << what;
        }
    }
}

// A patch list folder on a loopback server: the list, and whatever `sig` answers for the
// signature. Counts the signature requests.
struct ListServer {
    test::LoopbackServer http;
    // The handlers read list and sig on server threads without a lock, so a test may change them
    // only between fetches.
    std::string list;
    // Empty until a test sets it, and calling an empty std::function throws, so it must be set
    // before a signature is requested.
    std::function<void(httplib::Response&)> sig;
    std::atomic<int> sig_requests{0};

    // The handlers capture this, so the object has to stay where it was built for as long as the
    // server runs.
    ListServer() {
        http.server().Get("/Kelmora9patcherlist/patchlist.json",
                          [this](const httplib::Request&, httplib::Response& res) { res.set_content(list, "application/json"); });
        http.server().Get("/Kelmora9patcherlist/patchlist.json.sig", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the answer is written, so the count is up to date once the client has
            // its response.
            ++sig_requests;
            sig(res);
        });
        // One request per connection: httplib then closes it, and no worker is left waiting on a
        // connection the client keeps idle.
        http.server().set_keep_alive_max_count(1);
        http.start();
    }
    std::string list_url() const { return http.base() + "/Kelmora9patcherlist/patchlist.json"; }
};

TEST(FetchPatchlistSigned, SignatureFetchedBesideTheListAndCheckedBeforeParsing) {
    const Ed25519Key key, other;
    ListServer server;
    const std::string signed_list =
        R"({"serial": 1, "expires": "2999-01-01T00:00:00Z", "patcher": {"hash": "ab"}, "patch_1.5": [{}]})";
    // Made of valid base64 letters and served with status 200, so its length is what sets it
    // apart. It must count as a mismatch, not as a missing signature.
    const std::string oversized(SIGNATURE_FILE_LIMIT + 1000, 'A');
    // The returned handler owns copies of status and body, because it runs after this lambda's
    // arguments are gone.
    auto serve = [](int status, std::string body) {
        return [status, body](httplib::Response& res) {
            res.status = status;
            res.set_content(body, "text/plain");
        };
    };
    const struct {
        const char* name;
        std::string list;   // what the server sends as the list
        std::function<void(httplib::Response&)> sig;
        const char* fails_with;  // nullptr: the list is returned
    } cases[] = {
        {"signed", signed_list, serve(200, key.signature_file(signed_list)), nullptr},
        {"no signature file", signed_list, serve(404, "not here"), "patch list signature missing"},
        {"signature server error", signed_list, serve(503, ""), "patch list signature missing"},
        {"list changed after signing",
         R"({"serial": 1, "expires": "2999-01-01T00:00:00Z", "patcher": {"hash": "cd"}, "patch_1.5": [{}]})",
         serve(200, key.signature_file(signed_list)), "patch list signature does not match"},
        {"signed by another key", signed_list, serve(200, other.signature_file(signed_list)),
         "patch list signature does not match"},
        {"signature file far too long", signed_list, serve(200, oversized), "patch list signature does not match"},
        // Not JSON, but unsigned: the signature fails first, so nothing of it was parsed.
        {"unsigned garbage", "{not json", serve(404, ""), "patch list signature missing"},
        // Signed but not JSON: the signature passes, then the parse fails.
        {"signed garbage", "{not json", serve(200, key.signature_file("{not json")), "not valid JSON"},
    };

    HttpClient client;
    Settings settings;
    settings.patchlist_url = server.list_url();
    // Only key is listed, so a signature by other is well formed but comes from a key the settings
    // do not know.
    settings.patch_list_public_keys = std::vector<std::string>{key.public_base64()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.list = c.list;
        server.sig = c.sig;
        const int before = server.sig_requests;
        // The key is read from the JSON, so getting "patch_1.5" shows that the parse was reached
        // and passed.
        if (!c.fails_with) {
            EXPECT_EQ(fetch_patch_list(client, settings).key, "patch_1.5");
        } else {
            try {
                fetch_patch_list(client, settings);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.fails_with), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(server.http.base()), std::string::npos)
                    << "the text names the URL: " << e.what();
            }
        }
        // Holds for the failing rows too: a 503 is not asked for again, and a list that is not
        // JSON still has its signature fetched first.
        EXPECT_EQ(server.sig_requests - before, 1) << "one signature fetch per list fetch";
    }

    // Without keys: today's behaviour, the signature is never asked for, even when it is wrong.
    server.list = signed_list;
    // A signature that could not pass, so any check made by mistake would show as an exception
    // below.
    server.sig = serve(200, other.signature_file("something else"));
    // No value and an empty vector both switch the check off. That choice is made in
    // fetch_patch_list, since signature_matches itself answers false for an empty key list.
    for (const std::optional<std::vector<std::string>>& keys :
         {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
        settings.patch_list_public_keys = keys;
        const int before = server.sig_requests;
        EXPECT_EQ(fetch_patch_list(client, settings).key, "patch_1.5");
        EXPECT_EQ(server.sig_requests, before);
    }
}

// The suffix goes after the full file name, extension included, which is the path ListServer
// answers.
TEST(SignatureUrl, BesideTheList) {
    EXPECT_EQ(signature_url("https://patch.example.net/Kelmora9patcherlist/patchlist.json"),
              "https://patch.example.net/Kelmora9patcherlist/patchlist.json.sig");
}

}  // namespace
}  // namespace k9
