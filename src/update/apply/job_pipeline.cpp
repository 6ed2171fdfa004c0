#include "update/apply/job_pipeline.h"

#include "update/apply/apply_job.h"
#include "update/apply/job_pipeline_impl.h"

#include "platform/platform.h"
#include "update/net/http_client.h"
#include "update/apply/pass_files.h"
#include "update/sha256.h"
#include "update/apply/staging.h"
#include "update/net/url_path.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace k9 {

namespace {

constexpr double WAIT_TIMEOUT_S = 120.0;

// How many jobs ahead of the one being applied the fetch thread may go.
constexpr std::size_t LOOKAHEAD_JOBS = 256;
// A cut transfer (not a stalled one) is tried again this many times, after growing pauses.
constexpr int RETRIES = 3;
constexpr double FIRST_RETRY_PAUSE_S = 0.25;
// An archive may be larger than the file it carries (headers, further members), but not
// without end: twice the listed size plus 1 MiB, or 16 GiB when the list gives no size.
// The same 16 GiB bound holds a raw body whose size is not listed.
constexpr std::int64_t PACKED_MARGIN = 1024 * 1024;
constexpr std::int64_t UNSIZED_BODY_MAX = 16LL * 1024 * 1024 * 1024;

// The first 16 hex digits of the text's SHA-256: a short name that differs per URL.
std::string short_hash(const std::string& text) {
    Sha256 hash;
    hash.update(text.data(), text.size());
    return hash.hex_final().substr(0, 16);
}

// The last path component; "/" and the backslash both separate.
std::string last_component(const std::string& rel) {
    auto pos = rel.find_last_of("/\\");
    return pos == std::string::npos ? rel : rel.substr(pos + 1);
}

// Extension from the last "." of the name, lower-cased; leading dots do not start one.
std::string lower_extension(const std::string& name) {
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return "";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return ascii_lower(name.substr(dot));
}

}  // namespace

JobPipeline::Impl::Impl(const std::vector<Job>& j, const Context& c, const std::atomic<bool>& r, std::size_t n,
     std::int64_t disk_bytes)
    : jobs(j), context(c), running(r), max_in_flight(std::max<std::size_t>(1, n)), routes(j.size()) {
    game_root = context.local.game_root;
    // The largest file must fit on its own, or the pass could never fetch ahead of it.
    disk_budget = disk_bytes;
    for (const Job& job : jobs) disk_budget = std::max(disk_budget, job.size);
    tmp_dir = temp_download_dir(game_root);
    pass_files = std::make_unique<PassFiles>(tmp_dir);
    bodies_ = std::make_unique<RouteBodies>(tmp_dir, *pass_files);
    if (jobs.empty()) return;
    if (!context.settings.pack_url) throw std::runtime_error("setting pack_url is missing");
    url_base = *context.settings.pack_url;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        // The steps of a chain are fetched side by side; each is applied in its turn.
        for (std::size_t k = 0; k < job.chain.size(); ++k) {
            const Job::Delta& step = job.chain[k];
            Route& delta = routes[i].add(RouteKind::delta, i);
            delta.step = k;
            delta.url = join_url(url_base, step.path);
            delta.listed = step.size;
            // A delta is never larger than its listed size.
            delta.cap = step.size > 0 ? step.size : UNSIZED_BODY_MAX;
            delta.file_name = pass_files->prefix() + short_hash(delta.url) + "-" + last_component(step.path);
            set_state(delta, RouteState::queued);
        }
        Route& packed = routes[i].add(RouteKind::packed, i);
        packed.url = join_url(url_base, job.remote_rel);
        const std::string lz_name = last_component(job.remote_rel);
        const std::string ext = lower_extension(lz_name);
        packed.archive = job.ctype == "zip" || ext == ".lz" || ext == ".zip";
        packed.listed = job.size;
        packed.cap = job.size > 0 ? 2 * job.size + PACKED_MARGIN : UNSIZED_BODY_MAX;
        packed.file_name = pass_files->prefix() + short_hash(packed.url) + "-" + lz_name;
        if (!job.raw_rel.empty()) {
            Route& copy = routes[i].add(RouteKind::raw, i);
            copy.versioned = true;
            copy.url = join_url(url_base, job.raw_rel);
            copy.listed = job.size;
            copy.cap = job.size > 0 ? job.size : UNSIZED_BODY_MAX;
            copy.file_name = pass_files->prefix() + short_hash(copy.url) + "-" + last_component(job.raw_rel);
        }
        Route& raw = routes[i].add(RouteKind::raw, i);
        raw.url = join_url(url_base, job.local_rel);
        raw.listed = job.size;
        raw.cap = job.size > 0 ? job.size : UNSIZED_BODY_MAX;
        raw.file_name = pass_files->prefix() + short_hash(raw.url) + "-" + last_component(job.local_rel);
        if (job.chain.empty()) set_state(routes[i].list.front(), RouteState::queued);
    }
}

