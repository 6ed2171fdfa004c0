#include "update/http_client.h"

#include "platform/platform.h"
#include "util/number.h"
#include "util/proxy_rules.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>

namespace k9 {

namespace {

constexpr std::size_t CHUNK_SIZE = 262144;
constexpr std::size_t DIRECT_PIECE_MIN = 65536;
// Error bodies are read (not handed on) so the connection stays reusable; only the start
// is kept, for the browser-check markers. A larger error body ends the transfer.
constexpr std::size_t ERROR_BODY_KEEP = 64 * 1024;
constexpr std::size_t ERROR_BODY_MAX = 1024 * 1024;
constexpr long MAX_REDIRECTS = 30;

constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
constexpr const char* BROWSER_ACCEPT =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8";
constexpr const char* BROWSER_ACCEPT_LANGUAGE = "Accept-Language: en-US,en;q=0.9";
constexpr const char* PLAIN_USER_AGENT = "Kelmora9Patcher";

using Clock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        throw HttpError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
}

bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = line[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != name[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Percent-encodes what may not stand in a URL (blanks, controls, non-ASCII bytes and a few
// unsafe signs), leaving reserved characters and existing escapes as they are.
std::string requote(const std::string& url) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const HttpClient::HeadersFn* on_headers = nullptr;
    const HttpClient::ChunkFn* on_chunk = nullptr;
    const std::atomic<bool>* abort = nullptr;
    double stall_s = 0;
    std::optional<Clock::time_point> deadline;
    bool past_deadline = false;
    // The speed floor of pooled transfers: the window under way and the bytes at its start.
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

std::size_t header_cb(char* data, std::size_t size, std::size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t n = size * nitems;
    t->touch();
    try {
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (first hop, redirect hop or interim response).
            t->status = 0;
            t->status_text.clear();
            t->content_length.reset();
            t->has_location = false;
            t->cf_mitigated.clear();
            t->etag.clear();
            t->last_modified.clear();
            t->range_start.reset();
            // "HTTP/1.1 200 OK", "HTTP/2 200"
            if (line.size() > 5 && line[5] >= '1' && line[5] <= '3') t->http_major = line[5] - '0';
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = trim(line.substr(sp + 1));
                t->status_text = std::string(rest);
                // Three digits, then the end or a blank; anything else is no status at all.
                const std::string_view digits = rest.substr(0, 3);
                const bool whole = digits.size() == 3 && (rest.size() == 3 || rest[3] == ' ');
                const auto code = whole ? parse_int64(digits) : std::nullopt;
                t->status = code ? static_cast<long>(*code) : 0;
            }
        } else if (trim(line).empty()) {
            if (!t->final_seen) t->end_of_headers();
        } else if (!t->final_seen) {
            if (iequals_prefix(line, "content-length:")) {
                t->content_length = parse_int64(trim(line.substr(15)));
            } else if (iequals_prefix(line, "location:")) {
                t->has_location = !trim(line.substr(9)).empty();
            } else if (iequals_prefix(line, "cf-mitigated:")) {
                t->cf_mitigated = std::string(trim(line.substr(13)));
            } else if (iequals_prefix(line, "etag:")) {
                t->etag = std::string(trim(line.substr(5)));
            } else if (iequals_prefix(line, "last-modified:")) {
                t->last_modified = std::string(trim(line.substr(14)));
            } else if (iequals_prefix(line, "content-range:")) {
                // "bytes FIRST-LAST/TOTAL"
                std::string_view v = trim(line.substr(14));
                if (iequals_prefix(v, "bytes ")) {
                    v.remove_prefix(6);
                    const auto dash = v.find('-');
                    if (dash != std::string_view::npos) t->range_start = parse_int64(v.substr(0, dash));
                }
            }
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

bool on_chunk_set(const Transfer& t) { return t.on_chunk != nullptr && *t.on_chunk; }

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t n = size * nmemb;
    t->touch();
    if (!t->final_seen) return n;  // body of a redirect hop: not the resource
    if (t->error_status) {
        t->error_body_total += n;
        if (t->error_body.size() < ERROR_BODY_KEEP)
            t->error_body.append(data, std::min(n, ERROR_BODY_KEEP - t->error_body.size()));
        return t->error_body_total > ERROR_BODY_MAX ? 0 : n;
    }
    try {
        std::size_t done = 0;
        // A large piece with nothing gathered before it goes to the caller as it is: one copy
        // of the body fewer. Small pieces (HTTP/2 frames) are gathered into chunks.
        if (t->buffered == 0 && n >= DIRECT_PIECE_MIN && n <= CHUNK_SIZE) {
            if (on_chunk_set(*t) && !(*t->on_chunk)(data, n)) {
                t->stopped = true;
                return 0;
            }
            done = n;
        }
        while (done < n) {
            std::size_t take = std::min(n - done, CHUNK_SIZE - t->buffered);
            std::memcpy(t->buffer.get() + t->buffered, data + done, take);
            t->buffered += take;
            done += take;
            if (t->buffered == CHUNK_SIZE && !t->flush()) {
                t->stopped = true;
                return 0;
            }
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

int xferinfo_cb(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->abort != nullptr && t->abort->load()) {
        t->aborted = true;
        return 1;
    }
    // Until the request is out, the connect time-out is the one that counts.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || dlnow != t->last_dlnow) {
        t->last_dlnow = dlnow;
        t->touch();
        return 0;
    }
    std::chrono::duration<double> idle = Clock::now() - t->last_activity;
    if (idle.count() >= t->stall_s) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

bool is_browser_check(const Transfer& t) {
    if (t.status != 403 && t.status != 503) return false;
    std::string mitigated = t.cf_mitigated;
    std::transform(mitigated.begin(), mitigated.end(), mitigated.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (mitigated == "challenge") return true;
    for (const char* marker : {"cf-chl", "_cf_chl_opt", "Just a moment..."})
        if (t.error_body.find(marker) != std::string::npos) return true;
    return false;
}

// "scheme://host:port" of a URL, lower case, the default port filled in; empty when it
// cannot be parsed. Two URLs with the same origin may travel on the same connection.
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : out)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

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
    std::optional<std::string> for_url(const std::string& url) {
        const std::string server = origin_of(url);
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto known = known_.find(server); known != known_.end()) return known->second;
        std::optional<std::string> choice;
        if (!curl_proxy_variables_set(platform::env)) {
            const platform::SystemProxy system = platform::system_proxy(url);
            if (system.kind != platform::SystemProxy::Kind::none) {
                choice = system.kind == platform::SystemProxy::Kind::listed
                             ? proxy_for_url(url, system.proxy, system.bypass)
                             : std::string();
                // Direct by the settings, as they stand on most machines, needs no line.
                if (!choice->empty() || system.source.find("failed") != std::string::npos)
                    std::cout << "[proxy] " << server << ": " << (choice->empty() ? "direct" : "through " + *choice)
                              << " (system " << system.source << ")" << std::endl;
            }
        }
        known_.emplace(server, choice);
        return choice;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        known_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> known_;
};

// Hands the system's proxy for the request's URL to libcurl; with none, libcurl's own rules.
void use_system_proxy(CURL* curl, SystemProxies& proxies, const std::string& url) {
    const std::optional<std::string> proxy = proxies.for_url(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : static_cast<const char*>(nullptr));
}

template <typename T>
void set(CURL* curl, CURLoption option, T value, const char* what) {
    CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw HttpError(std::string("cannot set up the HTTP client (") + what +
                        "): " + curl_easy_strerror(rc));
}

// The rules every transfer of a client follows.
void configure_easy(CURL* curl, const HttpOptions& options, const std::string& user_agent, curl_slist* headers,
                    CURLSH* share, char* errbuf) {
    set(curl, CURLOPT_NOSIGNAL, 1L, "nosignal");
    set(curl, CURLOPT_ERRORBUFFER, errbuf, "error buffer");
    set(curl, CURLOPT_FOLLOWLOCATION, 1L, "redirects");
    set(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS, "redirects");
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "redirect protocols");
    set(curl, CURLOPT_SHARE, share, "shared cookies");
    set(curl, CURLOPT_COOKIEFILE, "", "cookies");
    set(curl, CURLOPT_ACCEPT_ENCODING, "", "content decoding");
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L, "TLS");
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L, "TLS");
    // The operating system's store on Windows (ignored elsewhere), plus any extra bundle.
    set(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA), "TLS store");
    if (!options.ca_file.empty()) set(curl, CURLOPT_CAINFO, options.ca_file.c_str(), "CA file");
    set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy headers");
    set(curl, CURLOPT_NOPROGRESS, 0L, "progress");
    set(curl, CURLOPT_XFERINFOFUNCTION, &xferinfo_cb, "progress");
    set(curl, CURLOPT_HEADERFUNCTION, &header_cb, "headers");
    set(curl, CURLOPT_WRITEFUNCTION, &write_cb, "body");
    // Larger socket reads (libcurl's default is 16 KiB); a reset pool handle takes it again.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (headers != nullptr) set(curl, CURLOPT_HTTPHEADER, headers, "headers");
    if (options.browser_identity)
        set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "HTTP/2");
    set(curl, CURLOPT_USERAGENT, user_agent.c_str(), "user agent");
}

