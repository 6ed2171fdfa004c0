#include "update/delta.h"

#include "platform/mapped_file.h"
#include "update/sha256.h"
#include "update/staging.h"
#include "util/utf8_path.h"

#include "support/temp_folder.h"
#include "support/zstd_delta.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_isFrame
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

namespace fs = std::filesystem;
using k9::StagedFile;
using k9::test::make_delta;
using k9::test::make_segmented_delta;
using k9::test::read_file;
using k9::test::TempFolder;
using k9::test::write_file;

namespace {

std::string sha256_hex(const std::string& data) {
    k9::Sha256 h;
    h.update(data.data(), data.size());
    return h.hex_final();
}

// Incompressible bytes, the same in every run.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// An archive of 2 MiB and its next version: overwrites, an insertion and a deletion.
struct Versions {
    std::string old_bytes = noise(2 * 1024 * 1024, 1);
    std::string new_bytes;
    Versions() {
        new_bytes = old_bytes;
        new_bytes.replace(100000, 4096, noise(4096, 2));
        new_bytes.insert(900000, noise(2048, 3));
        new_bytes.erase(1500000, 2048);
        new_bytes.replace(2000000, 4096, noise(4096, 4));
    }
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(k9::utf8_from_path(e.path().filename()));
    return out;
}

class DeltaTest : public ::testing::Test {
protected:
    TempFolder tmp;
    Versions v;
    fs::path base = tmp / "game" / "data.epk";
    fs::path delta = tmp / "dl" / "data.epk.delta";
    fs::path target = tmp / "game" / "data.epk";

