#pragma once
// One update pass, without Qt: fetch (or take) the patch list, plan, wait for the game,
// fetch and place every job, record the version. What it has to say goes to the callbacks
// of PassEvents, on the thread that runs it; UpdateThread turns them into its signals.

#include "config/settings.h"
#include "update/apply/job_pipeline.h"
#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace k9 {

// Each may be empty. Texts are UTF-8.
struct PassEvents {
    std::function<void(int percent, const std::string& label)> progress_changed;
    // The pass is over and the game may be offered.
    std::function<void()> finished;
    // The pass could not run to its end (no patch list, an internal error); nothing was
    // checked, so the game is offered as it stands. The argument is the failure's text.
    std::function<void(const std::string& reason)> failed;
    std::function<void(const std::string& text)> file_downloading;
    // A game is running and files must change: answer_game() says what to do.
    std::function<void(int n_jobs)> game_running;
    std::function<void(const std::string& message)> blocked;
    std::function<void(int percent)> overall_changed;
};

class UpdatePass {
public:
    explicit UpdatePass(const Context& context);

    // From any thread: the pass ends at its next check, silently.
    void stop();
    // From any thread: the answer to game_running, "kill" or "wait".
    void answer_game(const std::string& decision);
    // Tests only: fewer transfers in flight (1 gives a pass that fetches one file at a time).
    void set_max_in_flight(std::size_t n) { max_in_flight_ = n; }
    // Verify: every file is hashed whatever the digest cache says (its records are renewed).
    void set_full_check(bool full) { full_check_ = full; }
    // The list the start-up check fetched: the pass uses it instead of fetching again.
    void use_patch_list(std::shared_ptr<const PatchList> list) { given_list_ = std::move(list); }

    // Runs the pass once; throws nothing.
    void run(const PassEvents& events);

private:
    bool wait_for_game_exit(int n_jobs);
    bool download_and_apply(JobPipeline& pipeline, std::size_t index);
    // Reports the overall percentage for the job under way at `file_percent` of its transfer.
    void report_overall(int file_percent);
    template <class... Args, class... Given>
    void say(const std::function<void(Args...)>& event, Given&&... args) const {
        if (event) event(std::forward<Given>(args)...);
    }

    const Context& context_;
    const PassEvents* events_ = nullptr;  // while run() runs
    std::atomic<bool> running_{true};
    std::atomic<bool> stop_requested_{false};  // running's opposite, for the HTTP client's abort
    std::string game_decision_ = "wait";
    // Manual-reset event: set by answer_game, cleared by the handshake.
    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    bool event_set_ = false;
    std::int64_t overall_total_ = 1;
    std::int64_t overall_done_ = 0;
    std::int64_t cur_job_size_ = 0;
    int overall_shown_ = 0;  // the last overall percentage reported
    std::size_t max_in_flight_ = MAX_TRANSFERS_IN_FLIGHT;
    bool full_check_ = false;
    std::shared_ptr<const PatchList> given_list_;
};

}  // namespace k9
