/*
 * Runs the HTTP client and its transfer pool against servers on the same machine and checks
 * bodies, error texts and connection counts. Single fetches go through helpers that record what
 * the callbacks received; pool tests mostly go through one loop that refills free slots and drives
 * the pool from the test's thread. A shared fixture offers routes that each stage one behaviour,
 * such as a stall or a cut body, and notes the client port of each request, which tells
 * connections apart. Handlers run on server threads, so what they record for a test is atomic or
 * guarded by a mutex.
 */
#include "update/net/http_client.h"

#include "support/http_server.h"
#ifndef _WIN32
#include "support/connect_proxy.h"  // POSIX sockets
#include "support/nginx.h"  // a Linux program: no HTTP/2 server under Wine
#endif
#include "support/temp_folder.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace k9 {
namespace {

using test::LoopbackServer;
namespace fs = std::filesystem;

// The same index gives the same byte at any length. i * 7 alone would repeat every 256 bytes, so i
// / 1000 shifts the pattern: byte 0 is 0, while byte 1024 is (7168 + 1) & 0xFF = 1. Blocks that
// are lost, doubled or swapped therefore tend to show in a comparison.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    return s;
}

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand.
std::string gzip(const std::string& data) {
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own, to match the Content-Encoding the route declares.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    // zlib's next_in is not const by default, but deflate only reads from it, so the cast does not
    // lead to a write into data.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the worst-case buffer down to the bytes actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Lets handlers that wait (stalls) finish before the server shuts down.
struct Release {
    std::atomic<bool> flag{false};
    // Polls every 20 ms until the flag is set. The limit max_s lets a handler end even if nobody
    // sets it.
    void wait_in_handler(double max_s) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_s);
        while (!flag && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

struct Fetch {
    // Stays empty when the header callback never ran, which is how tests see that a response was
    // refused before the caller heard of it.
    std::optional<ResponseInfo> info;
    std::string body;
    std::vector<std::size_t> chunk_sizes;
    // Also stays false when get_stream throws, since the assignment is then never reached.
    bool complete = false;
};

// Both callbacks let the transfer go on, so it ends only by completion, timeout or failure. An
// HttpError is not caught here and fails the calling test.
Fetch fetch(HttpClient& client, const std::string& url, double timeout_s = 10) {
    Fetch f;
    f.complete = client.get_stream(
        url, timeout_s, [&](const ResponseInfo& info) { f.info = info; },
        [&](const char* data, std::size_t size) {
            f.body.append(data, size);
            f.chunk_sizes.push_back(size);
            return true;
        });
    return f;
}

// Turns an HttpError into its text so that tests can compare it. A caller that passes seen also
// gets whatever the callbacks received before the failure; other exception types pass through.
std::string error_of(HttpClient& client, const std::string& url, Fetch* seen = nullptr, double timeout_s = 10) {
    Fetch local;
    // The callbacks write straight into the caller's object, so its contents survive the
    // exception.
    Fetch& f = seen != nullptr ? *seen : local;
    try {
        f.complete = client.get_stream(
            url, timeout_s, [&](const ResponseInfo& info) { f.info = info; },
            [&](const char* data, std::size_t size) {
                f.body.append(data, size);
                return true;
            });
    } catch (const HttpError& e) {
        return e.what();
    }
    // Also the result when get_stream returned false without throwing; f.complete tells the two
    // apart.
    return "(no error)";
}

class HttpClientTest : public ::testing::Test {
protected:
    // Routes are set up before the server starts. Several handlers capture the fixture itself and
    // read payload and release from server threads.
    void SetUp() override {
        server.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/final", 302);
        });
        server.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("final body", "application/octet-stream");
        });
        // The digits in the path become the status, and the body is a marker that must never turn
        // up in a chunk callback.
        server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("an error page that must not reach the caller", "application/octet-stream");
        });
        // A browser check can be told by this header or by marks in the page. This route has the
        // header only, and the three after it have one mark each in the body, so each sign is
        // tested on its own.
        server.server().Get("/challenge/header", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_header("cf-mitigated", "challenge");
            res.set_content("<html>blocked</html>", "application/octet-stream");
        });
        server.server().Get("/challenge/moment", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("<html><title>Just a moment...</title></html>", "application/octet-stream");
        });
        server.server().Get("/challenge/widget", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content("<div id=\"cf-chl-widget-a1\"></div>", "application/octet-stream");
        });
        server.server().Get("/challenge/script", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("<script>window._cf_chl_opt={cvId: '3'};</script>", "application/octet-stream");
        });
        // Sent without a Content-Length. httplib calls the provider again with a growing offset
        // until done() is called, which writes the closing chunk.
        server.server().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= payload.size()) {
                    sink.done();
                    return true;
                }
                // Pieces of 10000 bytes, 100 in all, much smaller than the chunks the client hands
                // on, so the client has to gather them.
                std::size_t n = std::min<std::size_t>(10000, payload.size() - offset);
                return sink.write(payload.data() + offset, n);
            });
        });
        // Compressed whether or not the request offered to accept gzip.
        server.server().Get("/gzip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(payload), "application/octet-stream");
        });
        // Announces 100 bytes and sends none: the headers go out and then nothing follows. The
        // wait ends when TearDown sets the flag, or after 30 s, and returning false drops the
        // connection.
        server.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "application/octet-stream", [this](std::size_t, std::size_t, httplib::DataSink&) {
                release.wait_in_handler(30);
                return false;
            });
        });
        // Promises all 1000000 bytes but writes only at offsets 0, 100000 and 200000. The call at
        // 300000 fails, so the body ends 700000 bytes short.
        server.server().Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(payload.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset >= 300000) return false;  // drop the connection
                                         return sink.write(payload.data() + offset, 100000);
                                     });
        });
        server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname", 302);
        });
        server.server().Get("/cookie/set", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "clearance=k9ok; Path=/");
            res.set_content("set", "application/octet-stream");
        });
        // Sends the request's Cookie header back as the body, which is empty when no cookie came.
        server.server().Get("/cookie/check", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Cookie"), "application/octet-stream");
        });
        // One value per line in a fixed order, so a test can tie a value to its header by
        // including the line break before it.
        server.server().Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("User-Agent") + "\n" + req.get_header_value("Accept") + "\n" +
                                req.get_header_value("Accept-Language"),
                            "application/octet-stream");
        });
        // Called for each handled request. A new TCP connection from the client comes from another
        // local port, so the size of the set is the number of connections, however many requests
        // each carried.
        server.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard<std::mutex> lock(ports_mutex);
            ports.insert(req.remote_port);
        });
        server.start();
    }

    // The flag goes first, because stopping the server waits for its handlers and /stall could
    // hold it for up to 30 s. The stop must happen here, since ports and ports_mutex are declared
    // after server and are destroyed before it, while the logger still uses them.
    void TearDown() override {
        release.flag = true;
        server.stop();
    }

    std::string url(const std::string& path) const { return server.base() + path; }

    // Larger than three full chunks of 256 KiB, so both full chunks and a shorter last one occur.
    std::string payload = pattern_bytes(1000000);
    Release release;
    LoopbackServer server;
    std::mutex ports_mutex;
    std::set<int> ports;
};

