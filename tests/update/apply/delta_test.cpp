#include "update/apply/delta.h"

#include "update/sha256.h"
#include "update/apply/staging.h"
#include "util/utf8_path.h"

#include "support/temp_folder.h"
#include "support/zstd_delta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

namespace fs = std::filesystem;
using k9::StagedFile;
using k9::test::make_delta;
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

}  // namespace
