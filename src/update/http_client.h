#pragma once
// The HTTP client on libcurl: GET with streamed bodies, a connect time-out plus a limit on
// each wait for data, redirects (http/https only), cookies and connections kept, any
// content encoding removed, TLS always verified.

#include <atomic>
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
    bool get_stream(const std::string& url, double timeout_s, const HeadersFn& on_headers,
                    const ChunkFn& on_chunk);

    // Whole body as text; status and failures as get_stream. Also gives the status.
    std::string get(const std::string& url, double timeout_s, long* status = nullptr);

    const HttpOptions& options() const { return options_; }

    struct Impl;

private:
    HttpOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The shared client of the process, created on first use and never replaced.
HttpClient& get_session();
// Tests only: options for the shared client; must be called before its first use.
void configure_session(const HttpOptions& options);

}  // namespace k9