// What became of a transfer; `what` names the URL in every failure text.
struct Verdict {
    enum Kind { complete, stopped, failed } kind = failed;
    std::string error;
    bool network_cut = false;
};

bool is_network_cut(CURLcode rc) {
    switch (rc) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

// The usual reason phrase of a proxy's answer to CONNECT (libcurl keeps only its code).
std::string proxy_answer(long code) {
    static const std::pair<long, const char*> PHRASES[] = {
        {400, "Bad Request"},           {403, "Forbidden"},         {404, "Not Found"},
        {405, "Method Not Allowed"},    {407, "Proxy Authentication Required"},
        {429, "Too Many Requests"},     {500, "Internal Server Error"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"},   {504, "Gateway Timeout"},
    };
    std::string text = "HTTP " + std::to_string(code);
    for (const auto& [c, phrase] : PHRASES)
        if (c == code) text += std::string(" ") + phrase;
    return text;
}

// Failures raised by the caller's own callbacks are rethrown unchanged.
Verdict judge(Transfer& t, CURL* curl, CURLcode rc, const std::string& url, const char* errbuf, double wait_s) {
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stopped || t.aborted) return {Verdict::stopped, {}, false};
    if (t.error_status) {
        if (is_browser_check(t))
            return {Verdict::failed,
                    url + ": the server's CDN demanded a browser check (HTTP " + std::to_string(t.status) +
                        ") that the patcher cannot pass",
                    false};
        return {Verdict::failed, url + ": HTTP " + t.status_text, false};
    }
    if (t.stalled) return {Verdict::failed, url + ": no data received for " + seconds_text(wait_s) + " s", true};
    if (t.past_deadline) return {Verdict::failed, url + ": no complete answer in the time allowed", false};
    if (t.too_slow)
        return {Verdict::failed,
                url + ": slower than " + seconds_text(SPEED_FLOOR_BYTES_PER_S / 1024) + " KiB/s for " +
                    seconds_text(t.floor_window_s) + " s",
                true};
    if (rc != CURLE_OK) {
        // A proxy that answered CONNECT with anything but success: its answer is the cause
        // (libcurl reports it as a failure to receive), and trying again changes nothing.
        long connect_code = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        if (connect_code >= 300)
            return {Verdict::failed, url + ": the proxy refused the connection (" + proxy_answer(connect_code) + ")",
                    false};
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
        return {Verdict::failed, url + ": " + text, is_network_cut(rc)};
    }
    if (!t.final_seen) {
        // A response without headers of its own (should not happen with HTTP/1.0 and later).
        t.final_seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
        t.end_of_headers();
    }
    return t.flush() ? Verdict{Verdict::complete, {}, false} : Verdict{Verdict::stopped, {}, false};
}

}  // namespace