    void SetUp() override {
        write_file(base, v.old_bytes);
        fs::create_directories(tmp / "dl");
    }
    // Applies the delta file into a staging file beside the target and commits it against
    // the new version's digest; the failure text, or "" when it was placed.
    std::string apply_and_commit(std::int64_t expected_size, const std::string& digest) {
        StagedFile out(target);
        try {
            if (!k9::apply_delta(delta, base, expected_size, out)) return "stopped";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        out.expect_digest(digest);
        return out.commit() ? "" : "digest differs";
    }
};

TEST_F(DeltaTest, AppliedAndVerified) {
    const std::string d = make_delta(v.old_bytes, v.new_bytes);
    EXPECT_LT(d.size(), 40'000u);  // the change, not the file
    write_file(delta, d);
    std::int64_t last_made = 0, total = 0;
    StagedFile out(target);
    ASSERT_TRUE(k9::apply_delta(delta, base, static_cast<std::int64_t>(v.new_bytes.size()), out, nullptr,
                                [&](std::int64_t made, std::int64_t all) {
                                    EXPECT_GE(made, last_made);
                                    last_made = made;
                                    total = all;
                                }));
    EXPECT_EQ(total, static_cast<std::int64_t>(v.new_bytes.size()));
    EXPECT_EQ(last_made, total);
    out.expect_digest(sha256_hex(v.new_bytes));
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(read_file(target) == v.new_bytes);
    EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
}

#ifndef _WIN32  // the zstd command is the host's, which a program under Wine cannot start
// The standard tool's deltas are ours: what `zstd --patch-from` writes applies as well.
TEST_F(DeltaTest, AppliesWhatTheZstdCommandMakes) {
    write_file(tmp / "new.epk", v.new_bytes);
    const std::string cmd = "zstd -q -3 --patch-from=" + k9::utf8_from_path(base) + " " +
                            k9::utf8_from_path(tmp / "new.epk") + " -o " + k9::utf8_from_path(delta);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(apply_and_commit(0, sha256_hex(v.new_bytes)), "");
    EXPECT_TRUE(read_file(target) == v.new_bytes);
}
#endif

// Each way a delta can be bad: nothing wrong is placed, the old file stays, and no staging
// file is left behind.
TEST_F(DeltaTest, BadDeltasPlaceNothing) {
    const std::string good = make_delta(v.old_bytes, v.new_bytes);
    const auto new_size = static_cast<std::int64_t>(v.new_bytes.size());
    const std::string new_digest = sha256_hex(v.new_bytes);
    // The base with a stretch changed that the delta copies from.
    std::string other_base = v.old_bytes;
    other_base.replace(1000000, 65536, noise(65536, 9));
    struct Case {
        const char* label;
        std::string delta;
        std::int64_t expected_size;
        std::string digest;
        const char* failure;  // part of the failure text
        const std::string* local = nullptr;  // the player's file, when not the delta's base
    };
    const Case cases[] = {
        {"result with another digest", make_delta(v.old_bytes, v.new_bytes + "x"), 0, new_digest, "digest differs"},
        {"applied to another base", good, new_size, new_digest, "cannot be applied", &other_base},
        {"truncated", good.substr(0, good.size() - 100), new_size, new_digest, "ends early"},
        {"cut inside its header", good.substr(0, 3), new_size, new_digest, "not a zstd delta"},
        {"makes more than listed", good, new_size - 1, new_digest, "the list says"},
        {"bytes after the end", good + "trailer", new_size, new_digest, "follow the end"},
        {"not a delta", "PK\x03\x04 just some zip", new_size, new_digest, "not a zstd delta"},
        {"empty", "", new_size, new_digest, "not a zstd delta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string& local = c.local != nullptr ? *c.local : v.old_bytes;
        write_file(base, local);
        write_file(delta, c.delta);
        const std::string failure = apply_and_commit(c.expected_size, c.digest);
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_TRUE(read_file(base) == local);
        EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
    }
}

// zstd cannot reach back further than 2 GiB: a larger local file is refused before it is
// read (a sparse file, so the test costs no disk).
TEST_F(DeltaTest, BaseLargerThanTheWindowIsRefused) {
    write_file(delta, make_delta(v.old_bytes, v.new_bytes));
    fs::resize_file(base, static_cast<std::uintmax_t>(k9::DELTA_WINDOW_MAX) + 1);
    const std::string failure = apply_and_commit(0, sha256_hex(v.new_bytes));
    EXPECT_NE(failure.find("larger than a delta can reach"), std::string::npos) << failure;
    EXPECT_EQ(fs::file_size(base), static_cast<std::uintmax_t>(k9::DELTA_WINDOW_MAX) + 1);
}

TEST_F(DeltaTest, StopLeavesTheOldFile) {
    write_file(delta, make_delta(v.old_bytes, v.new_bytes));
    const std::atomic<bool> running{false};
    {
        StagedFile out(target);
        EXPECT_FALSE(k9::apply_delta(delta, base, 0, out, &running));
    }
    EXPECT_TRUE(read_file(base) == v.old_bytes);
    EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
}

// A new file from an empty one: the frame stands alone.
TEST_F(DeltaTest, EmptyBaseAndEmptyResult) {
    write_file(base, "");
    write_file(delta, make_delta("", "hello"));
    EXPECT_EQ(apply_and_commit(5, sha256_hex(std::string("hello"))), "");
    EXPECT_EQ(read_file(target), "hello");
    write_file(delta, make_delta("hello", ""));
    EXPECT_EQ(apply_and_commit(0, sha256_hex(std::string())), "");
    EXPECT_EQ(read_file(target), "");
}

// Deltas in segments, cut small so a few MiB stand for gigabytes. The first segment's window
// would start before the file and is cut at its start; after the insertion near the front
// every later segment's content sits 2 KiB further on than in the base, which the window's
// reach covers.
TEST_F(DeltaTest, AppliedInSegments) {
    std::string grown = v.new_bytes;
    grown += noise(300000, 5);  // past the base's end: the last windows are cut short or empty
    const struct {
        const char* label;
        k9::SegmentLayout layout;
        const std::string* result;
    } cases[] = {
        {"segments of 256 KiB, reach 64 KiB", {256 * 1024, 64 * 1024}, &v.new_bytes},
        {"one segment holds it all", {4 * 1024 * 1024, 1024 * 1024}, &v.new_bytes},
        {"segments not a divisor of the size", {300001, 100000}, &v.new_bytes},
        {"a result longer than the base", {256 * 1024, 64 * 1024}, &grown},
        {"no reach: each window is the segment's own place", {256 * 1024, 0}, &v.new_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        k9::SegmentedDelta plan;
        const std::string d = make_segmented_delta(v.old_bytes, *c.result, c.layout, &plan);
        ASSERT_FALSE(plan.segments.empty());
        const k9::DeltaSegment& first = plan.segments.front();
        EXPECT_EQ(first.window_start, 0);
        EXPECT_EQ(first.window_size, std::min<std::int64_t>(first.size + c.layout.reach,
                                                            static_cast<std::int64_t>(v.old_bytes.size())));
        write_file(delta, d);
        std::int64_t last_made = 0;
        StagedFile out(target);
        ASSERT_TRUE(k9::apply_delta(delta, base, static_cast<std::int64_t>(c.result->size()), out, nullptr,
                                    [&](std::int64_t made, std::int64_t all) {
                                        EXPECT_GE(made, last_made);
                                        EXPECT_EQ(all, static_cast<std::int64_t>(c.result->size()));
                                        last_made = made;
                                    }));
        EXPECT_EQ(last_made, static_cast<std::int64_t>(c.result->size()));
        out.expect_digest(sha256_hex(*c.result));
        ASSERT_TRUE(out.commit());
        EXPECT_TRUE(read_file(target) == *c.result);
        EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
        write_file(base, v.old_bytes);  // the base is the file the delta replaced
    }
}

// The window's reach is what keeps the delta small once insertions and deletions shift the
// content: with no reach each segment between the insertion and the deletion misses the
// 2 KiB its start moved by, and its frame carries them again.
TEST_F(DeltaTest, TheWindowsReachCoversTheDrift) {
    const std::string reaching = make_segmented_delta(v.old_bytes, v.new_bytes, {256 * 1024, 64 * 1024});
    const std::string plain = make_delta(v.old_bytes, v.new_bytes);
    const std::string blind = make_segmented_delta(v.old_bytes, v.new_bytes, {256 * 1024, 0});
    EXPECT_LT(reaching.size(), plain.size() + 2000) << "about as small as one frame";
    EXPECT_GT(blind.size(), reaching.size() + 2 * 2048) << "each shifted segment pays its drift";
}

// An old decoder must not take a delta in segments for a frame: the body is no zstd frame,
// skippable or not, so decoding it plainly fails rather than placing anything.
TEST_F(DeltaTest, APlainDecoderRefusesADeltaInSegments) {
    const std::string d = make_segmented_delta(v.old_bytes, v.new_bytes, {256 * 1024, 64 * 1024});
    EXPECT_EQ(ZSTD_isFrame(d.data(), d.size()), 0u);
    EXPECT_EQ(ZSTD_getFrameContentSize(d.data(), d.size()), ZSTD_CONTENTSIZE_ERROR);
    std::string out(v.new_bytes.size(), '\0');
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ASSERT_EQ(ZSTD_DCtx_refPrefix(dctx, v.old_bytes.data(), v.old_bytes.size()), 0u);
    EXPECT_TRUE(ZSTD_isError(ZSTD_decompressDCtx(dctx, out.data(), out.size(), d.data(), d.size())));
    ZSTD_freeDCtx(dctx);
#ifndef _WIN32  // the zstd command is the host's, which a program under Wine cannot start
    write_file(delta, d);
    const std::string cmd = "zstd -q -d -f --patch-from=" + k9::utf8_from_path(base) + " " +
                            k9::utf8_from_path(delta) + " -o " + k9::utf8_from_path(tmp / "plain.out") +
                            " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0) << cmd;
#endif
}

namespace {

void put_le(std::string& s, std::size_t at, std::uint64_t v, int n = 8) {
    for (int i = 0; i < n; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Each way a delta in segments can be bad: refused with a reason, nothing placed, the old
// file kept, no staging file left.
TEST_F(DeltaTest, BadDeltasInSegmentsPlaceNothing) {
    k9::SegmentedDelta plan;
    const std::string good = make_segmented_delta(v.old_bytes, v.new_bytes, {500000, 128 * 1024}, &plan);
    ASSERT_EQ(plan.segments.size(), 5u);
    const auto new_size = static_cast<std::int64_t>(v.new_bytes.size());
    const std::string digest = sha256_hex(v.new_bytes);
    // Offsets into the table: the head (magic, version, count, sizes), then 32 bytes a row.
    constexpr std::size_t VERSION = 8, COUNT = 12, RESULT = 16, BASE = 24, ROWS = 32;
    const auto row = [](std::size_t i, std::size_t field) { return ROWS + 32 * i + 8 * field; };
    const auto edited = [&](const std::function<void(std::string&)>& edit) {
        std::string d = good;
        edit(d);
        return d;
    };
    const std::string shorter_base = v.old_bytes.substr(0, v.old_bytes.size() - 1);
    struct Case {
        const char* label;
        std::string delta;
        std::int64_t expected_size;
        const char* failure;
        const std::string* local = nullptr;
    };
    const Case cases[] = {
        {"another format", edited([&](std::string& d) { put_le(d, VERSION, 2, 4); }), new_size, "of format 2"},
        {"cut inside the head", good.substr(0, 20), new_size, "table of segments ends early"},
        {"cut inside the table", good.substr(0, ROWS + 40), new_size, "table of segments ends early"},
        {"more segments than rows", edited([&](std::string& d) { put_le(d, COUNT, 1u << 30, 4); }), new_size,
         "table of segments ends early"},
        {"a result no segments can make",
         edited([&](std::string& d) { put_le(d, RESULT, std::uint64_t{6} << 30); }), 0, "cannot make"},
        {"segments short of the result", edited([&](std::string& d) { put_le(d, RESULT, v.new_bytes.size() + 1); }), 0,
         "the segments make"},
        {"a segment of 0 bytes", edited([&](std::string& d) { put_le(d, row(1, 0), 0); }), 0, "makes 0 bytes"},
        {"a window past the base's end",
         edited([&](std::string& d) { put_le(d, row(4, 1), v.old_bytes.size() - 10); }), new_size,
         "reaches past the base"},
        {"a window start past the base",
         edited([&](std::string& d) { put_le(d, row(2, 1), std::uint64_t{1} << 62); }), new_size,
         "reaches past the base"},
        {"a frame past the body", edited([&](std::string& d) { put_le(d, row(4, 3), 1u << 20); }), new_size,
         "ends early"},
        {"bytes after the last frame", good + "trailer", new_size, "bytes follow the end"},
        {"two segments' sizes swapped",
         edited([&](std::string& d) {
             put_le(d, row(0, 0), static_cast<std::uint64_t>(plan.segments[0].size - 1));
             put_le(d, row(1, 0), static_cast<std::uint64_t>(plan.segments[1].size + 1));
         }),
         new_size, "its table says"},
        {"a damaged frame",
         edited([&](std::string& d) {
             d[static_cast<std::size_t>(plan.segments[2].frame_offset + plan.segments[2].frame_size - 2)] ^= 0x55;
         }),
         new_size, "cannot be applied"},
        {"makes more than listed", good, new_size - 1, "the list says"},
        {"made from a base of another size", good, new_size, "made from a file of", &shorter_base},
        {"a base of another size in the table",
         edited([&](std::string& d) { put_le(d, BASE, v.old_bytes.size() + 1); }), new_size, "made from a file of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string& local = c.local != nullptr ? *c.local : v.old_bytes;
        write_file(base, local);
        write_file(delta, c.delta);
        const std::string failure = apply_and_commit(c.expected_size, digest);
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_TRUE(read_file(base) == local);
        EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
    }
}

// A stop between segments (or within one) leaves the old file and only the part the caller
// discards.
TEST_F(DeltaTest, StopInSegmentsLeavesTheOldFile) {
    write_file(delta, make_segmented_delta(v.old_bytes, v.new_bytes, {256 * 1024, 64 * 1024}));
    std::atomic<bool> running{true};
    {
        StagedFile out(target);
        EXPECT_FALSE(k9::apply_delta(delta, base, 0, out, &running, [&](std::int64_t made, std::int64_t) {
            if (made >= 600 * 1024) running = false;
        }));
    }
    EXPECT_TRUE(read_file(base) == v.old_bytes);
    EXPECT_EQ(names_in(tmp / "game"), std::set<std::string>{"data.epk"});
}

// Past zstd's window the delta in segments still applies: a local file of 2 GiB and one
// byte (sparse, so the test costs no disk) whose start the segments' windows cover.
TEST_F(DeltaTest, ABasePastTheWindowAppliesInSegments) {
    fs::resize_file(base, 0);
    fs::resize_file(base, static_cast<std::uintmax_t>(k9::DELTA_WINDOW_MAX) + 1);
    k9::platform::MappedFile old_map;
    ASSERT_TRUE(old_map.open_read(base));
    const std::string_view old_view(reinterpret_cast<const char*>(old_map.data()), old_map.size());
    std::string result(3 * 1024 * 1024, '\0');
    result.replace(100000, 4096, noise(4096, 6));
    result.replace(2500000, 4096, noise(4096, 7));
    write_file(delta, make_segmented_delta(old_view, result, {1024 * 1024, 512 * 1024}));
    old_map.close();
    EXPECT_EQ(apply_and_commit(static_cast<std::int64_t>(result.size()), sha256_hex(result)), "");
    EXPECT_TRUE(read_file(target) == result);
}

}  // namespace