TEST_F(HttpClientTest, FollowsRedirectToFinalResponse) {
    HttpClient client;
    Fetch f = fetch(client, url("/start"));
    ASSERT_TRUE(f.complete);
    EXPECT_EQ(f.body, "final body");
    ASSERT_TRUE(f.info);
    EXPECT_EQ(f.info->status, 200);
    EXPECT_EQ(f.info->effective_url, url("/final"));
    // The length of "final body", so the figures come from the last response and not from the 302
    // before it.
    EXPECT_EQ(f.info->content_length, std::optional<std::int64_t>(10));

    long status = 0;
    EXPECT_EQ(client.get(url("/start"), 10, &status), "final body");
    EXPECT_EQ(status, 200);
}

TEST_F(HttpClientTest, ErrorStatusFailsWithoutBodyReachingCaller) {
    HttpClient client;
    for (int code : {400, 403, 404, 500, 503, 599}) {
        SCOPED_TRACE(code);
        const std::string u = url("/status/" + std::to_string(code));
        Fetch seen;
        const std::string e = error_of(client, u, &seen);
        EXPECT_NE(e.find(u), std::string::npos) << e;
        EXPECT_NE(e.find("HTTP " + std::to_string(code)), std::string::npos) << e;
        // 403 and 503 are also the statuses of the browser check pages. Without one of the marks
        // they must remain ordinary errors.
        EXPECT_EQ(e.find("browser check"), std::string::npos) << e;
        // Neither callback may have run: a caller that writes chunks to disk must not be handed an
        // error page.
        EXPECT_FALSE(seen.info);
        EXPECT_TRUE(seen.body.empty());
    }
    long status = 0;
    EXPECT_THROW(client.get(url("/status/404"), 10, &status), HttpError);
}

// The whole text is compared, so the wording is fixed here along with the URL and status.
TEST_F(HttpClientTest, BrowserCheckChallengeIsNamed) {
    HttpClient client;
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/challenge/header", 403},
                    {"/challenge/moment", 503},
                    {"/challenge/widget", 403},
                    {"/challenge/script", 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetch seen;
        EXPECT_EQ(error_of(client, url(c.path), &seen),
                  url(c.path) + ": the server's CDN demanded a browser check (HTTP " + std::to_string(c.status) +
                      ") that the patcher cannot pass");
        // The client has to look into the page to find the marks, yet none of it may be passed on.
        EXPECT_TRUE(seen.body.empty());
    }
}

TEST_F(HttpClientTest, StreamsChunkedBodyInChunksOfAtMost256KiB) {
    HttpClient client;
    Fetch f = fetch(client, url("/chunked"));
    ASSERT_TRUE(f.complete);
    ASSERT_TRUE(f.info);
    EXPECT_FALSE(f.info->content_length);
    EXPECT_EQ(f.body, payload);
    // Small network pieces are gathered: full chunks, then the rest.
    ASSERT_EQ(f.chunk_sizes.size(), 4u);
    // 1000000 bytes make three chunks of 262144, together 786432, and a last one of 213568. The
    // ASSERT above must come first, as back() needs a chunk to exist.
    for (std::size_t i = 0; i + 1 < f.chunk_sizes.size(); ++i) EXPECT_EQ(f.chunk_sizes[i], 262144u);
    EXPECT_EQ(f.chunk_sizes.back(), payload.size() - 3 * 262144u);
}

// content_length is the size on the wire, while the chunks carry decoded bytes, so a caller cannot
// measure the body against it when the server compressed it.
TEST_F(HttpClientTest, DecodesContentEncodingAndReportsLengthAsSent) {
    HttpClient client;
    Fetch f = fetch(client, url("/gzip"));
    ASSERT_TRUE(f.complete);
    EXPECT_EQ(f.body, payload);
    ASSERT_TRUE(f.info && f.info->content_length);
    // Compressing the same payload with the same settings gives the same size again, so the
    // expected length can be worked out here.
    EXPECT_EQ(*f.info->content_length, static_cast<std::int64_t>(gzip(payload).size()));
    EXPECT_LT(*f.info->content_length, static_cast<std::int64_t>(payload.size()));
}