struct HttpClient::Impl {
    SharedState shared;
    SystemProxies proxies;
    CURL* curl = nullptr;
    // Drives `curl` alone, in short slices, so that the abort flag is seen at once rather
    // than at libcurl's next progress call (up to a second on an idle connection). It keeps
    // the open connections between calls, and lends them to the client's transfer pools,
    // which drive it while they live: a pool's first transfer goes out on the connection the
    // client's last fetch left open, with no new handshake.
    CURLM* multi = nullptr;
    // The server of the latest answer ("scheme://host:port") and its protocol (1, 2 or 3).
    std::string last_origin;
    int last_http_major = 0;
    curl_slist* headers = nullptr;
    std::string user_agent;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);

    ~Impl() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (headers != nullptr) curl_slist_free_all(headers);
    }

    // curl_easy_perform, with the abort flag checked every 0.1 s.
    CURLcode perform(Transfer& t) {
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode rc = CURLE_OK;
        for (;;) {
            int still_running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &still_running);
            if (mc != CURLM_OK) {
                rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
                break;
            }
            bool done = false;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                    rc = msg->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (t.abort != nullptr && t.abort->load()) {
                t.aborted = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (t.deadline && Clock::now() >= *t.deadline) {
                t.past_deadline = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
        }
        curl_multi_remove_handle(multi, curl);
        return rc;
    }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
    global_init_once();
    impl_ = std::make_unique<Impl>();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw HttpError("cannot set up the HTTP client: curl_easy_init failed");
    impl_->curl = curl;
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) throw HttpError("cannot set up the HTTP client: curl_multi_init failed");

    std::string ua = options_.user_agent;
    if (options_.browser_identity) {
        if (ua.empty()) ua = BROWSER_USER_AGENT;
        impl_->headers = curl_slist_append(impl_->headers, BROWSER_ACCEPT);
        impl_->headers = curl_slist_append(impl_->headers, BROWSER_ACCEPT_LANGUAGE);
        if (impl_->headers == nullptr) throw HttpError("cannot set up the HTTP client: out of memory");
    } else if (ua.empty()) {
        ua = PLAIN_USER_AGENT;
    }
    impl_->user_agent = ua;
    configure_easy(curl, options_, impl_->user_agent, impl_->headers, impl_->shared.share, impl_->errbuf);
}

