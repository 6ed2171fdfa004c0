#include "update/download.h"

#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/delta.h"
#include "update/http_client.h"
#include "update/pass_files.h"
#include "update/sha256.h"
#include "update/staging.h"
#include "update/url_path.h"
#include "update/write_behind.h"
#include "update/zip_extract.h"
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

using Clock = std::chrono::steady_clock;

constexpr double WAIT_TIMEOUT_S = 120.0;
constexpr double SAMPLE_INTERVAL_S = 0.4;
constexpr double SLICE_S = 0.1;  // longest wait before the running flag is looked at again
const char* const BULLET = " \xE2\x80\xA2 ";  // " • "

// Bodies up to this size may be held in memory (archives only: they unpack from there).
constexpr std::int64_t MEMORY_BODY_MAX = 1024 * 1024;
// All bodies held in memory at once, fetched but not yet applied. Well below the 64 MiB that
// the whole process may use: the program, the transfers and the unpacking need the rest.
constexpr std::int64_t MEMORY_BUDGET = 16 * 1024 * 1024;
// How many jobs ahead of the one being applied the fetch thread may go.
constexpr std::size_t LOOKAHEAD_JOBS = 256;
// A cut transfer (not a stalled one) is tried again this many times, after growing pauses.
constexpr int RETRIES = 3;
constexpr double FIRST_RETRY_PAUSE_S = 0.25;
// A body of at least this size (announced or listed) is written and hashed on a helper thread
// while the fetch thread goes on receiving; below it the hand-over costs more than it saves.
constexpr std::int64_t WRITE_BEHIND_MIN = 4 * 1024 * 1024;
// Partial bodies larger than this are resumed with a range request instead of fetched again.
constexpr std::int64_t RESUME_MIN = 1024 * 1024;
// An archive may be larger than the file it carries (headers, further members), but not
// without end: twice the listed size plus 1 MiB, or 16 GiB when the list gives no size.
// The same 16 GiB bound holds a raw body whose size is not listed.
constexpr std::int64_t PACKED_MARGIN = 1024 * 1024;
constexpr std::int64_t UNSIZED_BODY_MAX = 16LL * 1024 * 1024 * 1024;
// Fetched deltas patched ahead of their turn, each on a thread of its own, while the jobs
// before them are placed; at most this many results wait beside their targets at once.
constexpr std::size_t PATCHERS_MAX = 3;
// Beside a resumable partial download: its URL and the server's validator.
const char* const RESUME_SUFFIX = ".k9resume";

std::string printf_text(const char* format, double value, const char* unit) {
    int n = std::snprintf(nullptr, 0, format, value, unit);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, format, value, unit);
    return out;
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

// The game root joined with local_rel and resolved; never a place outside the game root nor
// in the download folder, where it could overwrite a body in flight.
fs::path resolve_target(const fs::path& game_root, const std::string& local_rel) {
    std::optional<fs::path> target = resolve_below(game_root, local_rel);
    if (!target) throw std::runtime_error("refusing to write outside the game folder: " + local_rel);
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(game_root, ec), ec);
    if (in_download_folder(local_rel) || in_download_folder(utf8_from_path(target->lexically_relative(base))))
        throw std::runtime_error("refusing to write into the download folder: " + local_rel);
    return *target;
}

// The first 16 hex digits of the text's SHA-256: a short name that differs per URL.
std::string short_hash(const std::string& text) {
    Sha256 hash;
    hash.update(text.data(), text.size());
    return hash.hex_final().substr(0, 16);
}

void remove_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

fs::path resume_note(const fs::path& file) {
    fs::path note = file;
    note += RESUME_SUFFIX;
    return note;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whether the listed place is the game program or the worker, which must be executable even
// when they arrive as new files ("." and empty parts, "/" and "\\" alike).
bool program_file(const std::string& place, const Settings& settings) {
    const auto same = [&place](const std::optional<std::string>& name) {
        return name && !name->empty() && lexical_place(*name) == lexical_place(place);
    };
    return same(settings.exe_name) || same(settings.updater_patch);
}

}  // namespace

std::string human_size(double num_bytes) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    double value = num_bytes;
    for (int i = 0;; ++i) {
        if (value < 1024 || i == 4) return printf_text("%.1f %s", value, UNITS[i]);
        value /= 1024;
    }
}

