#pragma once
// The texts a pass shows while it works: sizes, the time left, and the label of a transfer's
// speed sample.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace k9 {

// " • ", between the parts of a label.
inline constexpr const char* BULLET = " \xE2\x80\xA2 ";
// How often a job in progress reports a sample.
inline constexpr double SAMPLE_INTERVAL_S = 0.4;

std::string human_size(double num_bytes);
std::string format_eta(std::optional<double> seconds);

double seconds_since(std::chrono::steady_clock::time_point t);

// The speed shown is the pass's (every transfer); the time left is the file's own, from its
// own bytes: other transfers running beside it do not bring its end nearer.
class TransferSampler {
public:
    // `total`: the pass's body bytes so far; `arrived`: the file's own.
    TransferSampler(std::int64_t total, std::int64_t arrived) : last_total_(total), last_arrived_(arrived) {}
    // Whether a sample is due: SAMPLE_INTERVAL_S since the last, and bytes came meanwhile.
    bool due(std::int64_t total) const;
    // A sample at the pass's `total` and the file's `arrived` bytes, `received` of
    // `size_base` (0: not known): "what • speed/s • ETA m:ss".
    std::string sample(std::int64_t total, std::int64_t arrived, std::int64_t received, std::int64_t size_base,
                       const std::string& what);

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::int64_t last_total_ = 0;
    double smoothed_ = 0;
    std::int64_t last_arrived_ = 0;
    double file_smoothed_ = 0;
    bool sampled_ = false;
};

}  // namespace k9