HttpClient::~HttpClient() = default;

bool HttpClient::get_stream(const std::string& url, double timeout_s, const HeadersFn& on_headers,
                            const ChunkFn& on_chunk, const std::vector<std::string>& request_headers) {
    CURL* curl = impl_->curl;
    const double wait_s = std::max(0.001, timeout_s * options_.timeout_scale);

    Transfer t;
    t.curl = curl;
    t.on_headers = &on_headers;
    t.on_chunk = &on_chunk;
    t.abort = options_.abort;
    t.stall_s = wait_s;
    t.deadline = deadline_;
    t.buffer.swap(impl_->buffer);
    t.touch();
    struct GiveBack {
        Transfer& t;
        HttpClient::Impl& impl;
        ~GiveBack() { impl.buffer.swap(t.buffer); }
    } give_back{t, *impl_};

    const std::string wire_url = requote(url);
    impl_->errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, wire_url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(wait_s * 1000)));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    use_system_proxy(curl, impl_->proxies, wire_url);

    // The request's own headers for this transfer only; the client's come back afterwards.
    struct OwnHeaders {
        CURL* curl;
        curl_slist* list = nullptr;
        curl_slist* client_list;
        ~OwnHeaders() {
            if (list == nullptr) return;
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, client_list);
            curl_slist_free_all(list);
        }
    } own{curl, nullptr, impl_->headers};
    if (!request_headers.empty()) {
        for (const curl_slist* h = impl_->headers; h != nullptr; h = h->next)
            if (curl_slist* grown = curl_slist_append(own.list, h->data)) own.list = grown;
            else throw HttpError("cannot set up the request for " + url + ": out of memory");
        for (const std::string& h : request_headers)
            if (curl_slist* grown = curl_slist_append(own.list, h.c_str())) own.list = grown;
            else throw HttpError("cannot set up the request for " + url + ": out of memory");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, own.list);
    }

    const CURLcode rc = impl_->perform(t);
    impl_->last_http_major = t.final_seen ? t.http_major : 0;
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    impl_->last_origin = effective != nullptr ? origin_of(effective) : std::string();
    const Verdict verdict = judge(t, curl, rc, url, impl_->errbuf, wait_s);
    if (verdict.kind == Verdict::failed) throw HttpError(verdict.error);
    return verdict.kind == Verdict::complete;
}

