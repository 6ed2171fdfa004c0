#include "update/pass/update_pass.h"

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/plan/digest_cache.h"
#include "update/apply/job_pipeline.h"
#include "update/pass/game_process.h"
#include "update/pass/self_update.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/kept_list.h"
#include "update/list/list_trust.h"
#include "update/list/patch_list.h"
#include "util/paths.h"
#include "util/utf8_path.h"
#include "update/apply/zip_extract.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace {

// The file percentage of a transfer: whole part of min(100, received * 100 / expected); with
// nothing expected, 100 once any byte has come.
int file_percent(std::int64_t received, std::int64_t expected) {
    if (received <= 0) return 0;
    if (expected <= 0 || received >= expected) return 100;
    if (received <= std::numeric_limits<std::int64_t>::max() / 100) return static_cast<int>(received * 100 / expected);
    return static_cast<int>(static_cast<double>(received) * 100.0 / static_cast<double>(expected));
}

// The overall percentage: whole part of min(100, (done + size * percent / 100) * 100 / total),
// where `done` counts the finished jobs' sizes and the job under way (`size`) counts its share.
int overall_percent(std::int64_t done, std::int64_t size, int percent, std::int64_t total) {
    if (total <= 0) return 0;
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const std::int64_t share = std::max<std::int64_t>(0, size);
    if (done >= 0 && done <= MAX / 200 && share <= MAX / 200) {
        const std::int64_t hundredths = done * 100 + share * percent;  // of a byte
        return static_cast<int>(std::clamp<std::int64_t>(hundredths / total, 0, 100));
    }
    const double value = (static_cast<double>(done) + static_cast<double>(share) * percent / 100.0) * 100.0 /
                         static_cast<double>(total);
    return static_cast<int>(std::clamp(value, 0.0, 100.0));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > MAX - b) return MAX;
    if (b < 0 && a < MIN - b) return MIN;
    return a + b;
}

// Sleeps up to `seconds`, ending early once the running flag is false.
void sleep_while_running(const std::atomic<bool>& running, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running.load() && std::chrono::steady_clock::now() < end) platform::sleep_seconds(0.05);
}

// The digest cache of the pass's game root; none without a data folder. A cache that cannot
// be used means every file is hashed, said in one line.
std::optional<DigestCache> open_digest_cache(const Context& context, bool full_check) {
    if (context.local.data_dir.empty()) return std::nullopt;
    if (full_check) {
        std::cout << "[digest_cache] verifying: every game file is hashed" << std::endl;
        return DigestCache(context.local.game_root);
    }
    DigestCache cache = DigestCache::load(DigestCache::file_for(context.local.data_dir, context.local.game_root),
                                          context.local.game_root);
    if (cache.state() != DigestCache::LoadState::loaded)
        std::cout << "[digest_cache] " << cache.state_text() << "; every game file is hashed" << std::endl;
    return cache;
}

// Saves the cache once the files it records are durable (`flushed`: the pass flushed the
// file system after its last change to the game folder); a failure costs a full hash at the
// next start, nothing else.
void save_digest_cache(const DigestCache& cache, const Context& context, bool flushed) {
    if (!cache.changed()) return;
    // A flush also writes every other program's pending data: one per pass is enough.
    const platform::Result synced =
        flushed ? platform::Result::success() : platform::flush_file_system(context.local.game_root);
    if (!synced) {
        std::cout << "[warn] digest cache not saved: " << synced.message << std::endl;
        return;
    }
    try {
        cache.save(DigestCache::file_for(context.local.data_dir, context.local.game_root));
    } catch (const std::exception& e) {
        std::cout << "[warn] digest cache not saved: " << e.what() << std::endl;
    }
}

}  // namespace

UpdatePass::UpdatePass(const Context& context) : context_(context) {}

void UpdatePass::stop() {
    running_.store(false);
    stop_requested_.store(true);
}

void UpdatePass::answer_game(const std::string& decision) {
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        game_decision_ = decision;
        event_set_ = true;
    }
    event_cv_.notify_all();
}