void JobPipeline::Impl::set_state(Route& r, RouteState state) {
    r.state = state;
    if (state != RouteState::failed) return;
    std::deque<Route>& list = routes[r.job].list;
    std::size_t next = r.position + 1;
    if (r.kind == RouteKind::delta)
        while (next < list.size() && list[next].kind == RouteKind::delta) ++next;
    if (next < list.size() && list[next].state == RouteState::unused) {
        set_state(list[next], RouteState::queued);
        if (pool != nullptr) pool->wakeup();
    }
}

void JobPipeline::Impl::start_fetching() {
    if (started) return;
    pass_files->open();  // a failure here ends the pass
    HttpSession* session = context.http;
    if (session == nullptr) {
        own_session = std::make_unique<HttpSession>();
        session = own_session.get();
    }
    client = &session->client();
    started = true;
    bool any_delta = false;
    for (const Job& job : jobs) any_delta = any_delta || job.chain.size() == 1;
    // Each patch keeps a decoder and a hashing thread busy: half the cores at most. Started
    // before the fetch thread, which hands them what it fetched.
    const std::size_t count =
        any_delta ? std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, PATCHERS_MAX) : 0;
    for (std::size_t k = 0; k < count; ++k) patchers.emplace_back([this] { patch_loop(); });
    fetcher = std::thread([this] { fetch_loop(); });
}

void JobPipeline::Impl::stop_fetching() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        shutting_down = true;
        if (pool != nullptr) pool->wakeup();
    }
    if (fetcher.joinable()) fetcher.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        patching = false;
    }
    ahead_changed.notify_all();
    for (std::thread& t : patchers)
        if (t.joinable()) t.join();
    patchers.clear();
    // Results patched ahead for jobs the pass did not reach go; their targets stay.
    for (JobRoutes& jr : routes)
        for (Route& r : jr.list)
            if (r.patched) {
                r.patched->discard();
                r.patched.reset();
            }
    // Nothing of this pass is written any more: what it leaves belongs to an ended pass.
    pass_files->close();
}