std::string format_eta(std::optional<double> seconds) {
    if (!seconds || !(*seconds > 0) || *seconds > 86400) return "ETA --:--";
    long long total = static_cast<long long>(*seconds);
    long long minutes = total / 60;
    long long secs = total % 60;
    char buf[64];
    if (minutes < 60) {
        std::snprintf(buf, sizeof buf, "ETA %lld:%02lld", minutes, secs);
    } else {
        std::snprintf(buf, sizeof buf, "ETA %lld:%02lld:%02lld", minutes / 60, minutes % 60, secs);
    }
    return buf;
}

fs::path temp_download_dir(const fs::path& game_root) { return game_root / path_from_utf8(std::string(DOWNLOAD_FOLDER)); }

void tidy_after_killed_pass(const fs::path& game_root) {
    const fs::path tmp = temp_download_dir(game_root);
    // A link in the download folder's place is removed, never entered.
    if (platform::is_link(tmp)) return clear_ended_passes(tmp);
    std::error_code ec;
    if (!fs::is_directory(tmp, ec)) return;
    // Staging files beside their targets carry no owner: they are swept only while no other
    // pass lives, and only those written before it was seen that none did.
    const auto checked = fs::file_time_type::clock::now();
    if (!LivePasses(tmp).any_alive()) sweep_stale_staging(game_root, checked);
    clear_ended_passes(tmp, [](const fs::path& p) {
        std::error_code e;
        const bool is_note = utf8_from_path(p.filename()).size() > std::strlen(RESUME_SUFFIX) &&
                             utf8_from_path(p.extension()) == RESUME_SUFFIX;
        if (is_note) {
            fs::path body = p;
            body.replace_extension();
            return fs::is_regular_file(body, e) && static_cast<std::int64_t>(fs::file_size(body, e)) > RESUME_MIN;
        }
        return fs::is_regular_file(p, e) && fs::is_regular_file(resume_note(p), e) &&
               static_cast<std::int64_t>(fs::file_size(p, e)) > RESUME_MIN;
    });
}

void remove_temp_download_dir(const fs::path& game_root) { clear_ended_passes(temp_download_dir(game_root)); }

// ---- the pipeline ---------------------------------------------------------------------------

namespace {

enum class RouteState { unused, queued, running, done, failed, stopped };

// The forms a job's file may come in, tried in this order.
enum class RouteKind { delta, packed, raw };

// One form of a job's file on its way from the server: a delta from the player's file, the
// packed form or the raw one.
struct Route {
    // Fixed when the pipeline is made.
    RouteKind kind = RouteKind::raw;
    std::size_t job = 0;       // index of its job
    std::size_t position = 0;  // in its job's list of routes
    std::size_t step = 0;      // a delta's place in its job's chain
    std::string url;
    bool archive = false;     // unpacked at apply time; otherwise placed as it is
    bool versioned = false;   // a raw route by the file's content-versioned name
    std::int64_t cap = 0;     // most body bytes it may have
    std::int64_t listed = 0;  // the job's listed size (a size base when the answer has none)
    std::string file_name;    // name in the temporary download directory, the pass's prefix first

    // Guarded by the pipeline's mutex.
    RouteState state = RouteState::unused;
    int attempts = 0;
    Clock::time_point not_before{};
    std::string error;
    // The body, once done: in memory, or in `file` (through `sink`).
    bool in_memory = false;
    std::string memory;
    fs::path file;

    // Progress, read by the applying thread while the fetch thread writes.
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> size_base{0};
    std::atomic<std::int64_t> arrived{0};  // body bytes of all its attempts: its own speed

    // The body on disk, hashed as it arrives: the fetch thread's while the route runs, the
    // applying thread's once it is done.
    std::optional<StagedFile> sink;

    // Fetch thread only: the state of the running attempt.
    std::int64_t written = 0;
    std::int64_t resume_from = 0;
    std::string validator;
    bool memory_mode = false;
    bool start_over = false;  // the answer did not continue the partial body

    // Bytes this route counts against the download folder's bound (its listed size, or what
    // it wrote when more); set by the fetch thread, released with the body.
    std::int64_t disk_charge = 0;

    // A fetched delta patched ahead of its job's turn by a patcher thread (guarded by the
    // pipeline's mutex): the result waits beside its target, hashed, for the commit.
    enum class Ahead { none, waiting, patching, done, failed };
    Ahead ahead = Ahead::none;
    std::optional<StagedFile> patched;
    std::string ahead_error;
    std::atomic<std::int64_t> patch_made{0};
    std::atomic<std::int64_t> patch_total{0};
    double patch_seconds = 0;
};

// A job's routes, in the order they are tried; the next one starts when one fails.
struct JobRoutes {
    std::deque<Route> list;