bool UpdatePass::wait_for_game_exit(int n_jobs) {
    if (!is_game_running(context_)) return true;

    // Cleared before asking, so an answer left from an earlier question is discarded.
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        event_set_ = false;
    }
    say(events_->game_running, n_jobs);

    // Short slices so that a stop is noticed while the question is open.
    while (running_.load()) {
        std::unique_lock<std::mutex> lock(event_mutex_);
        if (event_cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return event_set_; })) break;
    }
    if (!running_.load()) return false;

    std::string decision;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        decision = game_decision_;
    }
    if (decision == "kill") {
        say(events_->file_downloading, t("closing_game_msg"));
        kill_game(context_, 6.0, &running_);
    }
    while (running_.load() && is_game_running(context_)) {
        say(events_->file_downloading, t("waiting_game_msg"));
        sleep_while_running(running_, 2.0);
    }
    return running_.load();
}

void UpdatePass::report_overall(int file_percent_now) {
    // Never back: a job that starts its transfer anew does not take the bar with it.
    overall_shown_ =
        std::max(overall_shown_, overall_percent(overall_done_, cur_job_size_, file_percent_now, overall_total_));
    say(events_->overall_changed, overall_shown_);
}

bool UpdatePass::download_and_apply(JobPipeline& pipeline, std::size_t index) {
    JobReporter reporter;
    reporter.running = &running_;
    reporter.transfer_sampled = [this](std::int64_t received, std::int64_t expected, const std::string& label) {
        const int percent = file_percent(received, expected);
        say(events_->progress_changed, percent, label);
        report_overall(percent);
    };
    reporter.job_done = [this](const std::string& label) { say(events_->progress_changed, 100, label); };
    reporter.patching_text = t("patching");
    return pipeline.apply(index, reporter);
}