TEST_F(HttpClientTest, StallAfterHeadersTimesOut) {
    HttpClient client;
    Fetch seen;
    // The limit is on silence, not on the whole transfer: the headers arrive, and one second
    // without data then ends it.
    const std::string e = error_of(client, url("/stall"), &seen, 1.0);
    EXPECT_EQ(e, url("/stall") + ": no data received for 1 s");
    EXPECT_TRUE(seen.info);  // the headers did arrive

    HttpOptions scaled;
    scaled.timeout_scale = 0.01;  // 120 s becomes 1.2 s
    HttpClient fast(scaled);
    // The message gives the scaled time, not the 120 s asked for. Without the scale the route
    // would give up first, after 30 s, and the error would be a different one.
    EXPECT_EQ(error_of(fast, url("/stall"), nullptr, 120), url("/stall") + ": no data received for 1.2 s");
}

TEST_F(HttpClientTest, ConnectionCutMidBodyFails) {
    HttpClient client;
    Fetch seen;
    const std::string e = error_of(client, url("/cut"), &seen);
    // The text begins with the URL that was asked for, followed by a colon and the cause.
    EXPECT_EQ(e.rfind(url("/cut") + ": ", 0), 0u) << e;
    EXPECT_NE(e.find("remaining"), std::string::npos) << e;  // libcurl: "...N bytes remaining to read"
    EXPECT_LT(seen.body.size(), payload.size());
}

// A server must not be able to point the client at a local file. The error starts with the URL the
// caller asked for, not the redirect's target, and not even the 302's headers are reported.
TEST_F(HttpClientTest, RedirectToFileUrlIsRefused) {
    HttpClient client;
    Fetch seen;
    const std::string e = error_of(client, url("/to-file"), &seen);
    EXPECT_EQ(e.rfind(url("/to-file") + ": ", 0), 0u) << e;
    EXPECT_NE(e.find("file"), std::string::npos) << e;
    EXPECT_FALSE(seen.info);
    EXPECT_TRUE(seen.body.empty());
}

TEST_F(HttpClientTest, KeepsCookiesAcrossFetches) {
    HttpClient client;
    client.get(url("/cookie/set"), 10);
    // Only name and value go back to the server; the Path attribute steers the client and is not
    // sent.
    EXPECT_EQ(client.get(url("/cookie/check"), 10), "clearance=k9ok");
    HttpClient other;  // cookies belong to one client
    EXPECT_EQ(other.get(url("/cookie/check"), 10), "");
}

// An error status must leave the connection usable: over HTTP/1.1 that requires the 404's body to
// be dealt with before the next request.
TEST_F(HttpClientTest, ReusesOneConnectionAcrossFetchesAndErrors) {
    HttpClient client;
    client.get(url("/final"), 10);
    EXPECT_THROW(client.get(url("/status/404"), 10), HttpError);
    client.get(url("/final"), 10);
    // Follows the redirect on the same host, so this call makes two requests and the test five in
    // all, each expected from the same port.
    client.get(url("/start"), 10);
    // The logger writes to the set on server threads, so even this read needs the lock.
    std::lock_guard<std::mutex> lock(ports_mutex);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpClientTest, PresentsBrowserOrPlainIdentity) {
    HttpClient browser;
    const std::string b = browser.get(url("/echo-headers"), 10);
    EXPECT_EQ(b.rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u) << b;
    // The line break in front ties the text to the start of the Accept line; found anywhere else
    // it would prove nothing.
    EXPECT_NE(b.find("\ntext/html,"), std::string::npos) << b;
    EXPECT_NE(b.find("\nen-US,en;q=0.9"), std::string::npos) << b;

    HttpOptions plain_options;
    plain_options.browser_identity = false;
    HttpClient plain(plain_options);
    EXPECT_EQ(plain.get(url("/echo-headers"), 10).rfind("Kelmora9Patcher\n", 0), 0u);

    // With the browser identity off, a user_agent given in the options replaces the default name.
    plain_options.user_agent = "Kelmora9Patcher/news";
    HttpClient named(plain_options);
    EXPECT_EQ(named.get(url("/echo-headers"), 10).rfind("Kelmora9Patcher/news\n", 0), 0u);
}

TEST_F(HttpClientTest, CallerCanEndTransfer) {
    // From the chunk callback: the call returns false.
    HttpClient client;
    int chunks = 0;
    // Ending the transfer from the callback is the caller's own choice, so it is reported as false
    // and not as an exception. The header callback may be null.
    EXPECT_FALSE(client.get_stream(url("/chunked"), 10, nullptr, [&](const char*, std::size_t) {
        ++chunks;
        return false;
    }));
    // After the callback has said stop, no further chunk is delivered, although the body would
    // fill four.
    EXPECT_EQ(chunks, 1);

    // A failure raised in a callback reaches the caller unchanged.
    EXPECT_THROW(client.get_stream(url("/chunked"), 10, nullptr,
                                   [](const char*, std::size_t) -> bool { throw std::invalid_argument("disk full"); }),
                 std::invalid_argument);

    // From another thread through the abort flag, while the server sends nothing.
    std::atomic<bool> abort{false};
    HttpOptions options;
    // The client is given a pointer to the flag, so the flag has to live as long as the client is
    // used.
    options.abort = &abort;
    HttpClient abortable(options);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = true;
    });
    // The server is silent here, so no callback could end this call: the client must look at the
    // flag while it waits. The 60 s limit is far off, so a quick false comes from the flag.
    EXPECT_FALSE(abortable.get_stream(url("/stall"), 60, nullptr, [](const char*, std::size_t) { return true; }));
    aborter.join();
    // The flag is still set, so this fetch ends as well. get() returns just a body and cannot say
    // that it is incomplete, hence the exception.
    EXPECT_THROW(abortable.get(url("/final"), 60), HttpError);
}

