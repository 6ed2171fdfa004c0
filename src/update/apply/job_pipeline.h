#pragma once
// Carrying out the jobs of a pass: transfers run ahead on a fetch thread while the jobs are
// applied one at a time, in planning order, on the caller's thread.

#include "config/settings.h"
#include "update/plan/job_planner.h"
#include "update/plan/route_rates.h"
#include "update/apply/pass_files.h"
#include "update/apply/progress_text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k9 {

// Transfers in flight during a pass: over HTTP/1.1 one per connection, as many connections as
// browsers open per host; over HTTP/2 as streams of one connection, which carries more at no
// cost to the server (fewer when the server allows fewer).
inline constexpr std::size_t MAX_TRANSFERS_IN_FLIGHT = 8;
inline constexpr std::size_t MAX_STREAMS_IN_FLIGHT = 32;
// Bytes of bodies the download folder may hold at once, fetched or on their way and not yet
// applied. The job being applied may always start, and the largest file of a pass raises the
// bound to its own size, so a pass never needs more room than this beside the game.
inline constexpr std::int64_t DOWNLOAD_DISK_BUDGET = 256LL * 1024 * 1024;

// What a job reports to and reads from the update worker. A job reports its own bytes only;
// percentages, the file's and the pass's, are the worker's.
struct JobReporter {
    const std::atomic<bool>* running = nullptr;  // the worker's running flag
    // A speed sample of the job's transfer: bytes received so far, bytes expected in all (the
    // answer's length, else the listed size; 0 when neither says) and the label (the job's
    // path, the speed, the time left).
    std::function<void(std::int64_t received, std::int64_t expected, const std::string& label)> transfer_sampled;
    // The job's file is in place; `label` says so.
    std::function<void(const std::string& label)> job_done;
    // The word of a delta's patching in its samples' label, in the player's language: the
    // pass gives it, as the catalogue is the pass's.
    std::string patching_text = "patching";
};

// The jobs of one pass. The packed forms of the next jobs are fetched (and retried, and
// resumed) on a thread of the pipeline while apply() unpacks or places, verifies and reports
// one job after the other on the caller's thread; every log line and report comes from
// apply(), so they read as in a pass that fetches one file at a time.
class JobPipeline {
public:
    // `max_in_flight` and `disk_budget` below their defaults only for tests; `max_in_flight`
    // then bounds HTTP/2 streams too.
    JobPipeline(const std::vector<Job>& jobs, const Context& context, const std::atomic<bool>& running,
                std::size_t max_in_flight = MAX_TRANSFERS_IN_FLIGHT, std::int64_t disk_budget = DOWNLOAD_DISK_BUDGET);
    ~JobPipeline();
    JobPipeline(const JobPipeline&) = delete;
    JobPipeline& operator=(const JobPipeline&) = delete;

    // Job `index`, called once per job in planning order: true when its file is in place and
    // matched its digest. Throws only when the temporary download directory cannot be made.
    bool apply(std::size_t index, JobReporter& reporter);
    // Ends every transfer and joins the fetch thread; nothing is written afterwards.
    void finish();
    // What the pass measured of the line and of rewriting files from deltas; read after
    // finish().
    RateSample rate_sample() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One job as a pass of its own (same rules as JobPipeline::apply).
bool download_and_apply(const Job& job, const Context& context, JobReporter& reporter);

}  // namespace k9