void UpdatePass::run(const PassEvents& events) {
    events_ = &events;
    const ThreadTlsState tls_state;
    try {
        tidy_after_killed_pass(context_.local.game_root);
        // The pass fetches through the application's session, or one of its own.
        HttpSession own_session;
        Context pass = context_;
        if (pass.http == nullptr) pass.http = &own_session;
        // A stop also ends a fetch of the list (or its signature) that is under way.
        HttpClient& client = pass.http->client();
        const ClientBounds abort_on_stop(client, &stop_requested_, std::nullopt);
        // Each server's proxy by the system's settings serves the whole pass (the start-up
        // check's lookup the first one) and is asked afresh after it: the player may change
        // the settings before trying again.
        struct ForgetProxies {
            HttpClient& client;
            ~ForgetProxies() { client.forget_system_proxy(); }
        } forget_proxies{client};
        // Handed over by the start-up check, so a start fetches the list once.
        std::shared_ptr<const PatchList> given = std::move(given_list_);
        if (!given) given = std::make_shared<const PatchList>(fetch_patch_list(client, pass.settings, pass.local.data_dir));
        const PatchList& list = *given;
        // After a failed self-update the old patcher goes on only where the list allows it.
        if (pass.self_update_failure && !list_allows_current_patcher(list, get_current_exe_path())) {
            std::cout << "Error during update: could not update the patcher: " << *pass.self_update_failure
                      << "; the patch list does not allow this patcher to update the game" << std::endl;
            remove_temp_download_dir(context_.local.game_root);
            say(events_->failed, t("patcher_update_failed_msg", {{"reason", *pass.self_update_failure}}));
            return;
        }
        if (pass.self_update_failure)
            std::cout << "[main] could not update the patcher (" << *pass.self_update_failure
                      << "); the patch list allows this one to update the game" << std::endl;
        if (list.empty) {
            say(events_->finished);
            return;
        }

        std::optional<DigestCache> cache = open_digest_cache(pass, full_check_);
        // The rates the passes before measured weigh a chain of deltas against the packed form.
        const RouteRates rates = load_route_rates(pass.local.data_dir);
        const std::vector<Job> jobs = build_jobs(list, pass, cache ? &*cache : nullptr, rates);
        // Only archives read it: a start with nothing to fetch does not build it.
        if (!jobs.empty()) pass.listed_files = std::make_shared<const ListedFiles>(listed_files(list));
        const std::vector<Removal> removals = plan_removals(list, pass);
        const std::size_t changes = jobs.size() + removals.size();
        if (changes > 0 && !wait_for_game_exit(static_cast<int>(std::min<std::size_t>(
                               changes, static_cast<std::size_t>(std::numeric_limits<int>::max())))))
            return;

        int failures = 0;
        std::int64_t total = 0;
        for (const Job& job : jobs) total = saturating_add(total, job.size);
        overall_total_ = std::max<std::int64_t>(1, total);
        overall_done_ = 0;
        cur_job_size_ = 0;
        overall_shown_ = 0;
        say(events_->overall_changed, 0);

        JobPipeline pipeline(jobs, pass, running_, max_in_flight_);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!running_.load()) break;
            say(events_->file_downloading, jobs[i].local_rel);
            cur_job_size_ = jobs[i].size;
            if (!download_and_apply(pipeline, i)) {
                ++failures;
            } else if (cache && !jobs[i].hash.empty() && !is_protected(jobs[i].local_rel, pass.settings, ProtectionUse::archive_member)) {
                // The digest the pass verified, with the stamp the file has now.
                if (const auto target = resolve_below(pass.local.game_root, jobs[i].local_rel)) {
                    if (const auto stamp = platform::file_stamp(*target)) {
                        cache->record(jobs[i].local_rel, *stamp, jobs[i].hash);
                    }
                }
            }
            overall_done_ = saturating_add(overall_done_, cur_job_size_);
            report_overall(0);
        }
        pipeline.finish();  // no transfer writes into the temporary directory past this point
        if (const std::optional<RouteRates> measured = updated_rates(rates, pipeline.rate_sample()))
            save_route_rates(pass.local.data_dir, *measured);
        if (running_.load()) remove_files(removals);

        const std::optional<std::string>& key = list.key;
        bool flushed = false;  // since the pass's last change to the game folder
        if (key && failures == 0 && running_.load()) {
            const std::string version = key->substr(key->find('_') + 1);
            try {
                // The placed files reach the disk before the version file says they are in:
                // a power cut must not leave a release recorded whose files were lost.
                if (!jobs.empty()) {
                    const platform::Result synced = platform::flush_file_system(context_.local.game_root);
                    if (!synced) throw std::runtime_error(synced.message);
                    flushed = true;
                }
                save_version(context_.local.version_file, version);
            } catch (const std::exception& e) {
                std::cout << "Error updating version file: " << e.what() << std::endl;
            }
        }

        remove_temp_download_dir(context_.local.game_root);
        if (cache && running_.load()) save_digest_cache(*cache, pass, flushed);

        if (!running_.load()) return;
        if (failures > 0)
            say(events_->blocked, t("files_failed_msg", {{"n", std::to_string(failures)}}));
        else
            say(events_->finished);
    } catch (const ListRefused& e) {
        // A signed list that is older than one accepted, or expired: the player reads why.
        remove_temp_download_dir(context_.local.game_root);
        if (!running_.load()) return;
        std::cout << "Error during update: " << e.what() << std::endl;
        say(events_->failed, t(e.message_key()));
    } catch (const std::exception& e) {
        remove_temp_download_dir(context_.local.game_root);
        // A fetch ended by a stop is no failure: a stopped pass ends silently.
        if (!running_.load()) return;
        std::cout << "Error during update: " << e.what() << std::endl;
        say(events_->failed, std::string(e.what()));
    } catch (...) {
        // Nothing may escape run(): an exception leaving a thread ends the process.
        std::cout << "Error during update: unknown error" << std::endl;
        remove_temp_download_dir(context_.local.game_root);
        say(events_->failed, std::string("unknown error"));
    }
}

}  // namespace k9