TEST_F(HttpClientTest, ConnectionRefusedNamesUrlAndCause) {
    // Starting and stopping a server yields a port on which nothing listens any more. The URL is
    // built before the stop, while the server still has its address.
    LoopbackServer closed;
    closed.start();
    const std::string u = closed.base() + "/x";
    closed.stop();
    HttpClient client;
    const std::string e = error_of(client, u);
    EXPECT_EQ(e.rfind(u + ": Couldn't connect to server", 0), 0u) << e;
}

// ---- many transfers at once ---------------------------------------------------------------

struct PoolFetch {
    std::string url;
    std::string body;
    TransferPool::Outcome outcome;
    // Set by the end callback, so a default outcome can be told from a reported one.
    bool done = false;
};

// Runs every fetch through the pool, starting the next one as soon as a slot is free.
// `most` (when given) gets the most transfers the pool had in flight at once.
void run_all(TransferPool& pool, std::vector<PoolFetch>& fetches, double timeout_s = 10, std::size_t* most = nullptr) {
    std::size_t next = 0;
    // An upper limit for the whole batch, so a pool that never finishes fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        while (next < fetches.size() && pool.free_slots() > 0) {
            // The callbacks keep a reference to this element, so the vector must not grow or move
            // until the pool is done with it.
            PoolFetch& f = fetches[next++];
            TransferPool::Request req;
            req.url = f.url;
            req.timeout_s = timeout_s;
            req.on_chunk = [&f](const char* data, std::size_t size) {
                f.body.append(data, size);
                return true;
            };
            pool.start(std::move(req), [&f](const TransferPool::Outcome& o) {
                f.outcome = o;
                f.done = true;
            });
        }
        // Only start() adds transfers, so the count right after refilling is the highest of this
        // round.
        if (most != nullptr) *most = std::max(*most, pool.in_flight());
        // Both conditions are needed: the last fetches may have been started but not ended, or the
        // pool may be empty while some still wait their turn.
        if (next == fetches.size() && pool.in_flight() == 0) return;
        // A short slice, so that slots freed meanwhile are filled again soon.
        pool.run(0.05);
    }
    // Reached only when the deadline has passed, as success returns from inside the loop.
    ADD_FAILURE() << "the pool did not finish its transfers";
}

// Six fetches share four slots, so the failures overlap. Each must give the same text as the
// client alone, and a failure must not spill over to its neighbours.
TEST_F(HttpClientTest, PoolFailsAsTheClientDoesAndTellsCutsApart) {
    HttpClient client;
    TransferPool pool(client, 4);
    const struct {
        const char* path;
        // True where the connection broke. A status, a browser check or a refused redirect is a
        // definite answer, not a cut.
        bool network_cut;
    } cases[] = {
        {"/status/404", false},       {"/status/503", false}, {"/challenge/header", false},
        {"/challenge/moment", false}, {"/cut", true},         {"/to-file", false},
    };
    std::vector<PoolFetch> fetches;
    for (const auto& c : cases) fetches.push_back({url(c.path), "", {}, false});
    run_all(pool, fetches);
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        ASSERT_TRUE(fetches[i].done);
        EXPECT_FALSE(fetches[i].outcome.complete);
        EXPECT_EQ(fetches[i].outcome.error, error_of(client, url(cases[i].path)));
        EXPECT_EQ(fetches[i].outcome.network_cut, cases[i].network_cut);
        // Limited to the status pages because /cut rightly delivers the part of its body that
        // arrived before the break.
        if (std::string(cases[i].path).rfind("/status", 0) == 0) {
            EXPECT_EQ(fetches[i].body, "") << "an error page reached the caller";
        }
    }
}

// One transfer is silent while the other runs to its end on the same pool, so data for one must
// not reset the clock of the other. A stall is reported as a network cut.
TEST_F(HttpClientTest, PoolStallCountsForEachTransferAndNamesIt) {
    HttpOptions options;
    options.timeout_scale = 0.01;  // 100 s become 1 s
    HttpClient client(options);
    TransferPool pool(client, 2);
    std::vector<PoolFetch> fetches{{url("/stall"), "", {}, false}, {url("/chunked"), "", {}, false}};
    run_all(pool, fetches, 100);
    EXPECT_TRUE(fetches[1].outcome.complete);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(fetches[1].body == payload);
    EXPECT_FALSE(fetches[0].outcome.complete);
    EXPECT_TRUE(fetches[0].outcome.network_cut);
    EXPECT_EQ(fetches[0].outcome.error, url("/stall") + ": no data received for 1 s");
}

