#include "update/net/http_client.h"

#include "update/net/curl_transfer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace k9 {

using namespace net;

struct HttpClient::Impl {
    CurlSession session;
    CURL* curl = nullptr;  // driven alone through session.multi
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);

    explicit Impl(const HttpOptions& options) : session(options) {}
    ~Impl() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }

    // curl_easy_perform, with the abort flag, the deadline and the pace (judge_pace)
    // checked every 0.1 s.
    CURLcode perform(Transfer& t) {
        CURLM* multi = session.multi;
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
            if (judge_pace(t, curl, Clock::now()) != Pace::ok) {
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
    impl_ = std::make_unique<Impl>(options_);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw HttpError("cannot set up the HTTP client: curl_easy_init failed");
    impl_->curl = curl;
    CurlSession& s = impl_->session;
    configure_easy(curl, options_, s.user_agent, s.headers, s.shared.share, impl_->errbuf);
}

HttpClient::~HttpClient() = default;

net::CurlSession& HttpClient::session() { return impl_->session; }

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
    use_system_proxy(curl, impl_->session.proxies, wire_url);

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
    } own{curl, nullptr, impl_->session.headers};
    if (!request_headers.empty()) {
        own.list = merged_headers(impl_->session.headers, request_headers);
        if (own.list == nullptr) throw HttpError("cannot set up the request for " + url + ": out of memory");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, own.list);
    }

    const CURLcode rc = impl_->perform(t);
    impl_->session.last_http_major = t.final_seen ? t.http_major : 0;
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    impl_->session.last_origin = effective != nullptr ? origin_of(effective) : std::string();
    const Verdict verdict = judge(t, curl, rc, url, impl_->errbuf, wait_s);
    if (verdict.kind == Verdict::failed) throw HttpError(verdict.error);
    return verdict.kind == Verdict::complete;
}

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

void HttpClient::forget_system_proxy() { impl_->session.proxies.forget(); }

ClientBounds::ClientBounds(HttpClient& client, const std::atomic<bool>* abort, std::optional<double> within_s)
    : client_(client), abort_before_(client.options().abort), deadline_before_(client.deadline()) {
    if (abort != nullptr) client.set_abort(abort);
    if (within_s) {
        HttpClient::TimePoint deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*within_s * client.options().timeout_scale));
        if (deadline_before_ && *deadline_before_ < deadline) deadline = *deadline_before_;
        client.set_deadline(deadline);
    }
}

ClientBounds::~ClientBounds() {
    client_.set_abort(abort_before_);
    client_.set_deadline(deadline_before_);
}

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
