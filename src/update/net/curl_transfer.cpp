/*
 * Supplies the libcurl side of an HTTP transfer: handle setup, proxy choice, callbacks, pace
 * checks and the final verdict. libcurl calls header_cb and write_cb as data arrives, and both
 * record what they see in the Transfer that their user pointer names. judge_pace is for polling
 * while the transfer runs, and judge turns the recorded flags and libcurl's result code into one
 * Verdict once it has ended. The callbacks cannot report a cause through libcurl, so they set a
 * flag or store an exception first, and judge reads those before the result code.
 */
#include "update/net/curl_transfer.h"

#include "platform/platform.h"
#include "util/number.h"
#include "util/proxy_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

namespace k9::net {

namespace {

// A body piece of at least this size can skip the gathering buffer in write_cb.
constexpr std::size_t DIRECT_PIECE_MIN = 65536;
// Error bodies are read (not handed on) so the connection stays reusable; only the start
// is kept, for the browser-check markers. A larger error body ends the transfer.
constexpr std::size_t ERROR_BODY_KEEP = 64 * 1024;
constexpr std::size_t ERROR_BODY_MAX = 1024 * 1024;
// A long, because libcurl's option call is variadic and reads numeric options as long.
constexpr long MAX_REDIRECTS = 30;

constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
constexpr const char* BROWSER_ACCEPT =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8";
constexpr const char* BROWSER_ACCEPT_LANGUAGE = "Accept-Language: en-US,en;q=0.9";
constexpr const char* PLAIN_USER_AGENT = "Kelmora9Patcher";

// Header lines arrive with their CR LF still attached, so the end is stripped of line breaks too,
// the front only of blanks and tabs.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "%g" drops needless zeros: 30.0 becomes "30" and 2.5 stays "2.5". judge also uses it for the
// KiB/s figure.
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

bool on_chunk_set(const Transfer& t) { return t.on_chunk != nullptr && *t.on_chunk; }

// Only 403 and 503 are considered, so the marker texts in another error page do not count. The
// header is compared without regard to case; failing that, the kept start of the error body is
// searched, which means markers beyond ERROR_BODY_KEEP are not found.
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

// Failures of the connection itself, for which judge sets the last flag of its verdict. Others,
// such as a failed name lookup or a certificate that does not verify, fall to the default.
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
    // 407 gives "HTTP 407 Proxy Authentication Required"; a code outside the table, such as 418,
    // gives just "HTTP 418".
    for (const auto& [c, phrase] : PHRASES)
        if (c == code) text += std::string(" ") + phrase;
    return text;
}

}  // namespace

// Global initialisation must not run twice at once, so call_once guards it across threads. The
// result is kept, and after a failure each later call throws again without a new attempt.
void global_init_once() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        throw HttpError(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
}

// Only the letters of `line` are lowered, so `name` must be given in lower case or it will not
// match.
bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = line[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != name[i]) return false;
    }
    return true;
}

// Escapes bytes that may not stand raw in a URL: a space (0x20) becomes "%20", and non-ASCII text
// is escaped byte by byte. '%' is left alone so that existing escapes are not doubled: "a b%20c"
// becomes "a%20b%20c".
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

