#pragma once
// The HTTP client on libcurl: GET with streamed bodies, a connect time-out plus a limit on
// each wait for data, redirects (http/https only), cookies and connections kept, any
// content encoding removed, TLS always verified.

#include "update/net/http_types.h"
#include "update/net/transfer_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k9 {

namespace net {
struct CurlSession;
}

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    using HeadersFn = k9::HeadersFn;
    using ChunkFn = k9::ChunkFn;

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

    // The handles and settings kept between fetches, which the client's pools drive.
    net::CurlSession& session();

    struct Impl;

private:
    HttpOptions options_;
    std::optional<TimePoint> deadline_;
    std::unique_ptr<Impl> impl_;
};

// Bounds the client's later transfers while it lives, and gives the client its own bounds
// back afterwards: `abort` replaces the abort flag (null: the client's stays), and with
// `within_s` (scaled like every time-out) they end that long from now, or at the client's
// own deadline when that comes first.
class ClientBounds {
public:
    ClientBounds(HttpClient& client, const std::atomic<bool>* abort, std::optional<double> within_s);
    ~ClientBounds();
    ClientBounds(const ClientBounds&) = delete;
    ClientBounds& operator=(const ClientBounds&) = delete;

private:
    HttpClient& client_;
    const std::atomic<bool>* abort_before_;
    std::optional<HttpClient::TimePoint> deadline_before_;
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
