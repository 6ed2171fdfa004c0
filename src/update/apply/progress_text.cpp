#include "update/apply/progress_text.h"

#include <algorithm>
#include <cstdio>

namespace k9 {

namespace {

using Clock = std::chrono::steady_clock;

std::string printf_text(const char* format, double value, const char* unit) {
    int n = std::snprintf(nullptr, 0, format, value, unit);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, format, value, unit);
    return out;
}

}  // namespace

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

bool TransferSampler::due(std::int64_t total) const {
    return seconds_since(last_) >= SAMPLE_INTERVAL_S && total != last_total_;
}

std::string TransferSampler::sample(std::int64_t total, std::int64_t arrived, std::int64_t received,
                                    std::int64_t size_base, const std::string& what) {
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last_).count();
    const double instant = static_cast<double>(total - last_total_) / dt;
    const double file_instant = static_cast<double>(arrived - last_arrived_) / dt;
    smoothed_ = sampled_ ? 0.2 * instant + 0.8 * smoothed_ : instant;
    file_smoothed_ = sampled_ ? 0.2 * file_instant + 0.8 * file_smoothed_ : file_instant;
    sampled_ = true;
    last_ = now;
    last_total_ = total;
    last_arrived_ = arrived;

    std::optional<double> eta;
    if (size_base > 0 && file_smoothed_ != 0)
        eta = static_cast<double>(std::max<std::int64_t>(0, size_base - received)) / std::max(file_smoothed_, 0.000001);
    return what + BULLET + human_size(smoothed_) + "/s" + BULLET + format_eta(eta);
}

}  // namespace k9