    Route& add(RouteKind kind, std::size_t job) {
        Route& r = list.emplace_back();
        r.kind = kind;
        r.job = job;
        r.position = list.size() - 1;
        return r;
    }
    Route* find(RouteKind kind) {
        for (Route& r : list)
            if (r.kind == kind) return &r;
        return nullptr;
    }
};

}  // namespace

struct JobPipeline::Impl {
    const std::vector<Job> jobs;
    const Context& context;
    const std::atomic<bool>& running;
    const std::size_t max_in_flight;
    fs::path game_root;
    fs::path tmp_dir;
    std::string url_base;
    std::unique_ptr<PassFiles> pass_files;  // this pass's names in tmp_dir
    HttpClient* client = nullptr;
    std::unique_ptr<HttpSession> own_session;  // when the context brings none

    std::vector<JobRoutes> routes;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t cursor = 0;        // the job being applied
    bool shutting_down = false;
    bool fetch_ended = false;  // the fetch thread has returned
    std::string fetch_error;   // why, when it was not a stop
    std::set<std::string> names_in_use;
    std::atomic<std::int64_t> held_memory{0};
    // Bytes of bodies in the download folder, fetched or on their way, not yet applied.
    std::atomic<std::int64_t> disk_charged{0};
    std::int64_t disk_budget = 0;
    std::atomic<std::int64_t> total_received{0};  // every body byte of the pass, for the speed
    std::atomic<std::int64_t> transfer_ns{0};     // time with transfers in flight
    // Applying thread: bytes the deltas made and the time that took, finishing included.
    std::int64_t rewritten = 0;
    double rewrite_s = 0;
    TransferPool* pool = nullptr;  // while the fetch thread runs
    // Fetch thread only: the helper that writes one large body at a time, and its route.
    WriteBehind behind;
    Route* behind_route = nullptr;
    std::thread fetcher;
    bool started = false;
    // Patching ahead: the jobs whose fetched delta waits for a patcher, nearest first, and how
    // many results are being made or wait for their commit (guarded by the mutex).
    std::vector<std::thread> patchers;
    std::set<std::size_t> ahead_queue;
    std::size_t ahead_held = 0;
    std::atomic<bool> patching{true};
    std::condition_variable ahead_changed;