void JobPipeline::Impl::fetch_loop() {
    try {
        TransferPool transfers(*client, max_in_flight,
                               max_in_flight < MAX_TRANSFERS_IN_FLIGHT ? max_in_flight : MAX_STREAMS_IN_FLIGHT);
        // The patch list usually came from the same server a moment ago: its connection
        // serves the first files, as streams when it speaks HTTP/2.
        transfers.expect_server(url_base);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pool = &transfers;
        }
        // Whatever ends this block, nobody reaches the pool once it is gone.
        struct Unpublish {
            Impl& self;
            ~Unpublish() {
                std::lock_guard<std::mutex> lock(self.mutex);
                self.pool = nullptr;
            }
        } unpublish{*this};
        while (running.load()) {
            std::vector<Route*> to_start;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (shutting_down) break;
                pick(transfers.free_slots(), to_start);
            }
            for (Route* route : to_start) begin(transfers, *route);
            // The line's rate counts only the time something was on its way.
            const bool busy = transfers.in_flight() > 0;
            const auto slice_start = Clock::now();
            transfers.run(SLICE_S);
            if (busy) transfer_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slice_start).count();
        }
        transfers.abort_all();
        std::lock_guard<std::mutex> lock(mutex);
        for (JobRoutes& jr : routes)
            for (Route& r : jr.list)
                if (r.state == RouteState::running || r.state == RouteState::queued) {
                    bodies_->keep_file(r);
                    set_state(r, RouteState::stopped);
                }
    } catch (const std::exception& e) {
        // The transfers cannot go on (libcurl could not be set up, or bookkeeping failed):
        // every route not yet settled fails with that text, and so do later ones.
        std::lock_guard<std::mutex> lock(mutex);
        fetch_error = e.what();
        for (JobRoutes& jr : routes)
            for (Route& r : jr.list)
                if (r.state == RouteState::running || r.state == RouteState::queued) {
                    bodies_->keep_file(r);
                    r.error = e.what();
                    set_state(r, RouteState::failed);
                }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        fetch_ended = true;
    }
    changed.notify_all();
}

void JobPipeline::Impl::pick(std::size_t free, std::vector<Route*>& out) {
    const auto now = Clock::now();
    const std::size_t end = std::min(jobs.size(), cursor + LOOKAHEAD_JOBS);
    if (!patchers.empty()) {
        for (std::size_t i = cursor; i < end && out.size() < free; ++i) {
            Route& r = routes[i].list.front();
            if (r.kind != RouteKind::delta || r.state != RouteState::queued || r.not_before > now) continue;
            const std::int64_t bytes = std::max<std::int64_t>(r.listed, 0);
            if (i > cursor && bodies_->disk_charged.load() + bytes > disk_budget) break;
            set_state(r, RouteState::running);
            bodies_->charge_disk(r, std::max(bytes, r.disk_charge));
            out.push_back(&r);
        }
    }
    for (std::size_t i = cursor; i < end && out.size() < free; ++i) {
        // Past the memory budget only the job being applied may start a transfer, and the
        // same holds for the bytes the download folder may take.
        const std::int64_t listed = std::max<std::int64_t>(jobs[i].size, 0);
        if (i > cursor && bodies_->held_memory.load() >= MEMORY_BUDGET) break;
        if (i > cursor && bodies_->disk_charged.load() + listed > disk_budget) break;
        for (Route& r : routes[i].list) {
            if (out.size() >= free) break;
            if (r.state != RouteState::queued || r.not_before > now) continue;
            set_state(r, RouteState::running);
            // A delta takes its own listed bytes, not the file's.
            const std::int64_t bytes = r.kind == RouteKind::delta ? std::max<std::int64_t>(r.listed, 0) : listed;
            bodies_->charge_disk(r, std::max(bytes, r.disk_charge));
            out.push_back(&r);
        }
    }
}

void JobPipeline::Impl::begin(TransferPool& transfers, Route& r) {
    TransferPool::Request req;
    req.url = r.url;
    req.timeout_s = WAIT_TIMEOUT_S;
    bodies_->prepare_resume(r);
    if (r.resume_from > 0) {
        req.headers.push_back("Range: bytes=" + std::to_string(r.resume_from) + "-");
        req.headers.push_back("If-Range: " + r.validator);
        req.identity = true;
    }
    r.written = 0;
    r.received = 0;
    r.size_base = 0;

    req.on_headers = [this, &r](const ResponseInfo& info) { bodies_->answer(r, info); };
    req.on_chunk = [this, &r](const char* data, std::size_t n) -> bool {
        if (!running.load()) return false;
        if (n == 0) return true;
        bodies_->write(r, data, n);
        total_received += static_cast<std::int64_t>(n);
        return true;
    };
    try {
        transfers.start(std::move(req), [this, &r](const TransferPool::Outcome& o) { done(r, o); });
    } catch (const std::exception& e) {
        TransferPool::Outcome o;
        o.error = e.what();
        done(r, o);
    }
}