struct TransferPool::Impl {
    struct Slot {
        CURL* curl = nullptr;
        curl_slist* headers = nullptr;  // the client's headers plus the request's own
        char errbuf[CURL_ERROR_SIZE] = {};
        std::unique_ptr<char[]> buffer;  // made on first use
        std::unique_ptr<Transfer> t;
        Request request;
        DoneFn done;
        std::string wire_url;
        double wait_s = 0;
        bool busy = false;
    };

    HttpClient& client;
    CURLM* multi = nullptr;  // the client's, with its open connections
    std::vector<std::unique_ptr<Slot>> slots;
    std::size_t busy = 0;
    const std::size_t max_connections;
    const std::size_t max_streams;
    // The latest answer came over HTTP/2 (or later): its connection carries many streams.
    bool multiplexed = false;

    Impl(HttpClient& c, std::size_t connections, std::size_t streams)
        : client(c),
          max_connections(std::max<std::size_t>(1, connections)),
          max_streams(std::max(max_connections, streams)) {
        global_init_once();
        multi = client.impl_->multi;
        const long n = static_cast<long>(max_connections);
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, n);
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, n);
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(max_streams));
        for (std::size_t i = 0; i < max_streams; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->curl = curl_easy_init();
            if (slot->curl == nullptr) throw HttpError("cannot set up the HTTP client: curl_easy_init failed");
            slots.push_back(std::move(slot));
        }
    }
    // COOKIEFILE "" leaves a one-entry list of cookie files on the handle that libcurl reads
    // (and frees) only when the transfer gets going; neither a reset nor the cleanup of a
    // handle whose transfer never began frees it. Dropping the list keeps the shared cookies.
    static void forget_cookie_files(CURL* curl) { curl_easy_setopt(curl, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr)); }

    ~Impl() {
        for (auto& slot : slots) {
            if (slot->busy) curl_multi_remove_handle(multi, slot->curl);
            forget_cookie_files(slot->curl);
            curl_easy_cleanup(slot->curl);
            if (slot->headers != nullptr) curl_slist_free_all(slot->headers);
        }
        // The multi handle and its open connections stay with the client.
    }

    void release(Slot& slot) {
        curl_multi_remove_handle(multi, slot.curl);
        forget_cookie_files(slot.curl);
        slot.busy = false;
        --busy;
        slot.buffer.swap(slot.t->buffer);
        slot.t.reset();
    }

    void finish(Slot& slot, CURLcode rc) {
        Outcome outcome;
        try {
            const Verdict v = judge(*slot.t, slot.curl, rc, slot.request.url, slot.errbuf, slot.wait_s);
            outcome.complete = v.kind == Verdict::complete;
            outcome.stopped = v.kind == Verdict::stopped;
            outcome.network_cut = v.network_cut;
            outcome.timed_out = slot.t->stalled || rc == CURLE_OPERATION_TIMEDOUT;
            outcome.error = v.error;
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        outcome.status = slot.t->status;
        long version = 0;
        if (curl_easy_getinfo(slot.curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
            outcome.http_major = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : version > 0 ? 1 : 0;
        curl_easy_getinfo(slot.curl, CURLINFO_NUM_CONNECTS, &outcome.new_connections);
        DoneFn done = std::move(slot.done);
        release(slot);
        if (done) done(outcome);
    }
};

TransferPool::TransferPool(HttpClient& client, std::size_t max_connections, std::size_t max_streams)
    : impl_(std::make_unique<Impl>(client, max_connections, max_streams)) {}

TransferPool::~TransferPool() = default;

std::size_t TransferPool::in_flight() const { return impl_->busy; }
std::size_t TransferPool::free_slots() const {
    const std::size_t limit = impl_->multiplexed ? impl_->max_streams : impl_->max_connections;
    return impl_->busy >= limit ? 0 : limit - impl_->busy;
}

void TransferPool::start(Request request, DoneFn on_done) {
    Impl::Slot* slot = nullptr;
    for (auto& s : impl_->slots)
        if (!s->busy) {
            slot = s.get();
            break;
        }
    if (slot == nullptr || free_slots() == 0) throw std::logic_error("TransferPool::start: no free slot");
    HttpClient& client = impl_->client;
    CURL* curl = slot->curl;
    curl_easy_reset(curl);
    if (slot->headers != nullptr) {
        curl_slist_free_all(slot->headers);
        slot->headers = nullptr;
    }
    curl_slist* headers = nullptr;
    if (!request.headers.empty()) {
        for (const curl_slist* h = client.impl_->headers; h != nullptr; h = h->next)
            headers = curl_slist_append(headers, h->data);
        for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
        if (headers == nullptr) throw HttpError(request.url + ": out of memory");
        slot->headers = headers;
    }
    configure_easy(curl, client.options(), client.impl_->user_agent,
                   headers != nullptr ? headers : client.impl_->headers, client.impl_->shared.share, slot->errbuf);
    set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "HTTP/2");
    // Over TLS the handshake tells whether the server multiplexes, so a transfer may wait for
    // a connection being opened to carry it as a stream. Over plain http that is learnt from
    // no handshake: waiting would put every transfer behind the first whole response.
    const bool tls = request.url.size() > 6 && iequals_prefix(request.url, "https:");
    set(curl, CURLOPT_PIPEWAIT, tls ? 1L : 0L, "HTTP/2 streams");
    set(curl, CURLOPT_NOPROGRESS, 1L, "progress");
    if (request.identity) set(curl, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr), "content decoding");

    slot->request = std::move(request);
    slot->done = std::move(on_done);
    slot->wait_s = std::max(0.001, slot->request.timeout_s * client.options().timeout_scale);
    slot->t = std::make_unique<Transfer>();
    Transfer& t = *slot->t;
    t.curl = curl;
    t.on_headers = &slot->request.on_headers;
    t.on_chunk = &slot->request.on_chunk;
    t.stall_s = slot->wait_s;
    t.floor_window_s = SPEED_FLOOR_WINDOW_S * client.options().timeout_scale;
    if (!slot->buffer) slot->buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    t.buffer.swap(slot->buffer);
    t.touch();
    slot->wire_url = requote(slot->request.url);
    slot->errbuf[0] = '\0';
    set(curl, CURLOPT_URL, slot->wire_url.c_str(), "URL");
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(slot->wait_s * 1000)), "time-out");
    set(curl, CURLOPT_HEADERDATA, &t, "headers");
    set(curl, CURLOPT_WRITEDATA, &t, "body");
    use_system_proxy(curl, client.impl_->proxies, slot->wire_url);
    const CURLMcode mc = curl_multi_add_handle(impl_->multi, curl);
    if (mc != CURLM_OK) {
        slot->buffer.swap(t.buffer);
        slot->t.reset();
        throw HttpError(slot->request.url + ": " + curl_multi_strerror(mc));
    }
    slot->busy = true;
    ++impl_->busy;
}