    Impl(const std::vector<Job>& j, const Context& c, const std::atomic<bool>& r, std::size_t n,
         std::int64_t disk_bytes)
        : jobs(j), context(c), running(r), max_in_flight(std::max<std::size_t>(1, n)), routes(j.size()) {
        game_root = context.local.game_root;
        // The largest file must fit on its own, or the pass could never fetch ahead of it.
        disk_budget = disk_bytes;
        for (const Job& job : jobs) disk_budget = std::max(disk_budget, job.size);
        tmp_dir = temp_download_dir(game_root);
        pass_files = std::make_unique<PassFiles>(tmp_dir);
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

    // Every change of a route's state goes through here, with the mutex held. A route that
    // fails hands over to the next route of its job, which is queued at once; a failed step
    // of a chain hands over to the first route past the chain.
    void set_state(Route& r, RouteState state) {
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

    void start_fetching() {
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

    void stop_fetching() {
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

    // ---- patcher threads ----

    // Takes the nearest fetched delta and patches it beside its target, the player's file
    // only read; the applying thread commits the result at the job's turn.
    void patch_loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!patching.load()) return;
            if (ahead_queue.empty() || ahead_held >= PATCHERS_MAX) {
                ahead_changed.wait_for(lock, std::chrono::duration<double>(SLICE_S));
                continue;
            }
            const std::size_t index = *ahead_queue.begin();
            ahead_queue.erase(ahead_queue.begin());
            Route& r = *routes[index].find(RouteKind::delta);
            const Job& job = jobs[index];
            r.ahead = Route::Ahead::patching;
            ++ahead_held;
            const fs::path body = r.file;
            lock.unlock();
            const Clock::time_point started_at = Clock::now();
            std::optional<StagedFile> out;
            std::string error;
            bool made = false;
            try {
                const fs::path target = resolve_target(game_root, job.local_rel);
                out.emplace(target);
                out->expect_digest(job.hash);
                made = apply_delta(body, target, job.size, *out, &patching, [&r](std::int64_t done, std::int64_t total) {
                    r.patch_total = total;
                    r.patch_made = done;
                }, r.url);
                if (made) {
                    out->finish();
                    out->hex_digest();  // the commit compares, at its turn
                }
            } catch (const std::exception& e) {
                error = e.what();
                made = false;
            }
            if (!made) out.reset();  // a stop or a failure leaves nothing beside the target
            lock.lock();
            if (made) {
                r.patched = std::move(out);
                r.patch_seconds = seconds_since(started_at);
                r.ahead = Route::Ahead::done;
            } else {
                r.ahead = Route::Ahead::failed;
                r.ahead_error = error.empty() ? std::string("stopped") : error;
                --ahead_held;
            }
            lock.unlock();
            changed.notify_all();
            lock.lock();
        }
    }

    // ---- fetch thread ----

    void fetch_loop() {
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
                        keep_file(r);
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
                        keep_file(r);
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

    // The routes to start now, nearest jobs first; deltas before all else: each is small and
    // starts a long patching, which the transfers of the jobs before it then overlap. Called
    // with the mutex held.
    void pick(std::size_t free, std::vector<Route*>& out) {
        const auto now = Clock::now();
        const std::size_t end = std::min(jobs.size(), cursor + LOOKAHEAD_JOBS);
        if (!patchers.empty()) {
            for (std::size_t i = cursor; i < end && out.size() < free; ++i) {
                Route& r = routes[i].list.front();
                if (r.kind != RouteKind::delta || r.state != RouteState::queued || r.not_before > now) continue;
                const std::int64_t bytes = std::max<std::int64_t>(r.listed, 0);
                if (i > cursor && disk_charged.load() + bytes > disk_budget) break;
                set_state(r, RouteState::running);
                charge_disk(r, std::max(bytes, r.disk_charge));
                out.push_back(&r);
            }
        }
        for (std::size_t i = cursor; i < end && out.size() < free; ++i) {
            // Past the memory budget only the job being applied may start a transfer, and the
            // same holds for the bytes the download folder may take.
            const std::int64_t listed = std::max<std::int64_t>(jobs[i].size, 0);
            if (i > cursor && held_memory.load() >= MEMORY_BUDGET) break;
            if (i > cursor && disk_charged.load() + listed > disk_budget) break;
            for (Route& r : routes[i].list) {
                if (out.size() >= free) break;
                if (r.state != RouteState::queued || r.not_before > now) continue;
                set_state(r, RouteState::running);
                // A delta takes its own listed bytes, not the file's.
                const std::int64_t bytes = r.kind == RouteKind::delta ? std::max<std::int64_t>(r.listed, 0) : listed;
                charge_disk(r, std::max(bytes, r.disk_charge));
                out.push_back(&r);
            }
        }
    }

    std::string take_name(const std::string& wanted) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string name = wanted;
        for (int n = 2; names_in_use.count(name) != 0; ++n) name = wanted + "~" + std::to_string(n);
        names_in_use.insert(name);
        return name;
    }
    void give_name(const fs::path& file) {
        std::lock_guard<std::mutex> lock(mutex);
        names_in_use.erase(utf8_from_path(file.filename()));
    }

    // Sets what the route counts against the download folder's bound.
    void charge_disk(Route& r, std::int64_t bytes) {
        disk_charged += bytes - r.disk_charge;
        r.disk_charge = bytes;
    }

    void release_memory(Route& r) {
        held_memory -= static_cast<std::int64_t>(r.memory.size());
        std::string().swap(r.memory);
    }

    // The helper lets go of the route's file: what it holds is dropped.
    void cancel_behind(Route& r) noexcept {
        if (behind_route != &r) return;
        behind.cancel();
        behind_route = nullptr;
    }

    // Closes the body's file and leaves it on disk (to be resumed, or removed by the caller).
    void keep_file(Route& r) {
        cancel_behind(r);
        if (!r.sink) return;
        r.sink->keep();
        r.sink.reset();
    }

    void discard_body(Route& r) {
        cancel_behind(r);
        if (r.sink) {
            r.sink->discard();
            r.sink.reset();
        }
        release_memory(r);
        if (!r.file.empty()) {
            remove_quietly(r.file);
            remove_quietly(resume_note(r.file));
            give_name(r.file);
            r.file.clear();
        }
        charge_disk(r, 0);
        r.written = 0;
        r.resume_from = 0;
        r.validator.clear();
    }

    // The body's file, continued after its first `keep_bytes` (a resumed transfer) or begun.
    void open_file(Route& r, std::int64_t keep_bytes) {
        if (r.file.empty()) r.file = tmp_dir / path_from_utf8(take_name(r.file_name));
        keep_file(r);
        // Only a body placed as it is needs its own digest; an archive's members and a
        // delta's output are checked after unpacking or patching.
        r.sink.emplace(StagedFile::download_at(r.file, keep_bytes, !r.archive && r.kind != RouteKind::delta));
        r.sink->limit_size(r.cap);
    }

    std::runtime_error too_large(const Route& r) const {
        return std::runtime_error(r.url + ": the body is larger than the " + std::to_string(r.cap) +
                                  " bytes it may have");
    }

    void write_body(Route& r, const char* data, std::size_t n) {
        if (r.memory_mode) {
            const auto grown = static_cast<std::int64_t>(r.memory.size() + n);
            if (grown <= MEMORY_BODY_MAX && held_memory.load() + static_cast<std::int64_t>(n) <= MEMORY_BUDGET) {
                r.memory.append(data, n);
                held_memory += static_cast<std::int64_t>(n);
                return;
            }
            // Larger than announced (or the budget is spent): on to disk.
            r.memory_mode = false;
            open_file(r, 0);
            r.sink->write(r.memory.data(), r.memory.size());
            release_memory(r);
        }
        try {
            if (behind_route == &r)
                behind.write(data, n);
            else
                r.sink->write(data, n);
        } catch (const SizeLimitExceeded&) {
            throw too_large(r);
        }
    }

    void begin(TransferPool& transfers, Route& r) {
        TransferPool::Request req;
        req.url = r.url;
        req.timeout_s = WAIT_TIMEOUT_S;
        r.resume_from = 0;
        // A partial body of an earlier attempt, or of a killed pass (taken over under this
        // pass's name first), is resumed when the server can say it is still the same resource.
        if (r.file.empty()) {
            const fs::path candidate = tmp_dir / path_from_utf8(r.file_name);
            bool free_name = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                free_name = names_in_use.count(r.file_name) == 0;
            }
            if (free_name && pass_files->take_over(r.file_name, RESUME_SUFFIX)) {
                const std::string note = read_note(resume_note(candidate));
                const auto nl = note.find('\n');
                if (nl != std::string::npos && note.substr(0, nl) == r.url) {
                    std::string v = note.substr(nl + 1);
                    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
                    r.validator = v;
                    r.file = tmp_dir / path_from_utf8(take_name(r.file_name));
                }
            }
        }
        if (!r.file.empty() && !r.validator.empty()) {
            // Only a regular file is resumed; a link at the name is replaced by a new file.
            const platform::EntryStamp body = platform::entry_stamp(r.file);
            if (body.stamp && body.stamp->size > RESUME_MIN) r.resume_from = body.stamp->size;
        }
        if (r.resume_from > 0) {
            req.headers.push_back("Range: bytes=" + std::to_string(r.resume_from) + "-");
            req.headers.push_back("If-Range: " + r.validator);
            req.identity = true;
        }
        r.written = 0;
        r.received = 0;
        r.size_base = 0;

        req.on_headers = [this, &r](const ResponseInfo& info) {
            keep_file(r);
            const bool resumed = r.resume_from > 0 && info.status == 206;
            if (info.status == 206 && (!resumed || info.range_start != r.resume_from)) {
                // Asked to resume but answered from elsewhere: the partial body is dropped and
                // the transfer starts again from byte 0, as after a whole answer.
                r.start_over = r.resume_from > 0;
                throw std::runtime_error(r.url + ": the server answered a range that was not asked for");
            }
            std::int64_t expected = info.content_length.value_or(0);
            if (resumed) {
                // Carry on where the partial body ends; its bytes count in the digest.
                open_file(r, r.resume_from);
                r.written = r.resume_from;
                if (expected > 0) expected += r.resume_from;
                r.memory_mode = false;
            } else {
                r.written = 0;
                release_memory(r);
                const std::int64_t hint = expected > 0 ? expected : r.listed;
                r.memory_mode = r.archive && hint > 0 && hint <= MEMORY_BODY_MAX &&
                                held_memory.load() + hint <= MEMORY_BUDGET;
                // Room for the whole body at once: growing by appends copies it again and again.
                if (r.memory_mode) r.memory.reserve(static_cast<std::size_t>(hint));
                if (!r.memory_mode) open_file(r, 0);
            }
            r.resume_from = 0;
            r.validator.clear();
            if (!r.memory_mode) {
                if (!info.etag.empty() && info.etag.rfind("W/", 0) != 0)
                    r.validator = info.etag;
                else
                    r.validator = info.last_modified;
                if (r.validator.empty() || !write_note(resume_note(r.file), r.url + '\n' + r.validator + '\n'))
                    remove_quietly(resume_note(r.file));
            }
            r.size_base = expected > 0 ? expected : (r.listed > 0 ? r.listed : 0);
            r.received = r.written;
            if (!r.memory_mode && behind_route == nullptr && r.size_base.load() - r.written >= WRITE_BEHIND_MIN) {
                behind.begin(*r.sink);
                behind_route = &r;
            }
        };
        req.on_chunk = [this, &r](const char* data, std::size_t n) -> bool {
            if (!running.load()) return false;
            if (n == 0) return true;
            if (r.memory_mode && r.written + static_cast<std::int64_t>(n) > r.cap) throw too_large(r);
            write_body(r, data, n);
            r.written += static_cast<std::int64_t>(n);
            if (!r.memory_mode && r.written > r.disk_charge) charge_disk(r, r.written);
            r.received = r.written;
            total_received += static_cast<std::int64_t>(n);
            r.arrived += static_cast<std::int64_t>(n);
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

    void done(Route& r, const TransferPool::Outcome& o) {
        if (o.complete && r.sink) {
            try {
                if (behind_route == &r) {
                    behind_route = nullptr;
                    behind.end();  // rethrows a failed write
                }
                r.sink->finish();  // the handle goes: many bodies may wait to be applied
            } catch (const std::exception& e) {
                TransferPool::Outcome failed;
                failed.error = e.what();
                return done(r, failed);
            }
        } else if (!o.complete) {
            keep_file(r);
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
            discard_body(r);
            lock.lock();
            set_state(r, RouteState::queued);
        } else if (o.status == 416 && !r.validator.empty()) {
            // The partial body was whole already, or no longer fits: start over at once.
            lock.unlock();
            discard_body(r);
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
                discard_body(r);
                lock.lock();
            }
            set_state(r, RouteState::queued);
        } else {
            // The body goes before the failure shows: the applying thread drops a failed
            // route, and two threads must never clear the same one.
            lock.unlock();
            discard_body(r);
            lock.lock();
            r.error = o.error;
            // The next route is fetched as soon as this one has failed.
            set_state(r, RouteState::failed);
        }
        lock.unlock();
        changed.notify_all();
    }

    // ---- applying thread ----

    // The speed shown is the pass's (every transfer); the time left is the file's own, from
    // its own bytes: other transfers running beside it do not bring its end nearer.
    struct Sampler {
        Clock::time_point last = Clock::now();
        std::int64_t last_total = 0;
        double smoothed = 0;
        std::int64_t last_arrived = 0;
        double file_smoothed = 0;
        bool sampled = false;
    };

    // Waits until the route is settled, reporting speed samples; false after a stop.
    bool wait_for(Route& r, const Job& job, JobReporter& reporter) {
        Sampler s;
        s.last_total = total_received.load();
        s.last_arrived = r.arrived.load();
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
            if (seconds_since(s.last) >= SAMPLE_INTERVAL_S && total_received.load() != s.last_total) {
                lock.unlock();
                sample(s, r, job, reporter);
                lock.lock();
            }
        }
    }