void JobPipeline::Impl::done(Route& r, const TransferPool::Outcome& o) {
    if (o.complete && r.sink) {
        try {
            bodies_->finish(r);
        } catch (const std::exception& e) {
            TransferPool::Outcome failed;
            failed.error = e.what();
            return done(r, failed);
        }
    } else if (!o.complete) {
        bodies_->keep_file(r);
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (o.complete) {
        r.in_memory = r.memory_mode;
        set_state(r, RouteState::done);
        // A direct delta (a chain of one step) is patched ahead; longer chains in turn.
        if (r.kind == RouteKind::delta && jobs[r.job].chain.size() == 1 && !r.in_memory && !patchers.empty()) {
            r.ahead = Route::Ahead::waiting;
            ahead_queue.insert(r.job);
            ahead_changed.notify_one();
        }
    } else if (o.stopped) {
        set_state(r, RouteState::stopped);
    } else if (r.start_over) {
        r.start_over = false;
        lock.unlock();
        bodies_->discard(r);
        lock.lock();
        set_state(r, RouteState::queued);
    } else if (o.status == 416 && !r.validator.empty()) {
        // The partial body was whole already, or no longer fits: start over at once.
        lock.unlock();
        bodies_->discard(r);
        lock.lock();
        set_state(r, RouteState::queued);
    } else if (o.network_cut && !o.timed_out && r.attempts < RETRIES && running.load()) {
        // Cuts and resets are tried again; a server that stayed silent for a whole wait
        // would most likely stay silent again, so a stall ends the route at once.
        ++r.attempts;
        r.not_before = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                          FIRST_RETRY_PAUSE_S * static_cast<double>(1 << (r.attempts - 1))));
        const bool resumable = !r.memory_mode && r.written > RESUME_MIN && !r.validator.empty();
        if (!resumable) {
            lock.unlock();
            bodies_->discard(r);
            lock.lock();
        }
        set_state(r, RouteState::queued);
    } else {
        // The body goes before the failure shows: the applying thread drops a failed
        // route, and two threads must never clear the same one.
        lock.unlock();
        bodies_->discard(r);
        lock.lock();
        r.error = o.error;
        // The next route is fetched as soon as this one has failed.
        set_state(r, RouteState::failed);
    }
    lock.unlock();
    changed.notify_all();
}

bool JobPipeline::Impl::wait_for(Route& r, const Job& job, JobReporter& reporter) {
    TransferSampler s(total_received.load(), r.arrived.load());
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (r.state == RouteState::done || r.state == RouteState::failed || r.state == RouteState::stopped)
            return true;
        if (!running.load()) return false;
        if (fetch_ended) {
            r.error = r.url + ": " + (fetch_error.empty() ? std::string("the transfers have ended") : fetch_error);
            set_state(r, RouteState::failed);
            return true;
        }
        changed.wait_for(lock, std::chrono::duration<double>(SLICE_S));
        if (s.due(total_received.load())) {
            lock.unlock();
            // Every route's transfer reads alike; the patching that follows a delta has a label
            // of its own.
            const std::int64_t received = r.received.load();
            const std::int64_t size_base = r.size_base.load();
            const std::string label = s.sample(total_received.load(), r.arrived.load(), received, size_base, job.local_rel);
            if (reporter.transfer_sampled) reporter.transfer_sampled(received, size_base, label);
            lock.lock();
        }
    }
}

Applied JobPipeline::Impl::apply_route(Route& r, const Job& job) {
    switch (r.kind) {
        case RouteKind::delta: break;  // applied by apply_chain
        case RouteKind::packed: return apply_packed(r, job, context, running, *bodies_);
        case RouteKind::raw: return place_verified(r, job, context, *bodies_);
    }
    throw std::logic_error("unknown route");
}

