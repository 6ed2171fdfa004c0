#pragma once
// The background worker that runs one update pass.

#include "config/settings.h"
#include "update/download.h"
#include "update/job_planner.h"
#include "update/patch_list.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace k9 {

class UpdateThread : public QThread {
    Q_OBJECT
public:
    explicit UpdateThread(const Context& context, QObject* parent = nullptr);
    ~UpdateThread() override;

    void stop();
    void answer_game(const QString& decision);
    // Tests only: fewer transfers in flight (1 gives a pass that fetches one file at a time).
    void set_max_in_flight(std::size_t n) { max_in_flight_ = n; }
    // Verify: every file is hashed whatever the digest cache says (its records are renewed).
    // Set before start().
    void set_full_check(bool full) { full_check_ = full; }
    // The list the start-up check fetched: the pass uses it instead of fetching again.
    // Set before start(); a later pass (a new worker) fetches anew.
    void use_patch_list(std::shared_ptr<const PatchList> list) { given_list_ = std::move(list); }

signals:
    void progress_changed(int percent, const QString& label);
    // The pass is over and the game may be offered (not the thread's own end-of-run).
    void finished();
    // The pass could not run to its end (no patch list, an internal error); nothing was
    // checked, so the game is offered as it stands. `reason` is the failure's text.
    void failed(const QString& reason);
    void file_downloading(const QString& text);
    void game_running(int n_jobs);
    void blocked(const QString& message);
    void overall_changed(int percent);

protected:
    void run() override;

private:
    bool _wait_for_game_exit(int n_jobs);
    bool _download_and_apply(JobPipeline& pipeline, std::size_t index);
    // Emits overall_changed for the job under way at `file_percent` of its transfer.
    void _report_overall(int file_percent);

    const Context& context_;
    std::atomic<bool> running{true};
    std::atomic<bool> stop_requested_{false};  // running's opposite, for the HTTP client's abort
    QString game_decision = QStringLiteral("wait");
    // Manual-reset event: set by answer_game, cleared by the handshake.
    std::mutex event_mutex_;
    std::condition_variable event_cv_;
    bool event_set_ = false;
    std::int64_t _overall_total = 1;
    std::int64_t _overall_done = 0;
    std::int64_t _cur_job_size = 0;
    int _overall_shown = 0;  // the last overall percentage emitted
    std::size_t max_in_flight_ = MAX_TRANSFERS_IN_FLIGHT;
    bool full_check_ = false;
    std::shared_ptr<const PatchList> given_list_;
};

}  // namespace k9
