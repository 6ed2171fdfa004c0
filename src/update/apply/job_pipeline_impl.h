#pragma once
// The job pipeline's state, shared by its two sources: job_pipeline.cpp (the routes'
// states, the fetch thread, the look-ahead and the budgets, the retry rule, the applying
// loop) and delta_route.cpp (deltas patched ahead and chains applied step by step). Used
// inside apply/.

#include "update/apply/job_pipeline.h"
#include "update/apply/pass_files.h"
#include "update/apply/route.h"
#include "update/apply/route_body.h"
#include "update/apply/staging.h"
#include "update/net/http_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace k9 {

using Clock = std::chrono::steady_clock;

inline constexpr double SLICE_S = 0.1;  // longest wait before the running flag is looked at again
// Fetched deltas patched ahead of their turn, each on a thread of its own, while the jobs
// before them are placed; at most this many results wait beside their targets at once.
inline constexpr std::size_t PATCHERS_MAX = 3;

struct JobPipeline::Impl {
    const std::vector<Job> jobs;
    const Context& context;
    const std::atomic<bool>& running;
    const std::size_t max_in_flight;
    fs::path game_root;
    fs::path tmp_dir;
    std::string url_base;
    std::unique_ptr<PassFiles> pass_files;  // this pass's names in tmp_dir
    std::unique_ptr<RouteBodies> bodies_;  // the routes' bodies there
    HttpClient* client = nullptr;
    std::unique_ptr<HttpSession> own_session;  // when the context brings none

    std::vector<JobRoutes> routes;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t cursor = 0;        // the job being applied
    bool shutting_down = false;
    bool fetch_ended = false;  // the fetch thread has returned
    std::string fetch_error;   // why, when it was not a stop
    std::int64_t disk_budget = 0;
    std::atomic<std::int64_t> total_received{0};  // every body byte of the pass, for the speed
    std::atomic<std::int64_t> transfer_ns{0};     // time with transfers in flight
    // Applying thread: bytes the deltas made and the time that took, finishing included.
    std::int64_t rewritten = 0;
    double rewrite_s = 0;
    TransferPool* pool = nullptr;  // while the fetch thread runs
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
         std::int64_t disk_bytes);

    // Every change of a route's state goes through here, with the mutex held. A route that
    // fails hands over to the next route of its job, which is queued at once; a failed step
    // of a chain hands over to the first route past the chain.
    void set_state(Route& r, RouteState state);

    void start_fetching();

    void stop_fetching();

    // ---- patcher threads ----

    // Takes the nearest fetched delta and patches it beside its target, the player's file
    // only read; the applying thread commits the result at the job's turn.
    void patch_loop();

    // ---- fetch thread ----

    void fetch_loop();

    // The routes to start now, nearest jobs first; deltas before all else: each is small and
    // starts a long patching, which the transfers of the jobs before it then overlap. Called
    // with the mutex held.
    void pick(std::size_t free, std::vector<Route*>& out);

    void begin(TransferPool& transfers, Route& r);

    void done(Route& r, const TransferPool::Outcome& o);

    // ---- applying thread ----

    // Waits until the route is settled, reporting speed samples; false after a stop.
    bool wait_for(Route& r, const Job& job, JobReporter& reporter);

    // One step of a chain: the fetched delta applied to `base` (the player's file, or the
    // step before's result) into a staging file beside the target, which is only read until
    // then. The last step's result must have the job's digest and replaces the target; an
    // earlier one must have its step's digest and waits in `kept` for the next step. Throws
    // when the delta cannot be applied or makes another file.
    Applied apply_step(Route& r, const Job& job, const fs::path& target, std::optional<StagedFile>& kept,
                       JobReporter& reporter);

    // The result a patcher made ahead for this delta, once it is done: committed (or its
    // failure thrown, so the next route follows). Nothing when no patcher took it: a delta
    // still waiting is taken back and patched here.
    std::optional<Applied> take_patched(Route& r, JobReporter& reporter, const std::string& label);

    // The job's chain of deltas, step by step. Placed: the file is in place; stopped: the
    // pass ended; mismatch: the chain is broken (`error` says why) and the rest of it is let
    // go, so the packed form (queued once a step failed) takes over.
    Applied apply_chain(const Job& job, JobRoutes& jr, JobReporter& reporter, std::string& error);

    Applied apply_route(Route& r, const Job& job);

    void fail_route(Route& r, std::string error);

    bool apply(std::size_t index, JobReporter& reporter);
};

}  // namespace k9