// A transfer that ends while run() reads what had already arrived frees its slot at once:
// run() returns without waiting out its slice, which on a slow link would leave the slot
// empty for a whole round trip. The server holds its answer until the request is surely out,
// then the answer waits in the socket before the one long run() that must pick it up.
TEST(TransferPoolRun, ReturnsOnceATransferHasEnded) {
    LoopbackServer server;
    std::atomic<bool> asked{false};
    std::atomic<bool> answer{false};
    // The server closes the connection after this one answer, so stopping it later does not wait
    // on an idle connection.
    server.server().set_keep_alive_max_count(1);
    server.server().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
        asked = true;
        // At most 2000 waits of 10 ms, or 20 s, so the handler ends even if the test stops early.
        for (int i = 0; i < 2000 && !answer.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("held body", "application/octet-stream");
    });
    server.start();
    HttpClient client;
    TransferPool pool(client, 2);
    PoolFetch f{server.base() + "/held", "", {}, false};
    TransferPool::Request req;
    req.url = f.url;
    req.timeout_s = 60;
    req.on_chunk = [&f](const char* data, std::size_t size) {
        f.body.append(data, size);
        return true;
    };
    pool.start(std::move(req), [&f](const TransferPool::Outcome& o) {
        f.outcome = o;
        f.done = true;
    });
    // The request only goes out while the pool is driven, so the loop runs it in short slices
    // until the handler reports that it was asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!asked.load() && std::chrono::steady_clock::now() < deadline) pool.run(0.05);
    ASSERT_TRUE(asked.load()) << "the request never reached the server";
    ASSERT_FALSE(f.done);
    answer = true;
    // The pool is not run during this pause, so the answer reaches the socket and waits there
    // unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = std::chrono::steady_clock::now();
    // Asks for a slice of 30 s with one of two slots free. It must come back as soon as the
    // waiting answer has been read and the transfer has ended.
    pool.run(30);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    ASSERT_TRUE(f.done);
    EXPECT_TRUE(f.outcome.complete) << f.outcome.error;
    EXPECT_EQ(f.body, "held body");
    // 10 s leaves room for a slow machine and is still well below the 30 s of a full slice.
    EXPECT_LT(waited, 10.0) << "run() waited out its slice with a free slot";
    EXPECT_EQ(pool.free_slots(), 2u);
    server.stop();
}

TEST_F(HttpClientTest, PoolSharesCookiesAndKeepsConnections) {
    // Lets a connection carry all the requests, so that any extra connection is the pool's doing
    // and not the server closing early.
    server.server().set_keep_alive_max_count(100);
    HttpClient client;
    // The cookie is set through the client and not the pool; the pool's transfers must send it all
    // the same.
    client.get(url("/cookie/set"), 10);
    TransferPool pool(client, 3);
    std::vector<PoolFetch> fetches;
    for (int i = 0; i < 12; ++i) fetches.push_back({url("/cookie/check"), "", {}, false});
    run_all(pool, fetches);
    long opened = 0;
    for (const PoolFetch& f : fetches) {
        EXPECT_TRUE(f.outcome.complete) << f.outcome.error;
        EXPECT_EQ(f.body, "clearance=k9ok");
        EXPECT_EQ(f.outcome.http_major, 1);
        // new_connections counts what a transfer had to open, so the sum is the number of
        // connections the pool added.
        opened += f.outcome.new_connections;
    }
    // Three transfers start together, and over HTTP/1.1 the client's open connection can carry one
    // at a time, so at least one more is needed. The upper bound is the pool's limit of three.
    EXPECT_GE(opened, 1);
    EXPECT_LE(opened, 3) << "kept-alive connections were not reused";
}

// Over plain http libcurl cannot learn before a response whether the server multiplexes: the
// pool must not hold transfers back waiting for the first one. The large body is held open by
// the server until every small request has reached it (or 20 s have passed), so the verdict is
// the server's own record, not a timing.
TEST(TransferPoolPlainHttp, SmallTransfersRunBesideALargeOne) {
    LoopbackServer server;
    std::mutex mutex;
    std::condition_variable changed;
    // Counters shared by the handlers and the test under the mutex. The first wakes the large body
    // at 8; the second counts only small requests that came before it was let go, and is the
    // verdict.
    int small_seen = 0;
    int small_while_large_open = 0;
    // Set once the large body is let go; a small request that arrives before the large one
    // does not wait for it either, so it counts too.
    bool large_released = false;
    std::set<int> connections;
    const std::string large_body = pattern_bytes(3 * 1000 * 1000);
    // httplib keeps a worker on a connection for as long as it stays open. Twelve workers cover
    // the eight connections the pool may open, so a small request is never held up by the server
    // itself.
    server.server().new_task_queue = [] { return new httplib::ThreadPool(12); };
    server.server().Get("/large", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.insert(req.remote_port);
        }
        res.set_content_provider(large_body.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         // The first bytes go out at once, the rest once the small ones came.
                                         return sink.write(large_body.data(), 100000);
                                     }
                                     // The second call, since the first wrote exactly 100000
                                     // bytes. The large transfer is now visibly under way but far
                                     // from complete.
                                     if (offset == 100000) {
                                         std::unique_lock<std::mutex> lock(mutex);
                                         // wait_for gives up the mutex while it waits, without
                                         // which the small handlers could not count themselves.
                                         // After 20 s it goes on regardless, so a pool that holds
                                         // transfers back fails the count below and does not hang.
                                         changed.wait_for(lock, std::chrono::seconds(20), [&] { return small_seen == 8; });
                                         large_released = true;
                                     }
                                     const std::size_t n = std::min<std::size_t>(100000, large_body.size() - offset);
                                     return sink.write(large_body.data() + offset, n);
                                 });
    });
    server.server().Get(R"(/small/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++small_seen;
            // Read under the same lock that sets the flag, so each small request falls clearly
            // before or after the release.
            if (!large_released) ++small_while_large_open;
            connections.insert(req.remote_port);
        }
        changed.notify_all();
        res.set_content("small " + req.matches[1].str(), "application/octet-stream");
    });
    server.start();

    for (bool browser : {true, false}) {
        SCOPED_TRACE(browser ? "browser identity" : "plain identity");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The second round needs fresh counts: a small_seen left at 8 would let the large body
            // go at once.
            small_seen = small_while_large_open = 0;
            large_released = false;
            connections.clear();
        }
        HttpOptions options;
        options.browser_identity = browser;
        HttpClient client(options);
        // At most 8 connections, and up to 32 transfers where the server multiplexes, which plain
        // HTTP/1.1 does not.
        TransferPool pool(client, 8, 32);
        std::vector<PoolFetch> fetches{{server.base() + "/large", "", {}, false}};
        for (int i = 0; i < 8; ++i) fetches.push_back({server.base() + "/small/" + std::to_string(i), "", {}, false});
        // The stall limit of 40 s is longer than the 20 s the server may hold the body, so holding
        // back shows in the count and not as a timeout.
        run_all(pool, fetches, 40);
        EXPECT_TRUE(fetches[0].outcome.complete) << fetches[0].outcome.error;
        EXPECT_TRUE(fetches[0].body == large_body);
        for (std::size_t i = 1; i < fetches.size(); ++i) {
            EXPECT_TRUE(fetches[i].outcome.complete) << fetches[i].outcome.error;
            // Element 0 is the large body, so element i asked for /small/(i - 1).
            EXPECT_EQ(fetches[i].body, "small " + std::to_string(i - 1));
            EXPECT_EQ(fetches[i].outcome.http_major, 1);
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(small_while_large_open, 8) << "small transfers waited for the large one";
        // One HTTP/1.1 connection cannot carry a small answer in the middle of the large one, so
        // there must have been a second.
        EXPECT_GT(connections.size(), 1u);
        EXPECT_LE(connections.size(), 8u) << "more HTTP/1.1 connections than the pool may open";
    }
    server.stop();
}