    void sample(Sampler& s, const Route& r, const Job& job, JobReporter& reporter) {
        const auto now = Clock::now();
        const std::int64_t total = total_received.load();
        const double dt = std::chrono::duration<double>(now - s.last).count();
        const double instant = static_cast<double>(total - s.last_total) / dt;
        const std::int64_t arrived = r.arrived.load();
        const double file_instant = static_cast<double>(arrived - s.last_arrived) / dt;
        s.smoothed = s.sampled ? 0.2 * instant + 0.8 * s.smoothed : instant;
        s.file_smoothed = s.sampled ? 0.2 * file_instant + 0.8 * s.file_smoothed : file_instant;
        s.sampled = true;
        s.last = now;
        s.last_total = total;
        s.last_arrived = arrived;

        const std::int64_t received = r.received.load();
        const std::int64_t size_base = r.size_base.load();
        std::optional<double> eta;
        if (size_base > 0 && s.file_smoothed != 0)
            eta = static_cast<double>(std::max<std::int64_t>(0, size_base - received)) /
                  std::max(s.file_smoothed, 0.000001);
        // Every route's transfer reads alike; the patching that follows a delta has a label
        // of its own.
        if (reporter.transfer_sampled)
            reporter.transfer_sampled(received, size_base,
                                      job.local_rel + BULLET + human_size(s.smoothed) + "/s" + BULLET + format_eta(eta));
    }