// libcurl passes one complete header line per call, without a closing NUL, hence the view with an
// explicit length. Lines of redirect hops come through here as well as those of the final
// response. Returning anything but the size given makes libcurl end the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t n = size * nitems;
    t->touch();
    try {
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (first hop, redirect hop or interim response).
            t->status = 0;
            // What the previous response left must go, or a redirect's Content-Length or ETag
            // would be credited to the response after it.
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
                // "200 OK" passes because a blank follows the digits, and "200" because nothing
                // does; "2000" fails and leaves the status at 0.
                const bool whole = digits.size() == 3 && (rest.size() == 3 || rest[3] == ' ');
                const auto code = whole ? parse_int64(digits) : std::nullopt;
                t->status = code ? static_cast<long>(*code) : 0;
            }
        } else if (trim(line).empty()) {
            // A blank line closes a header block. Once final_seen is set, later lines can only be
            // trailers sent after the body, and these must not change the recorded headers.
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
        // An exception must not pass through libcurl's C code. It is stored here, and judge
        // rethrows it once the transfer has ended.
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// Sorts body bytes by the state the headers left: skipped before the final response, kept as
// evidence for an error status, otherwise handed on in chunks. As in header_cb, a return value
// other than n ends the transfer.
std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::size_t n = size * nmemb;
    t->touch();
    if (!t->final_seen) return n;  // body of a redirect hop: not the resource
    if (t->error_status) {
        t->error_body_total += n;
        if (t->error_body.size() < ERROR_BODY_KEEP)
            t->error_body.append(data, std::min(n, ERROR_BODY_KEEP - t->error_body.size()));
        // Returning 0 makes libcurl report a write error, but judge looks at error_status first,
        // so the message still names the HTTP status.
        return t->error_body_total > ERROR_BODY_MAX ? 0 : n;
    }
    try {
        std::size_t done = 0;
        // A large piece with nothing gathered before it goes to the caller as it is: one copy
        // of the body fewer. Small pieces (HTTP/2 frames) are gathered into chunks.
        if (t->buffered == 0 && n >= DIRECT_PIECE_MIN && n <= CHUNK_SIZE) {
            // With no on_chunk set the piece is simply counted as done. A callback that returns
            // false stops the transfer, which judge reports as stopped, not failed.
            if (on_chunk_set(*t) && !(*t->on_chunk)(data, n)) {
                t->stopped = true;
                return 0;
            }
            done = n;
        }
        // Fills the buffer up to CHUNK_SIZE, flushes, and goes on with the rest. This relies on
        // flush() emptying the buffer; with `buffered` still at CHUNK_SIZE, `take` would be 0 and
        // the loop would not end. A remainder stays buffered until the next piece or the flush in
        // judge.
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

// libcurl calls this regularly even when no data flows, so an abort also reaches a silent
// transfer. A non-zero result ends it, and the flag lets judge tell this from a failure.
int xferinfo_cb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->abort != nullptr && t->abort->load()) {
        t->aborted = true;
        return 1;
    }
    return 0;
}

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
        // These start as null because a failed step leaves the later ones unset, and curl_free
        // accepts null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

// The answer has three forms: nothing leaves the choice to libcurl, an empty string means a direct
// connection, and other text is the proxy to use. The lock is held during the system lookup too,
// so threads asking about the same server wait for one answer instead of repeating the lookup and
// its log line.
std::optional<std::string> SystemProxies::for_url(const std::string& url) {
    const std::string server = origin_of(url);
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto known = known_.find(server); known != known_.end()) return known->second;
    std::optional<std::string> choice;
    // When this is true the system is not asked and the choice stays empty, so libcurl applies the
    // proxy variables itself.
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
    // An empty choice is remembered too, so the system is asked once per server until forget() is
    // called.
    known_.emplace(server, choice);
    return choice;
}
// The next for_url call for a server asks the system again, which lets changed settings take
// effect.
void SystemProxies::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    known_.clear();
}

// A null pointer restores libcurl's default, which reads the proxy variables, while an empty
// string switches proxies off even when those are set. libcurl copies the string, so the local may
// go.
void use_system_proxy(CURL* curl, SystemProxies& proxies, const std::string& url) {
    const std::optional<std::string> proxy = proxies.for_url(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : static_cast<const char*>(nullptr));
}

// Sets the callbacks but not their data pointers: header, write and progress data must each point
// to a Transfer before the handle runs. `errbuf` needs CURL_ERROR_SIZE bytes and, like `headers`,
// must outlive the handle's use, since libcurl keeps both pointers. Headers of a proxy's CONNECT
// answer are suppressed because header_cb would take them for a response from the server.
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
    // The 2TLS setting offers HTTP/2 on https connections and keeps HTTP/1.1 for plain http.
    if (options.browser_identity)
        set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "HTTP/2");
    set(curl, CURLOPT_USERAGENT, user_agent.c_str(), "user agent");
}