#ifndef _WIN32
// Over HTTP/2 the pool carries up to its stream limit on one connection; a server that allows
// fewer streams gets no more than it allows, and every transfer still completes.
TEST(TransferPoolHttp2, StreamsShareOneTlsConnection) {
    if (test::NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
    test::TempFolder dir;
    const test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    const fs::path site = dir.path() / "site";
    fs::create_directories(site);
    // More than the pool's 32 streams, so the limit is actually reached and later files have to
    // wait for a slot.
    constexpr int FILES = 48;
    std::vector<std::string> contents;
    for (int i = 0; i < FILES; ++i) {
        // From 20000 to 255000 bytes, each size different. The pattern starts alike in every file,
        // so it is the length that reveals a body given to the wrong transfer.
        contents.push_back(pattern_bytes(20000 + 5000 * static_cast<std::size_t>(i)));
        test::write_file(site / ("f" + std::to_string(i) + ".bin"), contents.back());
    }
    const struct {
        const char* server_config;
        std::size_t most_in_flight;  // the pool's own count
        // With 6 streams to a connection, 32 transfers at once need 6 connections (5 carry only
        // 30), which stays within the pool's limit of 8.
        long connections_at_most;
    } cases[] = {
        {"", 32, 1},
        // libcurl keeps a connection within the server's limit and opens another for the rest.
        {"http2_max_concurrent_streams 6;", 32, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_config);
        test::NginxServer nginx(site, 0, c.server_config);
        nginx.use_tls(pki.server_cert, pki.server_key);
        nginx.start();
        HttpOptions options;
        // Makes the client accept the certificate chain made for this test, which the system's
        // store does not know.
        options.ca_file = pki.ca_cert;
        for (bool browser : {true, false}) {
            SCOPED_TRACE(browser ? "browser identity" : "plain identity");
            options.browser_identity = browser;
            HttpClient client(options);
            TransferPool pool(client, 8, 32);
            std::vector<PoolFetch> fetches;
            for (int i = 0; i < FILES; ++i)
                fetches.push_back({nginx.base() + "/f" + std::to_string(i) + ".bin", "", {}, false});
            std::size_t most = 0;
            run_all(pool, fetches, 10, &most);
            long opened = 0;
            for (std::size_t i = 0; i < fetches.size(); ++i) {
                EXPECT_TRUE(fetches[i].outcome.complete) << fetches[i].outcome.error;
                EXPECT_TRUE(fetches[i].body == contents[i]) << fetches[i].url;
                EXPECT_EQ(fetches[i].outcome.http_major, 2);
                opened += fetches[i].outcome.new_connections;
            }
            // A new pool starts with 8 slots and rises to 32 once it has seen an HTTP/2 answer.
            // With 48 files, 40 are still waiting after the first 8, enough to fill the larger
            // count.
            EXPECT_EQ(most, c.most_in_flight);
            EXPECT_GE(opened, 1);
            EXPECT_LE(opened, c.connections_at_most);
            std::printf("[          ] %s: %ld connection(s)\n", c.server_config, opened);
        }
    }
}

// A pool drives its client's connections: the connection the client's own fetch left open
// (the patch list's) carries the pool's first transfers, with no handshake of their own, and
// when that answer came over HTTP/2 from the pool's server the pool starts with its streams.
// A fetch from another server changes neither.
TEST(TransferPoolHttp2, FirstTransfersTakeTheClientsOpenConnection) {
    if (test::NginxServer::binary().empty()) GTEST_SKIP() << "nginx is not installed";
    test::TempFolder dir;
    const test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    const fs::path site = dir.path() / "site";
    fs::create_directories(site);
    constexpr int FILES = 40;
    std::vector<std::string> contents;
    for (int i = 0; i < FILES; ++i) {
        contents.push_back(pattern_bytes(3000 + 700 * static_cast<std::size_t>(i)));
        test::write_file(site / ("f" + std::to_string(i) + ".bin"), contents.back());
    }
    // Both servers offer the same files under the same certificate, so only the address can tell
    // the pool which one the client has already spoken to.
    test::NginxServer pool_server(site);
    test::NginxServer second_server(site);
    for (test::NginxServer* s : {&pool_server, &second_server}) {
        s->use_tls(pki.server_cert, pki.server_key);
        s->start();
    }
    enum class Before { nothing, same_server, other_server };
    const struct {
        const char* name;
        Before before;
        // Slots offered before the pool has made a transfer of its own: the 32 streams if the
        // client already had an HTTP/2 answer from this server, otherwise the 8 connections.
        std::size_t free_at_start;
        // Opened by the pool's transfers alone; the connection of the fetch before is not
        // included.
        long connections_opened;
    } cases[] = {
        {"the list from the same server", Before::same_server, 32, 0},
        {"the list from another server", Before::other_server, 8, 1},
        {"no fetch before", Before::nothing, 8, 1},
    };
    HttpOptions options;
    options.ca_file = pki.ca_cert;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so no open connection and no knowledge of a server carries
        // over from the case before.
        HttpClient client(options);
        if (c.before != Before::nothing) {
            const std::string& base = c.before == Before::same_server ? pool_server.base() : second_server.base();
            ASSERT_EQ(client.get(base + "/f0.bin", 10), contents[0]);
        }
        TransferPool pool(client, 8, 32);
        // Names the server before the first start(), so the slot count can already reflect what
        // the client knows about it.
        pool.expect_server(pool_server.base() + "/");
        EXPECT_EQ(pool.free_slots(), c.free_at_start);
        std::vector<PoolFetch> fetches;
        for (int i = 0; i < FILES; ++i)
            fetches.push_back({pool_server.base() + "/f" + std::to_string(i) + ".bin", "", {}, false});
        run_all(pool, fetches);
        long opened = 0;
        for (std::size_t i = 0; i < fetches.size(); ++i) {
            EXPECT_TRUE(fetches[i].outcome.complete) << fetches[i].outcome.error;
            EXPECT_TRUE(fetches[i].body == contents[i]) << fetches[i].url;
            EXPECT_EQ(fetches[i].outcome.http_major, 2);
            opened += fetches[i].outcome.new_connections;
        }
        // An exact count. In the last two cases eight transfers start together and still open a
        // single connection between them, so the others join the first one's.
        EXPECT_EQ(opened, c.connections_opened);
    }
}

