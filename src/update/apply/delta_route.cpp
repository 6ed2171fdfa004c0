// The delta route of the job pipeline: fetched deltas patched ahead of their job's turn on
// patcher threads, and chains of steps applied one after the other at the job's turn.
#include "update/apply/apply_job.h"
#include "update/apply/delta.h"
#include "update/apply/job_pipeline_impl.h"
#include "update/apply/progress_text.h"

#include <exception>
#include <stdexcept>

namespace k9 {

// Body of a patcher thread. The mutex is held at the top of each round and released while a delta
// is decoded, so patchers work side by side and the fetch thread is not held up. The stop flag is
// patching, which stop_fetching clears once the fetch thread has ended.
void JobPipeline::Impl::patch_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!patching.load()) return;
        // ahead_held counts patches under way and finished results still waiting for their commit.
        // With PATCHERS_MAX results waiting, no patcher starts another until take_patched collects
        // one, which bounds the staging files made ahead.
        if (ahead_queue.empty() || ahead_held >= PATCHERS_MAX) {
            ahead_changed.wait_for(lock, std::chrono::duration<double>(SLICE_S));
            continue;
        }
        const std::size_t index = *ahead_queue.begin();
        ahead_queue.erase(ahead_queue.begin());
        Route& r = *routes[index].find(RouteKind::delta);
        const Job& job = jobs[index];
        // Set under the same lock that took the job off the queue: from here take_patched waits
        // instead of patching the file itself, and the body stays in place.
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
                // The total is stored first because take_patched loads the two in the opposite
                // order; a count above 0 then comes with its total.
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
            // A failure gives its slot back here; a success keeps it until take_patched. An empty
            // error means apply_delta returned false, which is a stop.
            r.ahead = Route::Ahead::failed;
            r.ahead_error = error.empty() ? std::string("stopped") : error;
            --ahead_held;
        }
        lock.unlock();
        changed.notify_all();
        lock.lock();
    }
}

// Applies one step of a chain. Placed means only that the step succeeded: the target changes at
// the last step's commit, and earlier results stay in kept. A wrong digest is thrown, not
// returned, so apply_chain catches it and turns to the packed form.
Applied JobPipeline::Impl::apply_step(Route& r, const Job& job, const fs::path& target, std::optional<StagedFile>& kept,
                   JobReporter& reporter) {
    if (!r.sink || r.file.empty()) throw std::logic_error("no downloaded delta for " + job.local_rel);
    const Job::Delta& step = job.chain.at(r.step);
    const bool last = r.step + 1 == job.chain.size();
    StagedFile out(target);
    if (last) out.expect_digest(job.hash);
    const std::string label = job.local_rel + BULLET + reporter.patching_text +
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
        // The first step reads the target, later ones the result before. Sizes in between are not
        // listed, so 0 is passed and the frame's own stated size counts.
        made = apply_delta(r.file, kept ? kept->path() : target, last ? job.size : 0, out, &running,
                           [&](std::int64_t done, std::int64_t total) {
                               if (seconds_since(last_sample) < SAMPLE_INTERVAL_S) return;
                               last_sample = Clock::now();
                               if (reporter.transfer_sampled) reporter.transfer_sampled(done, total, label);
                           },
                           r.url);
    } catch (...) {
        bodies_->discard(r);
        throw;
    }
    bodies_->discard(r);
    if (!made) return Applied::stopped;
    // What a rewrite costs, for the next pass's choice of a chain or the packed form.
    struct Timed {
        // The destructor books the cost on each way out below, a failed digest included. The size
        // is taken now, before out is committed or moved away.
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
    // Checked before the result can become the base of the next step.
    if (out.hex_digest() != step.to)
        throw std::runtime_error(r.url + ": the step makes " + out.hex_digest() + ", not " + step.to);
    kept = std::move(out);  // the step before's result goes
    return Applied::placed;
}

// Collects what a patcher made of this job's delta. nullopt means nothing was made ahead and the
// caller patches; a patcher's failure is thrown again here on the applying thread.
std::optional<Applied> JobPipeline::Impl::take_patched(Route& r, JobReporter& reporter, const std::string& label) {
    std::unique_lock<std::mutex> lock(mutex);
    // No patcher has started it, and all slots may be taken, so it is withdrawn under the lock and
    // patched by the caller rather than waited for.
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
            // Reported without the lock, which the patcher needs to post its result.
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
    // A moved-from optional still holds a value; without the reset stop_fetching would discard a
    // file already handed over.
    r.patched.reset();
    const std::string error = r.ahead_error;
    if (made) {
        // Only for a success: patch_loop has already counted a failure down.
        --ahead_held;
        // What the rewrite cost, for the next pass's choice of a chain or the packed form.
        rewritten += out->size();
        rewrite_s += r.patch_seconds;
    }
    r.ahead = Route::Ahead::none;
    lock.unlock();
    ahead_changed.notify_all();
    bodies_->discard(r);
    if (!made) throw std::runtime_error(error);
    return out->commit() ? Applied::placed : Applied::mismatch;
}

Applied JobPipeline::Impl::apply_chain(const Job& job, JobRoutes& jr, JobReporter& reporter, std::string& error) {
    std::optional<StagedFile> kept;  // the last step's result, beside the target
    std::size_t k = 0;
    try {
        const fs::path target = resolve_target(game_root, job.local_rel);
        for (; k < job.chain.size(); ++k) {
            // The constructor adds the delta routes first and in chain order, so index k is both
            // the step and its route.
            Route& r = jr.list[k];
            if (!wait_for(r, job, reporter) || r.state == RouteState::stopped) return Applied::stopped;
            if (r.state == RouteState::failed) {
                error = r.error;
                break;
            }
            if (apply_step(r, job, target, kept, reporter) == Applied::stopped) return Applied::stopped;
        }
        // Tells a finished chain from one left by the break above, where k stays at the failed
        // step.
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
        bodies_->discard(r);
        // Fetched steps are marked failed too. If each step arrived but one gave a wrong digest,
        // no route would have failed yet, and the packed form would stay unused while apply waits
        // for it.
        if (r.state != RouteState::failed) fail_route(r, error);
    }
    return Applied::mismatch;
}

}  // namespace k9
