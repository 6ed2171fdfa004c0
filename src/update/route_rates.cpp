/*
 * Carries measured line and disk speeds from one pass to a later one through a small text file.
 * Loading starts from the defaults and overrides what the file gives, updating takes over a rate
 * only from a large enough sample, and saving writes the two-line form that loading parses.
 * Reading and measuring share one range check, so a rate accepted from a sample is accepted again
 * when read back.
 */
#include "update/route_rates.h"

#include "platform/platform.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace k9 {

namespace {

// A rate read back must be a plain positive number, far from what a damaged file could say.
bool plausible(double bytes_per_s) { return std::isfinite(bytes_per_s) && bytes_per_s >= 1e3 && bytes_per_s <= 1e12; }

}  // namespace

std::filesystem::path route_rates_file(const std::filesystem::path& data_dir) { return data_dir / "route_rates"; }

RouteRates load_route_rates(const std::filesystem::path& data_dir) {
    RouteRates rates;
    if (data_dir.empty()) return rates;
    std::ifstream in(route_rates_file(data_dir));
    // "line N" and "disk N", one a line; a line that does not read so is passed over.
    for (std::string text; std::getline(in, text);) {
        std::istringstream line(text);
        std::string word;
        double value = 0;
        // A missing file gives no lines at all, so the defaults stand; a word given twice keeps
        // its last plausible value.
        if (!(line >> word >> value) || !plausible(value)) continue;
        if (word == "line") rates.line_bytes_per_s = value;
        if (word == "disk") rates.disk_bytes_per_s = value;
    }
    return rates;
}

std::optional<RouteRates> updated_rates(const RouteRates& kept, const RateSample& sample) {
    RouteRates rates = kept;
    bool changed = false;
    // Both minimums must hold, and the one on time also keeps the divisor from zero: 8 MiB in 2 s
    // gives 4194304 bytes/s.
    if (sample.received >= LINE_SAMPLE_MIN_BYTES && sample.transfer_s >= LINE_SAMPLE_MIN_S) {
        const double line = static_cast<double>(sample.received) / sample.transfer_s;
        if (plausible(line)) {
            rates.line_bytes_per_s = line;
            changed = true;
        }
    }
    if (sample.rewritten >= REWRITE_SAMPLE_MIN_BYTES && sample.rewrite_s > 0) {
        const double disk = static_cast<double>(sample.rewritten) / sample.rewrite_s;
        if (plausible(disk)) {
            rates.disk_bytes_per_s = disk;
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    return rates;
}

bool save_route_rates(const std::filesystem::path& data_dir, const RouteRates& rates) {
    if (data_dir.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const std::filesystem::path file = route_rates_file(data_dir);
    std::filesystem::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        char text[128];
        std::snprintf(text, sizeof text, "line %.0f\ndisk %.0f\n", rates.line_bytes_per_s, rates.disk_bytes_per_s);
        out << text;
        // Closed before the check, since buffered bytes may reach the disk only here and a failed
        // write then shows in the stream's state.
        out.close();
        if (!out) {
            std::filesystem::remove(part, ec);
            return false;
        }
    }
    if (platform::replace_file(part, file)) return true;
    std::filesystem::remove(part, ec);
    return false;
}

}  // namespace k9
