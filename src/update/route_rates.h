#pragma once
// The line's and the rewriting's rates a pass measured, kept in the data folder for the next
// pass's choice between a chain of deltas and the packed form (RouteRates).

#include "update/job_planner.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace k9 {

// What one pass measured: body bytes received over the time transfers were in flight, and
// bytes that deltas made over the time their applying took.
struct RateSample {
    std::int64_t received = 0;
    double transfer_s = 0;
    std::int64_t rewritten = 0;
    double rewrite_s = 0;
};

// Samples below these say little about the line or the disk (a few small files, a start
// with nothing to fetch): they leave the kept rates as they were.
inline constexpr std::int64_t LINE_SAMPLE_MIN_BYTES = 8 * 1024 * 1024;
inline constexpr double LINE_SAMPLE_MIN_S = 1.0;
inline constexpr std::int64_t REWRITE_SAMPLE_MIN_BYTES = 32 * 1024 * 1024;

// The file of the kept rates in the data folder ("route_rates").
std::filesystem::path route_rates_file(const std::filesystem::path& data_dir);

// The rates kept in `data_dir`; the assumed ones (RouteRates{}) for what it has not kept,
// or when it has no readable file. Never throws.
RouteRates load_route_rates(const std::filesystem::path& data_dir);

// `kept` with what `sample` measured well enough in place of its line or disk rate; nothing
// when the sample changes neither.
std::optional<RouteRates> updated_rates(const RouteRates& kept, const RateSample& sample);

// Writes the rates into `data_dir` (replacing the file whole). Never throws; false when it
// could not be written.
bool save_route_rates(const std::filesystem::path& data_dir, const RouteRates& rates);

}  // namespace k9