void JobPipeline::Impl::fail_route(Route& r, std::string error) {
    std::lock_guard<std::mutex> lock(mutex);
    r.error = std::move(error);
    set_state(r, RouteState::failed);
}

bool JobPipeline::Impl::apply(std::size_t index, JobReporter& reporter) {
    const Job& job = jobs.at(index);
    JobRoutes& jr = routes[index];
    {
        std::lock_guard<std::mutex> lock(mutex);
        cursor = index;
        if (pool != nullptr) pool->wakeup();
    }
    start_fetching();

    std::size_t first = 0;
    if (!job.chain.empty()) {
        std::string error;
        switch (apply_chain(job, jr, reporter, error)) {
            case Applied::placed:
                if (reporter.job_done) reporter.job_done(job.local_rel + BULLET + "done");
                return true;
            case Applied::stopped: return false;
            case Applied::mismatch: break;
        }
        first = job.chain.size();
        std::cout << "[fallback] delta unusable (" << error << "); trying the packed file: " << jr.list[first].url
                  << std::endl;
    }
    // The routes in turn: each one that fails logs why and hands over to the next.
    for (std::size_t i = first; i < jr.list.size(); ++i) {
        Route& r = jr.list[i];
        if (!wait_for(r, job, reporter) || r.state == RouteState::stopped) return false;
        if (r.state == RouteState::done) {
            try {
                switch (apply_route(r, job)) {
                    case Applied::placed:
                        if (reporter.job_done) reporter.job_done(job.local_rel + BULLET + "done");
                        return true;
                    case Applied::mismatch:
                        std::cout << "[warn] hash mismatch after apply: " << job.local_rel << std::endl;
                        // A wrong body (a stale cached copy, a half-uploaded archive) hands
                        // over like a failed fetch; only the last route's ends the job.
                        if (r.position + 1 == jr.list.size()) return false;
                        fail_route(r, "hash mismatch after apply");
                        break;
                    case Applied::stopped: return false;
                }
            } catch (const std::exception& e) {
                bodies_->discard(r);
                fail_route(r, e.what());
            }
        }
        if (r.position + 1 == jr.list.size()) {
            const Route* packed = jr.find(RouteKind::packed);
            std::cout << "[error] indirilemedi: " << (packed != nullptr ? packed->url : r.url) << "  ve  " << r.url
                      << "  -> " << r.error << std::endl;
            return false;
        }
        const Route& next = jr.list[r.position + 1];
        if (r.versioned)
            std::cout << "[fallback] versioned raw file unusable (" << r.error << "); trying the plain path: "
                      << next.url << std::endl;
        else
            std::cout << "[fallback] paket indirilemedi (" << r.error << "); ham dosya deneniyor: " << next.url
                      << std::endl;
    }
    return false;
}

JobPipeline::JobPipeline(const std::vector<Job>& jobs, const Context& context, const std::atomic<bool>& running,
                         std::size_t max_in_flight, std::int64_t disk_budget)
    : impl_(std::make_unique<Impl>(jobs, context, running, max_in_flight, disk_budget)) {}

JobPipeline::~JobPipeline() { finish(); }

bool JobPipeline::apply(std::size_t index, JobReporter& reporter) { return impl_->apply(index, reporter); }

void JobPipeline::finish() { impl_->stop_fetching(); }

RateSample JobPipeline::rate_sample() const {
    RateSample s;
    s.received = impl_->total_received.load();
    s.transfer_s = static_cast<double>(impl_->transfer_ns.load()) / 1e9;
    s.rewritten = impl_->rewritten;
    s.rewrite_s = impl_->rewrite_s;
    return s;
}

bool download_and_apply(const Job& job, const Context& context, JobReporter& reporter) {
    static const std::atomic<bool> always{true};
    JobPipeline pipeline({job}, context, reporter.running != nullptr ? *reporter.running : always, 1);
    return pipeline.apply(0, reporter);
}

}  // namespace k9
