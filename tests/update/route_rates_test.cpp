/*
 * Checks how measured rates are updated and stored. One test passes samples to updated_rates with
 * a fixed set of kept rates and expects either no result or a new set. The other saves rates into
 * a temporary data folder, loads them back, then overwrites the stored file with damaged text and
 * loads it again.
 */
#include "update/route_rates.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using k9::RateSample;
using k9::RouteRates;

namespace {

constexpr std::int64_t MIB = 1024 * 1024;

// A sample changes the rate it measured well enough, and only that one.
TEST(RouteRates, SamplesThatSayEnoughReplaceTheKeptRates) {
    const RouteRates kept{5e6, 300e6, 0.01};
    const struct {
        const char* label;
        // Bytes and seconds for the line, then bytes and seconds for the disk. 64 MiB in 0.5 s is
        // refused as a line sample, yet for the disk it counts and gives 128 MiB/s, so the two
        // rates have different minimums.
        RateSample sample;
        std::optional<double> line;  // nothing: the sample changes nothing
        double disk;
    } cases[] = {
        {"nothing fetched or patched", {}, std::nullopt, 0},
        {"a few small files", {2 * MIB, 3.0, 0, 0}, std::nullopt, 0},
        {"many bytes in a moment", {64 * MIB, 0.5, 0, 0}, std::nullopt, 0},
        {"a line measured", {25 * MIB, 2.0, 0, 0}, 25.0 * MIB / 2.0, 300e6},
        {"a rewrite measured", {0, 0, 512 * MIB, 2.0}, 5e6, 256.0 * MIB},
        {"both", {100 * MIB, 10.0, 64 * MIB, 0.5}, 10.0 * MIB, 128.0 * MIB},
        {"a rewrite too small", {0, 0, 4 * MIB, 0.01}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<RouteRates> got = k9::updated_rates(kept, c.sample);
        // An empty expected line rate stands for no result at all, so the 0 given for disk in
        // those rows is never compared.
        ASSERT_EQ(got.has_value(), c.line.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->line_bytes_per_s, *c.line);
        EXPECT_DOUBLE_EQ(got->disk_bytes_per_s, c.disk);
        EXPECT_DOUBLE_EQ(got->request_s, kept.request_s);
    }
}

// Kept in the data folder and read back by the next pass; a damaged or missing file gives
// the assumed rates, a damaged line only its own.
TEST(RouteRates, KeptInTheDataFolder) {
    k9::test::TempFolder tmp;
    const fs::path data = tmp.path() / "data";
    const RouteRates assumed;
    EXPECT_DOUBLE_EQ(k9::load_route_rates(data).line_bytes_per_s, assumed.line_bytes_per_s);
    EXPECT_DOUBLE_EQ(k9::load_route_rates({}).disk_bytes_per_s, assumed.disk_bytes_per_s);
    EXPECT_FALSE(k9::save_route_rates({}, assumed));

    // No step of the test creates the data folder, so saving has to succeed without the caller
    // preparing it.
    ASSERT_TRUE(k9::save_route_rates(data, RouteRates{3.5e6, 750e6, 0.01}));
    RouteRates back = k9::load_route_rates(data);
    EXPECT_DOUBLE_EQ(back.line_bytes_per_s, 3.5e6);
    EXPECT_DOUBLE_EQ(back.disk_bytes_per_s, 750e6);
    EXPECT_FALSE(fs::exists(data / "route_rates.part"));

    const struct {
        const char* text;
        double line;
        double disk;
    } damaged[] = {
        {"", assumed.line_bytes_per_s, assumed.disk_bytes_per_s},
        {"line nan\ndisk 9e8\n", assumed.line_bytes_per_s, 9e8},
        {"line -5\ndisk 1e20\n", assumed.line_bytes_per_s, assumed.disk_bytes_per_s},
        {"line 2e7\ngarbage", 2e7, assumed.disk_bytes_per_s},
        {"\x01\x02\x03", assumed.line_bytes_per_s, assumed.disk_bytes_per_s},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.text);
        // The temporary stream closes at the end of this statement, which puts the text on disk
        // before the load below reads it.
        std::ofstream(k9::route_rates_file(data), std::ios::binary | std::ios::trunc) << d.text;
        back = k9::load_route_rates(data);
        EXPECT_DOUBLE_EQ(back.line_bytes_per_s, d.line);
        EXPECT_DOUBLE_EQ(back.disk_bytes_per_s, d.disk);
    }
}

}  // namespace