// Over HTTP/1.1 too the client's kept-alive connection serves the pool: one connection in all,
// as the server counts them; an answer over HTTP/1.1 does not raise the pool's count.
TEST_F(HttpClientTest, PoolTakesOverTheClientsKeptConnection) {
    server.server().set_keep_alive_max_count(100);
    HttpClient client;
    client.get(url("/final"), 10);
    // One connection but up to 32 streams: if an HTTP/1.1 answer counted as multiplexing,
    // free_slots would be 32 here.
    TransferPool pool(client, 1, 32);
    pool.expect_server(url("/"));
    EXPECT_EQ(pool.free_slots(), 1u);
    std::vector<PoolFetch> fetches;
    for (int i = 0; i < 5; ++i) fetches.push_back({url("/final"), "", {}, false});
    run_all(pool, fetches);
    for (const PoolFetch& f : fetches) {
        EXPECT_TRUE(f.outcome.complete) << f.outcome.error;
        // Zero for each transfer, the first included, which therefore ran on the connection left
        // by the client's own get().
        EXPECT_EQ(f.outcome.new_connections, 0);
    }
    std::lock_guard<std::mutex> lock(ports_mutex);
    // The set also holds the port of that earlier get(), so a size of one means all six requests
    // shared a connection.
    EXPECT_EQ(ports.size(), 1u) << "the pool opened a connection of its own";
}
#endif

// Over HTTP/1.1 the pool keeps to its connections, whatever its stream limit.
TEST_F(HttpClientTest, PoolKeepsToItsConnectionsOverHttp1) {
    server.server().set_keep_alive_max_count(100);
    HttpClient client;
    TransferPool pool(client, 3, 32);
    std::vector<PoolFetch> fetches;
    for (int i = 0; i < 40; ++i) fetches.push_back({url("/final"), "", {}, false});
    std::size_t most = 0;
    run_all(pool, fetches, 10, &most);
    for (const PoolFetch& f : fetches) EXPECT_TRUE(f.outcome.complete) << f.outcome.error;
    // Exactly three: 40 waiting fetches keep the slots full, and the stream limit of 32 must not
    // count over HTTP/1.1.
    EXPECT_EQ(most, 3u);
    std::lock_guard<std::mutex> lock(ports_mutex);
    EXPECT_LE(ports.size(), 3u);
}

