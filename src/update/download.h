#pragma once
// Carrying out one job: packed route, raw fallback, verification, progress labels.

#include "config/settings.h"
#include "update/job_planner.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace k9 {

class HttpClient;

std::string human_size(double num_bytes);
std::string format_eta(std::optional<double> seconds);

// What a job reports to and reads from the update worker.
struct JobReporter {
    const std::atomic<bool>* running = nullptr;  // the worker's running flag
    // The worker's overall totals (read during speed samples).
    std::int64_t overall_total = 1;
    std::int64_t overall_done = 0;
    std::int64_t cur_job_size = 0;
    std::function<void(int percent, const std::string& label)> progress_changed;
    std::function<void(int percent)> overall_changed;
};

// One transfer of `url` into `dest`; false when cut short by a stop; throws on failure.
// `digest`, when given, receives the SHA-256 (lower-case hex) of the bytes written.
bool _download(HttpClient& client, const std::string& url, const fs::path& dest,
               const std::string& label_name, std::int64_t job_size, JobReporter& reporter,
               std::string* digest = nullptr);

// One job: true when the file is in place and did not fail its digest check.
// Throws only when the temporary download directory cannot be created.
bool download_and_apply(const Job& job, const Context& context, JobReporter& reporter);

// The temporary download directory of a game root ("_tmp_dl").
fs::path temp_download_dir(const fs::path& game_root);

}  // namespace k9