void TransferPool::expect_server(const std::string& url) {
    const HttpClient::Impl& c = *impl_->client.impl_;
    if (impl_->busy == 0 && c.last_http_major >= 2 && !c.last_origin.empty() && c.last_origin == origin_of(url))
        impl_->multiplexed = true;
}

void TransferPool::run(double slice_s) {
    CURLM* multi = impl_->multi;
    // Drives what is ready; true when a transfer ended (its slot is free again).
    auto perform = [&] {
        int still = 0;
        curl_multi_perform(multi, &still);
        // How many transfers may run follows the protocol the server answers with.
        for (auto& slot : impl_->slots)
            if (slot->busy && slot->t->http_major != 0) impl_->multiplexed = slot->t->http_major >= 2;
        bool ended = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (auto& slot : impl_->slots)
                if (slot->busy && slot->curl == msg->easy_handle) {
                    impl_->finish(*slot, msg->data.result);
                    ended = true;
                    break;
                }
        }
        return ended;
    };
    // A transfer that ended in the first round returns at once, so that the caller fills its
    // slot now: waiting first could cost a whole round trip in which nothing else arrives.
    if (!perform()) {
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(1.0, slice_s * 1000)), nullptr);
        if (impl_->busy > 0) perform();
    }
    // "No byte for N s", counted from the moment the request is out (the connect time-out
    // covers what comes before).
    const auto now = Clock::now();
    for (auto& slot : impl_->slots) {
        if (!slot->busy) continue;
        Transfer& t = *slot->t;
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(slot->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer == 0) {
            t.touch();
            continue;
        }
        if (std::chrono::duration<double>(now - t.last_activity).count() >= t.stall_s) {
            t.stalled = true;
            impl_->finish(*slot, CURLE_OPERATION_TIMEDOUT);
            continue;
        }
        // The speed floor, judged over whole windows once the request is out: some bytes, but
        // too few (a server that drips). libcurl's own low-speed limit would also end a silent
        // transfer, which the rule above reports.
        curl_off_t got = 0;
        curl_easy_getinfo(slot->curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
        if (!t.floor_mark) {
            t.floor_mark = now;
            t.floor_bytes = got;
        } else if (std::chrono::duration<double>(now - *t.floor_mark).count() >= t.floor_window_s) {
            const double gained = static_cast<double>(got - t.floor_bytes);
            if (gained > 0 && gained < SPEED_FLOOR_BYTES_PER_S * t.floor_window_s) {
                t.too_slow = true;
                // Ended like a cut connection (retried), not like a silent server.
                impl_->finish(*slot, CURLE_RECV_ERROR);
                continue;
            }
            t.floor_mark = now;
            t.floor_bytes = got;
        }
    }
}

void TransferPool::abort_all() {
    for (auto& slot : impl_->slots)
        if (slot->busy) impl_->release(*slot);
}

void TransferPool::wakeup() { curl_multi_wakeup(impl_->multi); }

std::string HttpClient::get(const std::string& url, double timeout_s, long* status) {
    std::string body;
    long final_status = 0;
    bool complete = get_stream(
        url, timeout_s, [&](const ResponseInfo& info) { final_status = info.status; },
        [&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
    if (!complete) throw HttpError(url + ": transfer aborted");
    if (status != nullptr) *status = final_status;
    return body;
}

void HttpClient::forget_system_proxy() { impl_->proxies.forget(); }

ThreadTlsState::~ThreadTlsState() { OPENSSL_thread_stop(); }

HttpSession::HttpSession(HttpOptions options) : options_(std::move(options)) {}


HttpClient& HttpSession::client() {
    if (client_) return *client_;
    HttpOptions options = options_;
    try {
        options.browser_identity = true;
        client_ = std::make_unique<HttpClient>(options);
    } catch (...) {
        options.browser_identity = false;
        client_ = std::make_unique<HttpClient>(options);
    }
    return *client_;
}

}  // namespace k9
