#pragma once
// One libcurl transfer as the client and its pools run it: the callbacks that fill a
// Transfer, the rules every handle is set up with, the one rule on a transfer's pace (no
// byte for the wait, or too few over a window) and the verdict on how it ended. Used only
// inside net/.

#include "update/net/http_types.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k9::net {

inline constexpr std::size_t CHUNK_SIZE = 262144;

using Clock = std::chrono::steady_clock;

// curl_global_init, once per process; throws HttpError when it fails.
void global_init_once();
bool iequals_prefix(std::string_view line, std::string_view name);
// Percent-encodes what may not stand in a URL (blanks, controls, non-ASCII bytes and a few
// unsafe signs), leaving reserved characters and existing escapes as they are.
std::string requote(const std::string& url);
// "scheme://host:port" of a URL, lower case, the default port filled in; empty when it
// cannot be parsed. Two URLs with the same origin may travel on the same connection.
std::string origin_of(const std::string& url);

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const HeadersFn* on_headers = nullptr;
    const ChunkFn* on_chunk = nullptr;
    const std::atomic<bool>* abort = nullptr;
    double stall_s = 0;
    std::optional<Clock::time_point> deadline;
    bool past_deadline = false;
    // The speed floor: its window (0: none, as for the client's own fetches), the window
    // under way and the bytes at its start.
    double floor_window_s = 0;
    std::optional<Clock::time_point> floor_mark;
    curl_off_t floor_bytes = 0;
    bool too_slow = false;

    // The response whose headers are arriving (one per redirect hop).
    long status = 0;
    std::string status_text;
    std::optional<std::int64_t> content_length;
    bool has_location = false;
    std::string cf_mitigated;
    std::string etag;
    std::string last_modified;
    std::optional<std::int64_t> range_start;

    bool final_seen = false;  // headers of the final response have arrived
    bool error_status = false;
    std::string error_body;
    std::size_t error_body_total = 0;

    // CHUNK_SIZE bytes, left uninitialised: a small body touches only the pages it fills.
    std::unique_ptr<char[]> buffer;
    std::size_t buffered = 0;
    int http_major = 0;  // protocol of the latest response line (1, 2 or 3), 0 before one

    Clock::time_point last_activity;
    curl_off_t last_dlnow = -1;
    bool stalled = false;
    bool aborted = false;
    bool stopped = false;  // on_chunk asked to stop
    std::exception_ptr failure;

    void touch() { last_activity = Clock::now(); }

    void end_of_headers() {
        if (status >= 100 && status < 200) return;  // interim response, more headers follow
        if (status >= 300 && status < 400 && has_location) return;  // libcurl follows it
        final_seen = true;
        if (status >= 400 && status <= 599) {
            error_status = true;
            return;
        }
        ResponseInfo info;
        info.status = status;
        info.content_length = content_length;
        info.etag = etag;
        info.last_modified = last_modified;
        info.range_start = range_start;
        char* eff = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr)
            info.effective_url = eff;
        if (on_headers != nullptr && *on_headers) (*on_headers)(info);
    }

    bool flush() {
        if (buffered == 0) return true;
        std::size_t n = buffered;
        buffered = 0;
        if (on_chunk != nullptr && *on_chunk) return (*on_chunk)(buffer.get(), n);
        return true;
    }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t nitems, void* userdata);
std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* userdata);
int xferinfo_cb(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);

// Cookies and DNS answers shared by the client's own handle and its pools' handles, which
// may run on another thread.
struct SharedState {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
        static_cast<SharedState*>(userptr)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userptr) {
        static_cast<SharedState*>(userptr)->locks[data].unlock();
    }
    SharedState() {
        share = curl_share_init();
        if (share == nullptr) throw HttpError("cannot set up the HTTP client: curl_share_init failed");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedState::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedState::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~SharedState() { curl_share_cleanup(share); }
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;
};

// The proxy of each server by the system's settings, asked for once per server until
// forgotten (a new pass), so that it costs nothing per file.
class SystemProxies {
public:
    // libcurl's CURLOPT_PROXY for `url`: nothing where libcurl's own rules apply (its proxy
    // variables are set, or the system keeps no settings of its own), "" for a direct
    // connection, else the proxy.
    std::optional<std::string> for_url(const std::string& url);
    void forget();

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> known_;
};

// The handles and settings a client keeps between fetches and lends to its pools.
struct CurlSession {
    SharedState shared;
    SystemProxies proxies;
    // Drives the client's transfers, in short slices, so that the abort flag is seen at once
    // rather than at libcurl's next progress call (up to a second on an idle connection). It
    // keeps the open connections between calls, and lends them to the client's transfer
    // pools, which drive it while they live: a pool's first transfer goes out on the
    // connection the client's last fetch left open, with no new handshake.
    CURLM* multi = nullptr;
    // The server of the latest answer ("scheme://host:port") and its protocol (1, 2 or 3).
    std::string last_origin;
    int last_http_major = 0;
    curl_slist* headers = nullptr;  // the identity's own request headers
    std::string user_agent;

    CurlSession(const HttpOptions& options);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;
};

// Hands the system's proxy for the request's URL to libcurl; with none, libcurl's own rules.
void use_system_proxy(CURL* curl, SystemProxies& proxies, const std::string& url);

template <typename T>
void set(CURL* curl, CURLoption option, T value, const char* what) {
    CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw HttpError(std::string("cannot set up the HTTP client (") + what +
                        "): " + curl_easy_strerror(rc));
}

// The rules every transfer of a client follows.
void configure_easy(CURL* curl, const HttpOptions& options, const std::string& user_agent, curl_slist* headers,
                    CURLSH* share, char* errbuf);

// The client's headers followed by a request's own, as a new list; null when out of memory.
curl_slist* merged_headers(const curl_slist* client_headers, const std::vector<std::string>& request_headers);

// The pace of a transfer under way at `now`. No byte for its wait (stall_s), counted from the
// moment the request is out (the connect time-out covers what comes before), is a stall. With
// a speed floor (floor_window_s > 0), judged over whole windows once the request is out: some
// bytes, but fewer than SPEED_FLOOR_BYTES_PER_S over the window (a server that drips), is too
// slow. A window without any byte is left to the stall. Sets the Transfer's flag of what it
// finds.
enum class Pace { ok, stalled, too_slow };
Pace judge_pace(Transfer& t, CURL* curl, Clock::time_point now);

// What became of a transfer; `what` names the URL in every failure text.
struct Verdict {
    enum Kind { complete, stopped, failed } kind = failed;
    std::string error;
    bool network_cut = false;
};

// Failures raised by the caller's own callbacks are rethrown unchanged.
Verdict judge(Transfer& t, CURL* curl, CURLcode rc, const std::string& url, const char* errbuf, double wait_s);

}  // namespace k9::net
