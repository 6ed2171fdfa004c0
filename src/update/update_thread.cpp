/*
 * Runs one update pass on a worker thread and reports it through signals. run() fetches the patch
 * list, turns it into jobs, waits until the game is closed, then applies the jobs in order through
 * a JobPipeline, and saves the new version if none failed. The shared `running` flag is polled
 * throughout, so a stop takes effect at the next check, and a stopped pass ends without a closing
 * signal. The question about a running game is a handshake: the worker emits it and sleeps until
 * answer_game() stores a reply under event_mutex_.
 */
#include "update/update_thread.h"

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/download.h"
#include "update/game_process.h"
#include "update/patch_list.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Whole part of min(100, done * 100 / total), kept within 0..100.
int overall_percent(std::int64_t done, std::int64_t total) {
    // The early returns also keep the division below from seeing a total of 0. 199 of 200 gives
    // 19900 / 200 = 99, so 100 waits for done to reach total.
    if (total <= 0 || done <= 0) return 0;
    if (done >= total) return 100;
    // Past this bound done * 100 would overflow, so the last line computes in double instead.
    if (done <= std::numeric_limits<std::int64_t>::max() / 100) return static_cast<int>(done * 100 / total);
    return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    // Compares against MAX - b because a + b itself would already be undefined behaviour on
    // overflow.
    if (b > 0 && a > MAX - b) return MAX;
    if (b < 0 && a < MIN - b) return MIN;
    return a + b;
}

// Sleeps up to `seconds`, ending early once the running flag is false.
void sleep_while_running(const std::atomic<bool>& running, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running.load() && std::chrono::steady_clock::now() < end) platform::sleep_seconds(0.05);
}

void remove_temp_download_dir(const fs::path& game_root) {
    // With the error code, a folder that cannot be removed does not turn into a failed pass.
    std::error_code ec;
    fs::remove_all(temp_download_dir(game_root), ec);
}

}  // namespace

UpdateThread::UpdateThread(const Context& context, QObject* parent) : QThread(parent), context_(context) {}

// Destroying a running QThread aborts the process; stop the pass and let it end first.
UpdateThread::~UpdateThread() {
    stop();
    wait();
}

// Nothing sets the flag back to true, so a stopped worker cannot serve another pass.
void UpdateThread::stop() { running.store(false); }

void UpdateThread::answer_game(const QString& decision) {
    {
        // The decision and its flag change under one lock, so the worker never sees the flag set
        // with an old decision.
        std::lock_guard<std::mutex> lock(event_mutex_);
        game_decision = decision;
        event_set_ = true;
    }
    event_cv_.notify_all();
}

bool UpdateThread::_wait_for_game_exit(int n_jobs) {
    if (!is_game_running(context_)) return true;

    // Cleared before asking, so an answer left from an earlier question is discarded.
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        event_set_ = false;
    }
    emit game_running(n_jobs);

    // Short slices so that a stop is noticed while the question is open.
    while (running.load()) {
        std::unique_lock<std::mutex> lock(event_mutex_);
        // The predicate is tested before sleeping, so an answer given between the signal and this
        // wait is not lost.
        if (event_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return event_set_; })) break;
    }
    if (!running.load()) return false;

    QString decision;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        decision = game_decision;
    }
    if (decision == QLatin1String("kill")) {
        emit file_downloading(qtext(t("closing_game_msg")));
        kill_game(context_);
    }
    // Any answer other than "kill" comes straight here and waits for the player to close the game;
    // after a kill, the loop confirms that it has gone.
    while (running.load() && is_game_running(context_)) {
        emit file_downloading(qtext(t("waiting_game_msg")));
        sleep_while_running(running, 2.0);
    }
    return running.load();
}

bool UpdateThread::_download_and_apply(JobPipeline& pipeline, std::size_t index) {
    JobReporter reporter;
    reporter.running = &running;
    // run() sets these fields before each call, so overall_done covers the earlier jobs only, not
    // this one.
    reporter.overall_total = _overall_total;
    reporter.overall_done = _overall_done;
    reporter.cur_job_size = _cur_job_size;
    reporter.progress_changed = [this](int percent, const std::string& label) {
        emit progress_changed(percent, qtext(label));
    };
    reporter.overall_changed = [this](int percent) { emit overall_changed(percent); };
    return pipeline.apply(index, reporter);
}

void UpdateThread::run() {
    try {
        tidy_after_killed_pass(context_.local.game_root);
        const rapidjson::Document document = fetch_patchlist(context_.settings);
        if (json_is_empty(document)) {
            emit finished();
            return;
        }

        const std::vector<Job> jobs = build_jobs(document, context_);
        if (!jobs.empty() && !_wait_for_game_exit(static_cast<int>(std::min<std::size_t>(
                                 jobs.size(), static_cast<std::size_t>(std::numeric_limits<int>::max())))))
            return;

        int failures = 0;
        std::int64_t total = 0;
        for (const Job& job : jobs) {
            // Checked for the whole list before the pipeline exists, so one bad size ends the pass
            // before any job is applied.
            if (!job.size_error.empty()) throw std::runtime_error(job.size_error);
            total = saturating_add(total, job.size);
        }
        // At least 1, so that jobs whose sizes add up to 0 still leave a usable divisor.
        _overall_total = std::max<std::int64_t>(1, total);
        _overall_done = 0;
        emit overall_changed(0);

        JobPipeline pipeline(jobs, context_, running, max_in_flight_);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!running.load()) break;
            emit file_downloading(qtext(jobs[i].local_rel));
            _cur_job_size = jobs[i].size;
            if (!_download_and_apply(pipeline, i)) ++failures;
            // A failed job's size is counted too, so the bar still moves on past it.
            _overall_done = saturating_add(_overall_done, _cur_job_size);
            emit overall_changed(overall_percent(_overall_done, _overall_total));
        }
        pipeline.finish();  // no transfer writes into the temporary directory past this point

        const std::optional<std::string> key = latest_patch_key(document);
        if (key && failures == 0 && running.load()) {
            // "12_1.4" gives "1.4"; without an underscore npos + 1 wraps to 0 and the whole key is
            // used.
            const std::string version = key->substr(key->find('_') + 1);
            try {
                save_version(context_.local.version_file, version);
            } catch (const std::exception& e) {
                std::cout << "Error updating version file: " << e.what() << std::endl;
            }
        }

        remove_temp_download_dir(context_.local.game_root);

        // Tested before the failure count, so a stopped pass is not reported as blocked.
        if (!running.load()) return;
        if (failures > 0)
            emit blocked(qtext(t("files_failed_msg", {{"n", std::to_string(failures)}})));
        else
            emit finished();
    } catch (const std::exception& e) {
        std::cout << "Error during update: " << e.what() << std::endl;
        remove_temp_download_dir(context_.local.game_root);
        emit failed(qtext(e.what()));
    } catch (...) {
        // Nothing may escape run(): an exception leaving a thread ends the process.
        std::cout << "Error during update: unknown error" << std::endl;
        remove_temp_download_dir(context_.local.game_root);
        emit failed(QStringLiteral("unknown error"));
    }
}

}  // namespace k9