// Builds a new list with the client's lines first; libcurl copies each string, so the inputs stay
// independent. The caller frees the result with curl_slist_free_all. Null means either that there
// was nothing to add or that memory ran out.
curl_slist* merged_headers(const curl_slist* client_headers, const std::vector<std::string>& request_headers) {
    curl_slist* list = nullptr;
    auto add = [&](const char* line) {
        curl_slist* grown = curl_slist_append(list, line);
        // A failed append returns null and leaves the old list allocated, so the result goes into
        // a separate variable first and the old list is freed here.
        if (grown == nullptr) {
            curl_slist_free_all(list);
            list = nullptr;
            return false;
        }
        list = grown;
        return true;
    };
    for (const curl_slist* h = client_headers; h != nullptr; h = h->next)
        if (!add(h->data)) return nullptr;
    for (const std::string& h : request_headers)
        if (!add(h.c_str())) return nullptr;
    return list;
}

// Meant to be called repeatedly while the transfer runs. It only sets flags and returns the
// finding; ending the transfer is left to the caller. Silence is checked before slowness.
Pace judge_pace(Transfer& t, CURL* curl, Clock::time_point now) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Still resolving, connecting or in the TLS handshake: the stall clock is restarted so that
    // this time does not count as silence.
    if (pretransfer == 0) {
        t.touch();
        return Pace::ok;
    }
    if (std::chrono::duration<double>(now - t.last_activity).count() >= t.stall_s) {
        t.stalled = true;
        return Pace::stalled;
    }
    if (t.floor_window_s <= 0) return Pace::ok;
    // libcurl's own low-speed limit would also end a silent transfer, which the stall reports.
    curl_off_t got = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
    if (!t.floor_mark) {
        t.floor_mark = now;
        t.floor_bytes = got;
    } else if (std::chrono::duration<double>(now - *t.floor_mark).count() >= t.floor_window_s) {
        const double gained = static_cast<double>(got - t.floor_bytes);
        // With a window of 10 s, a gain below 10 times SPEED_FLOOR_BYTES_PER_S is too slow. A gain
        // of 0 is left to the stall check, and otherwise a new window starts from the current
        // count.
        if (gained > 0 && gained < SPEED_FLOOR_BYTES_PER_S * t.floor_window_s) {
            t.too_slow = true;
            return Pace::too_slow;
        }
        t.floor_mark = now;
        t.floor_bytes = got;
    }
    return Pace::ok;
}

// The order of the checks matters: a transfer ended by a callback or by the caller also carries a
// generic libcurl code, so the recorded cause must be read first. `wait_s` is used only in the
// stall message. An exception stored by a callback leaves through here.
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
        // The code is 0 when no proxy was asked for a tunnel and 2xx when it agreed; both fall
        // through to libcurl's own error text.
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
    // The last chunk is usually shorter than CHUNK_SIZE and still in the buffer. The transfer is
    // complete only once it has been handed on, and a refusal at this point still counts as
    // stopped.
    return t.flush() ? Verdict{Verdict::complete, {}, false} : Verdict{Verdict::stopped, {}, false};
}

// Global initialisation has to come before the first libcurl handle. A user agent named in the
// options wins over both built-in ones.
CurlSession::CurlSession(const HttpOptions& options) {
    global_init_once();
    multi = curl_multi_init();
    if (multi == nullptr) throw HttpError("cannot set up the HTTP client: curl_multi_init failed");
    user_agent = options.user_agent;
    if (options.browser_identity) {
        if (user_agent.empty()) user_agent = BROWSER_USER_AGENT;
        headers = curl_slist_append(headers, BROWSER_ACCEPT);
        headers = curl_slist_append(headers, BROWSER_ACCEPT_LANGUAGE);
        if (headers == nullptr) throw HttpError("cannot set up the HTTP client: out of memory");
    } else if (user_agent.empty()) {
        user_agent = PLAIN_USER_AGENT;
    }
}

// Easy handles that use `headers` must be finished by now, since libcurl does not copy the list.
CurlSession::~CurlSession() {
    curl_multi_cleanup(multi);
    if (headers != nullptr) curl_slist_free_all(headers);
}

}  // namespace k9::net
