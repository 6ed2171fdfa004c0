#pragma once
// The HTTP client on libcurl: GET with streamed bodies, a connect time-out plus a limit on
// each wait for data, redirects (http/https only), cookies and connections kept, any
// content encoding removed, TLS always verified.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace k9 {

// A failed fetch. what() names the URL and the cause (status, library text).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpOptions {
    // Browser identity ("challenge-capable" client) when true; plain client otherwise.
    bool browser_identity = true;
    std::string user_agent;            // overrides the identity's User-Agent when not empty
    std::string ca_file;               // extra CA bundle (tests); empty: the system store only
    double timeout_scale = 1.0;        // tests shorten every time-out with this
    const std::atomic<bool>* abort = nullptr;  // when set and true, transfers end at once
};

struct ResponseInfo {
    long status = 0;
    std::optional<std::int64_t> content_length;  // as sent (the encoded size)
    std::string effective_url;
    std::string etag;           // as sent, weak ones included
    std::string last_modified;
    std::optional<std::int64_t> range_start;  // first byte of a 206 answer (Content-Range)
};

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    using HeadersFn = std::function<void(const ResponseInfo&)>;
    // Returns false to stop the transfer (the call then returns false).
    using ChunkFn = std::function<bool(const char* data, std::size_t size)>;

    // Streams the body in chunks of up to 262,144 bytes. `timeout_s` limits the connect
    // and each wait for data. A final status of 400..599 throws HttpError before any
    // body byte reaches on_chunk. Returns true when the whole body arrived.
    // `request_headers` are sent besides the client's own ("If-None-Match: ...").
    bool get_stream(const std::string& url, double timeout_s, const HeadersFn& on_headers,
                    const ChunkFn& on_chunk, const std::vector<std::string>& request_headers = {});

    // Whole body as text; status and failures as get_stream. Also gives the status.
    std::string get(const std::string& url, double timeout_s, long* status = nullptr);

    // Asks the system's proxy settings again, for each server, from the next fetch on: the
    // next pass sees settings the player has changed since. (On Windows, while none of
    // libcurl's proxy variables is set, each server's proxy comes from the system's settings,
    // asked for once per server and kept until then.)
    void forget_system_proxy();

    const HttpOptions& options() const { return options_; }
    // Replaces the abort flag of later transfers (a worker's stop, for the time it uses the
    // client); null: none.
    void set_abort(const std::atomic<bool>* flag) { options_.abort = flag; }
    // An end for later transfers of get_stream, however their data flows (a server that
    // sends a byte now and then); none: only each wait for data is limited.
    using TimePoint = std::chrono::steady_clock::time_point;
    void set_deadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }
    std::optional<TimePoint> deadline() const { return deadline_; }

    struct Impl;

private:
    friend class TransferPool;
    HttpOptions options_;
    std::optional<TimePoint> deadline_;
    std::unique_ptr<Impl> impl_;
};

// The floor on a file transfer's speed once data flows: fewer bytes than this rate over a
// whole window (scaled like the time-outs) end it like a cut connection. A window without
// any byte is left to the limit on each wait for data.
inline constexpr double SPEED_FLOOR_BYTES_PER_S = 1024;
inline constexpr double SPEED_FLOOR_WINDOW_S = 60;

// Several transfers at once on libcurl's multi interface, with the rules of the client it is
// made from (identity, TLS, redirects, cookies shared with it, decoding, error texts): HTTP/2
// streams on one connection where the server offers it over TLS, kept-alive HTTP/1.1
// connections otherwise. Up to `max_connections` transfers run at once, one per connection;
// once the server has answered over HTTP/2, up to `max_streams` (libcurl keeps each
// connection within the server's own stream limit). Plain http:// never waits for a
// connection to show whether it multiplexes. The pool drives the client's own connections
// (the one its last fetch left open serves the first transfer): the client is not used while
// a pool of it lives. Used from one thread; only wakeup() may be called from another.
class TransferPool {
public:
    struct Request {
        std::string url;
        double timeout_s = 120;            // connect, and each wait for data once the request is out
        std::vector<std::string> headers;  // extra request headers ("Range: bytes=N-")
        bool identity = false;             // no content coding: byte ranges then mean stored bytes
        HttpClient::HeadersFn on_headers;  // headers of the final response (not 400..599)
        HttpClient::ChunkFn on_chunk;      // false stops the transfer; a throw fails it
    };
    struct Outcome {
        bool complete = false;     // the whole body arrived
        bool stopped = false;      // on_chunk asked to stop
        bool network_cut = false;  // reset, short body, below the speed floor: worth another try
        bool timed_out = false;    // nothing came within the wait (connect or data): a silent server
        long status = 0;           // final status when one arrived
        std::string error;         // names the URL and the cause, when neither complete nor stopped
        int http_major = 0;        // 1 or 2: the protocol of the answer (0 when none came)
        long new_connections = 0;  // connections opened for it (0: an open one served it)
    };
    using DoneFn = std::function<void(const Outcome&)>;

    TransferPool(HttpClient& client, std::size_t max_connections, std::size_t max_streams = 0);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    std::size_t in_flight() const;
    // Transfers that may start now: up to `max_connections` in flight, or `max_streams` once
    // the server has answered over HTTP/2.
    std::size_t free_slots() const;
    // The transfers will go to `url`'s server. When the client's latest answer came from it
    // over HTTP/2, the connection it left open carries streams from the first transfer on,
    // rather than one transfer per connection until an answer shows it multiplexes.
    void expect_server(const std::string& url);
    // Starts a transfer in a free slot; throws when none is free.
    void start(Request request, DoneFn on_done);
    // Drives the transfers for at most `slice_s` seconds; callbacks run on this thread.
    void run(double slice_s);
    // Ends every transfer without calling its DoneFn.
    void abort_all();
    // Ends a run() slice early; any thread.
    void wakeup();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Frees the calling thread's OpenSSL state (its error queue) when the scope ends; declared
// first in a QThread's run(). QThread::wait() returns before the thread's own clean-up has
// run, so a process that ends right after a worker could otherwise end with it allocated.
class ThreadTlsState {
public:
    ThreadTlsState() = default;
    ~ThreadTlsState();
    ThreadTlsState(const ThreadTlsState&) = delete;
    ThreadTlsState& operator=(const ThreadTlsState&) = delete;
};

// The process's one HTTP client, made on first use and kept, with its cookies and open
// connections, for every later fetch. Not locked: one thread at a time uses it.
class HttpSession {
public:
    explicit HttpSession(HttpOptions options = {});

    // The client: with the browser identity, or the plain one when that cannot be made (no
    // log line). When neither can be made the failure is the caller's and the next call tries
    // again.
    HttpClient& client();

private:
    HttpOptions options_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace k9