    // Ends the body's life in the temporary download directory.
    void drop(Route& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.sink) {
            r.sink->discard();
            r.sink.reset();
        }
        held_memory -= static_cast<std::int64_t>(r.memory.size());
        std::string().swap(r.memory);
        if (!r.file.empty()) {
            remove_quietly(r.file);
            remove_quietly(resume_note(r.file));
            names_in_use.erase(utf8_from_path(r.file.filename()));
            r.file.clear();
        }
        charge_disk(r, 0);
    }

    enum class Applied { placed, mismatch, stopped };

    // Unpacks or places a fetched body; throws when that fails (the raw route follows).
    Applied apply_packed(Route& r, const Job& job) {
        if (r.archive) {
            ExtractOptions options;
            options.own_rel = job.local_rel;
            options.own_hash = job.hash;
            options.own_size = job.size;
            options.running = &running;
            // Besides the job's own file, only what the list names; never a settings file.
            static const ListedFiles nothing_listed;
            options.listed = context.listed_files ? context.listed_files.get() : &nothing_listed;
            options.protected_file = [this](const std::string& place) {
                return _is_protected(place, context.settings, ProtectionUse::archive_member);
            };
            options.program_file = [this](const std::string& place) { return program_file(place, context.settings); };
            ExtractResult result;
            if (r.in_memory)
                result = safe_extract_zip_memory(r.memory.data(), r.memory.size(), r.url, game_root, options);
            else
                result = safe_extract_zip(r.file, game_root, options);
            drop(r);
            if (result.stopped) return Applied::stopped;
            if (job.hash.empty()) return Applied::placed;
            if (result.own_seen) return result.own_digest == job.hash ? Applied::placed : Applied::mismatch;
            // The archive did not carry the file: what is on disk decides.
            try {
                std::optional<fs::path> target;
                try {
                    target = resolve_target(game_root, job.local_rel);
                } catch (const std::exception&) {
                }
                if (!target || !fs::is_regular_file(*target) || sha256_file(*target) != job.hash)
                    return Applied::mismatch;
            } catch (const std::exception& e) {
                std::cout << "[warn] hash check error: " << e.what() << std::endl;
            }
            return Applied::placed;
        }
        return place_verified(r, job);
    }

    // The downloaded file reaches its place only when its digest matches.
    Applied place_verified(Route& r, const Job& job) {
        if (!r.sink) throw std::logic_error("no downloaded file for " + job.local_rel);
        const fs::path target = resolve_target(game_root, job.local_rel);
        fs::create_directories(target.parent_path());
        r.sink->set_target(target);
        r.sink->expect_digest(job.hash);
        if (program_file(job.local_rel, context.settings)) r.sink->make_executable();
        const bool placed = r.sink->commit();
        drop(r);
        return placed ? Applied::placed : Applied::mismatch;
    }

    // One step of a chain: the fetched delta applied to `base` (the player's file, or the
    // step before's result) into a staging file beside the target, which is only read until
    // then. The last step's result must have the job's digest and replaces the target; an
    // earlier one must have its step's digest and waits in `kept` for the next step. Throws
    // when the delta cannot be applied or makes another file.
    Applied apply_step(Route& r, const Job& job, const fs::path& target, std::optional<StagedFile>& kept,
                       JobReporter& reporter) {
        if (!r.sink || r.file.empty()) throw std::logic_error("no downloaded delta for " + job.local_rel);
        const Job::Delta& step = job.chain.at(r.step);
        const bool last = r.step + 1 == job.chain.size();
        StagedFile out(target);
        if (last) out.expect_digest(job.hash);
        const std::string label = job.local_rel + BULLET + t("patching") +
                                  (job.chain.size() > 1 ? " " + std::to_string(r.step + 1) + "/" +
                                                              std::to_string(job.chain.size())
                                                        : std::string());
        // A direct delta a patcher made ahead: its result only waits for the commit.
        if (last && !kept) {
            if (const std::optional<Applied> a = take_patched(r, reporter, label)) {
                if (*a == Applied::mismatch)
                    throw std::runtime_error(job.local_rel + ": the patched file does not have the listed digest");
                return *a;
            }
        }
        const Clock::time_point step_started = Clock::now();
        Clock::time_point last_sample = step_started;
        bool made = false;
        try {
            made = apply_delta(r.file, kept ? kept->path() : target, last ? job.size : 0, out, &running,
                               [&](std::int64_t done, std::int64_t total) {
                                   if (seconds_since(last_sample) < SAMPLE_INTERVAL_S) return;
                                   last_sample = Clock::now();
                                   if (reporter.transfer_sampled) reporter.transfer_sampled(done, total, label);
                               },
                               r.url);
        } catch (...) {
            drop(r);
            throw;
        }
        drop(r);
        if (!made) return Applied::stopped;
        // What a rewrite costs, for the next pass's choice of a chain or the packed form.
        struct Timed {
            Impl& self;
            std::int64_t bytes;
            Clock::time_point since;
            ~Timed() {
                self.rewritten += bytes;
                self.rewrite_s += seconds_since(since);
            }
        } timed{*this, out.size(), step_started};
        if (last) {
            if (!out.commit())
                throw std::runtime_error(job.local_rel + ": the patched file does not have the listed digest");
            kept.reset();
            return Applied::placed;
        }
        out.finish();
        if (out.hex_digest() != step.to)
            throw std::runtime_error(r.url + ": the step makes " + out.hex_digest() + ", not " + step.to);
        kept = std::move(out);  // the step before's result goes
        return Applied::placed;
    }

    // The result a patcher made ahead for this delta, once it is done: committed (or its
    // failure thrown, so the next route follows). Nothing when no patcher took it: a delta
    // still waiting is taken back and patched here.
    std::optional<Applied> take_patched(Route& r, JobReporter& reporter, const std::string& label) {
        std::unique_lock<std::mutex> lock(mutex);
        if (r.ahead == Route::Ahead::waiting) {
            ahead_queue.erase(r.job);
            r.ahead = Route::Ahead::none;
        }
        Clock::time_point last = Clock::now();
        while (r.ahead == Route::Ahead::patching) {
            if (!running.load()) return Applied::stopped;
            changed.wait_for(lock, std::chrono::duration<double>(SLICE_S));
            if (seconds_since(last) >= SAMPLE_INTERVAL_S && reporter.transfer_sampled) {
                last = Clock::now();
                const std::int64_t made = r.patch_made.load(), total = r.patch_total.load();
                lock.unlock();
                reporter.transfer_sampled(made, total, label);
                lock.lock();
            }
        }
        if (r.ahead == Route::Ahead::none) return std::nullopt;
        // After a stop nothing more is placed: the result goes when the pipeline finishes.
        if (!running.load()) return Applied::stopped;
        const bool made = r.ahead == Route::Ahead::done;
        std::optional<StagedFile> out = std::move(r.patched);
        r.patched.reset();
        const std::string error = r.ahead_error;
        if (made) {
            --ahead_held;
            // What the rewrite cost, for the next pass's choice of a chain or the packed form.
            rewritten += out->size();
            rewrite_s += r.patch_seconds;
        }
        r.ahead = Route::Ahead::none;
        lock.unlock();
        ahead_changed.notify_all();
        drop(r);
        if (!made) throw std::runtime_error(error);
        return out->commit() ? Applied::placed : Applied::mismatch;
    }

    // The job's chain of deltas, step by step. Placed: the file is in place; stopped: the
    // pass ended; mismatch: the chain is broken (`error` says why) and the rest of it is let
    // go, so the packed form (queued once a step failed) takes over.
    Applied apply_chain(const Job& job, JobRoutes& jr, JobReporter& reporter, std::string& error) {
        std::optional<StagedFile> kept;  // the last step's result, beside the target
        std::size_t k = 0;
        try {
            const fs::path target = resolve_target(game_root, job.local_rel);
            for (; k < job.chain.size(); ++k) {
                Route& r = jr.list[k];
                if (!wait_for(r, job, reporter) || r.state == RouteState::stopped) return Applied::stopped;
                if (r.state == RouteState::failed) {
                    error = r.error;
                    break;
                }
                if (apply_step(r, job, target, kept, reporter) == Applied::stopped) return Applied::stopped;
            }
            if (k == job.chain.size()) return Applied::placed;
        } catch (const std::exception& e) {
            error = e.what();
        }
        kept.reset();
        // Steps not yet fetched are not fetched; those on their way are let finish and go.
        // Each ends failed, which queues the packed form.
        for (std::size_t i = 0; i < job.chain.size(); ++i) {
            Route& r = jr.list[i];
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (r.state == RouteState::queued) {
                    r.error = "not needed: the chain is broken";
                    set_state(r, RouteState::failed);
                }
            }
            if (!wait_for(r, job, reporter) || r.state == RouteState::stopped) return Applied::stopped;
            drop(r);
            if (r.state != RouteState::failed) fail_route(r, error);
        }
        return Applied::mismatch;
    }

    Applied apply_route(Route& r, const Job& job) {
        switch (r.kind) {
            case RouteKind::delta: break;  // applied by apply_chain
            case RouteKind::packed: return apply_packed(r, job);
            case RouteKind::raw: return place_verified(r, job);
        }
        throw std::logic_error("unknown route");
    }

    void fail_route(Route& r, std::string error) {
        std::lock_guard<std::mutex> lock(mutex);
        r.error = std::move(error);
        set_state(r, RouteState::failed);
    }

    bool apply(std::size_t index, JobReporter& reporter) {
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
                    drop(r);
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
};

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