#ifndef _WIN32
// The proxy of the environment (https_proxy) for the object's life, none excluded.
struct ProxyEnvironment {
    // Changes the environment of the whole process, so other threads see it too. Variables that
    // could route the fetch elsewhere or exempt the loopback address are removed first.
    explicit ProxyEnvironment(const std::string& url) {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
            // The value is copied into a string before the variable is removed, as the pointer
            // from getenv need not stay valid afterwards.
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", url.c_str(), 1);
    }
    // Removes the test's proxy first, because https_proxy may not have been set before and would
    // then not be overwritten by the loop.
    ~ProxyEnvironment() {
        ::unsetenv("https_proxy");
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Holds only the variables that were set; the others stay unset afterwards.
    std::vector<std::pair<std::string, std::string>> saved;
};

// HTTPS through a proxy that refuses the tunnel: the failure names the proxy's answer, for
// a single fetch and for the pool's transfers alike, and is no cut connection to retry.
TEST(HttpClientTls, AProxyThatRefusesTheTunnelIsNamed) {
    test::TempFolder dir;
    const test::TestPki pki = test::make_test_pki(dir.path());
    LoopbackServer server(pki.server_cert, pki.server_key);
    server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("through the tunnel", "application/octet-stream");
    });
    server.start();
    const struct {
        const char* name;
        std::string answer;  // empty: the proxy tunnels
        // Part of the expected error, or null where the fetch must succeed. A status without a
        // standard phrase is given by number alone: for 470 the proxy's own "Blocked By Policy" is
        // left out.
        const char* says;
    } cases[] = {
        {"authentication demanded",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"k9\"\r\nContent-Length: 0\r\n\r\n",
         "the proxy refused the connection (HTTP 407 Proxy Authentication Required)"},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
         "the proxy refused the connection (HTTP 403 Forbidden)"},
        {"an answer of its own", "HTTP/1.1 470 Blocked By Policy\r\nContent-Length: 0\r\n\r\n",
         "the proxy refused the connection (HTTP 470)"},
        {"tunnel", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConnectProxy proxy(c.answer);
        // Has to be a named object declared before the client: a temporary would restore the
        // environment at the end of this line, before any fetch.
        const ProxyEnvironment env(proxy.url());
        HttpOptions options;
        options.ca_file = pki.ca_cert;
        HttpClient client(options);
        const std::string url = server.base() + "/x";
        if (!c.says) {
            EXPECT_EQ(client.get(url, 10), "through the tunnel");
        } else {
            const std::string error = error_of(client, url);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            // libcurl's general message would hide the cause, so it must not appear beside or
            // instead of the proxy's answer.
            EXPECT_EQ(error.find("Failure when receiving data from the peer"), std::string::npos) << error;
            EXPECT_EQ(error.rfind(url + ": ", 0), 0u) << error;

            TransferPool pool(client, 1);
            std::optional<TransferPool::Outcome> outcome;
            TransferPool::Request request;
            request.url = url;
            request.timeout_s = 10;
            pool.start(std::move(request), [&](const TransferPool::Outcome& o) { outcome = o; });
            // Up to 400 slices of 0.05 s, about 20 s, which is longer than the transfer's own
            // limit of 10 s.
            for (int i = 0; i < 400 && !outcome; ++i) pool.run(0.05);
            // Stops here if the pool never reported, as the lines below read the outcome.
            ASSERT_TRUE(outcome);
            EXPECT_FALSE(outcome->complete);
            EXPECT_FALSE(outcome->network_cut) << "a refusal is no cut connection";
            EXPECT_NE(outcome->error.find(c.says), std::string::npos) << outcome->error;
        }
        // Without this the tunnel case could pass over a direct connection that ignored the proxy.
        EXPECT_FALSE(proxy.connects().empty()) << "the proxy was not asked";
        // A tunnel is asked for by host and port only; the path travels inside it, encrypted.
        for (const std::string& target : proxy.connects()) EXPECT_EQ(target, "127.0.0.1:" + std::to_string(server.port()));
    }
}
#endif

TEST(HttpClientTls, VerifiesPeerAgainstCaAndHostName) {
    test::TempFolder dir;
    const test::TestPki pki = test::make_test_pki(dir.path());
    LoopbackServer good(pki.server_cert, pki.server_key);
    LoopbackServer wrong(pki.wrong_cert, pki.wrong_key);
    // Both servers answer the same path with the same body, so different results come from their
    // certificates.
    for (auto* s : {&good, &wrong}) {
        s->server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "application/octet-stream");
        });
        s->start();
    }
    {
        HttpOptions with_ca;
        with_ca.ca_file = pki.ca_cert;
        HttpClient trusting(with_ca);
        EXPECT_EQ(trusting.get(good.base() + "/x", 10), "secure");

        // Default options name no CA file, so the test's own authority is unknown and the fetch
        // must fail, although the same server was accepted just above.
        HttpClient system_store_only;
        const std::string unknown_ca = error_of(system_store_only, good.base() + "/x");
        EXPECT_NE(unknown_ca.find("certificate"), std::string::npos) << unknown_ca;

        // Uses the client that has the CA file and just fetched from the good server, so its trust
        // settings are known to work.
        const std::string wrong_name = error_of(trusting, wrong.base() + "/x");
        EXPECT_NE(wrong_name.find("127.0.0.1"), std::string::npos) << wrong_name;
        EXPECT_NE(wrong_name.find("SSL"), std::string::npos) << wrong_name;
    }
    // The clients ended with the block above and closed their connections, so no worker is still
    // waiting on one.
    good.stop();
    wrong.stop();
}

TEST(HttpSession, CreatedOnceAndKeptAfterFailures) {
    LoopbackServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.server().set_keep_alive_timeout(0);  // the session's client keeps its connection open
    server.start();
    HttpOptions options;
    options.timeout_scale = 0.5;
    options.browser_identity = false;  // the session asks for the browser identity itself
    HttpSession session(options);
    // Kept as a reference so the checks below can compare addresses. The session passes on the
    // given options except for the identity, which it sets itself.
    HttpClient& first = session.client();
    EXPECT_EQ(first.options().timeout_scale, 0.5);
    EXPECT_TRUE(first.options().browser_identity);
    EXPECT_THROW(first.get(server.base() + "/missing", 10), HttpError);
    // The same object after a failed fetch, so its cookies and open connections are still there
    // for the next one.
    EXPECT_EQ(&session.client(), &first);
    HttpSession other;
    // Each session has a client of its own, so nothing is shared between two sessions through it.
    EXPECT_NE(&other.client(), &first);
}

}  // namespace
}  // namespace k9
