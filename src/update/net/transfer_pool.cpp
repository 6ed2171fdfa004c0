#include "update/net/transfer_pool.h"

#include "update/net/curl_transfer.h"
#include "update/net/http_client.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace k9 {

using namespace net;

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
    net::CurlSession& session;  // the client's
    CURLM* multi = nullptr;     // the client's, with its open connections
    std::vector<std::unique_ptr<Slot>> slots;
    std::size_t busy = 0;
    const std::size_t max_connections;
    const std::size_t max_streams;
    // The latest answer came over HTTP/2 (or later): its connection carries many streams.
    bool multiplexed = false;

    Impl(HttpClient& c, std::size_t connections, std::size_t streams)
        : client(c),
          session(c.session()),
          max_connections(std::max<std::size_t>(1, connections)),
          max_streams(std::max(max_connections, streams)) {
        global_init_once();
        multi = session.multi;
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
    net::CurlSession& session = impl_->session;
    curl_slist* headers = nullptr;
    if (!request.headers.empty()) {
        headers = net::merged_headers(session.headers, request.headers);
        if (headers == nullptr) throw HttpError(request.url + ": out of memory");
        slot->headers = headers;
    }
    configure_easy(curl, client.options(), session.user_agent, headers != nullptr ? headers : session.headers,
                   session.shared.share, slot->errbuf);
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
    use_system_proxy(curl, session.proxies, slot->wire_url);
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
    const net::CurlSession& c = impl_->session;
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
    // The one rule on a transfer's pace (judge_pace): a silent one ends like a silent server,
    // one below the speed floor like a cut connection (retried).
    const auto now = Clock::now();
    for (auto& slot : impl_->slots) {
        if (!slot->busy) continue;
        switch (judge_pace(*slot->t, slot->curl, now)) {
            case net::Pace::ok:
                break;
            case net::Pace::stalled:
                impl_->finish(*slot, CURLE_OPERATION_TIMEDOUT);
                break;
            case net::Pace::too_slow:
                impl_->finish(*slot, CURLE_RECV_ERROR);
                break;
        }
    }
}

void TransferPool::abort_all() {
    for (auto& slot : impl_->slots)
        if (slot->busy) impl_->release(*slot);
}

void TransferPool::wakeup() { curl_multi_wakeup(impl_->multi); }

}  // namespace k9
