// The digest cache on its own (records, file layout, refusals) and as the planner uses it.
// A record is proved trusted by giving it a digest the file does not have: only a planner
// that believed the record without reading the file plans a job for it.

#include "update/plan/digest_cache.h"

#include "support/temp_folder.h"
#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"
#include "util/utf8_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace k9 {
namespace {

namespace fsys = std::filesystem;
using test::TempFolder;
using test::write_file;

const std::string OTHER_DIGEST(64, 'e');

// Makes the cache file look written an hour from now: every file of the test then lies
// outside the racy window.
void age_files_against(const fsys::path& cache_file) {
    fsys::last_write_time(cache_file, fsys::file_time_type::clock::now() + std::chrono::hours(1));
}

class CacheTest : public ::testing::Test {
protected:
    CacheTest() {
        root_ = tmp_ / "game";
        fsys::create_directories(root_);
        context_.local.game_root = root_;
        context_.local.data_dir = tmp_ / "data";
        fsys::create_directories(context_.local.data_dir);
        context_.settings.protect_globs = std::vector<std::string>{"loca.cfg"};
        context_.settings.repair_mode = false;
        cache_file_ = DigestCache::file_for(context_.local.data_dir, root_);
    }

    // A list naming each file with the digest it has now.
    std::string list_of(const std::vector<std::string>& rels) {
        std::string body;
        for (const std::string& rel : rels) {
            if (!body.empty()) body += ",";
            body += "\"" + rel + "\": {\"path\": \"" + rel + "\", \"hash\": \"" + sha256_file(root_ / rel) + "\"}";
        }
        return "{\"patch_1.0\": [{" + body + "}]}";
    }

    std::vector<std::string> plan(const std::string& list, DigestCache* cache) {
        const PatchList decoded = decode_patch_list(list);
        ::testing::internal::CaptureStdout();
        const std::vector<Job> jobs = build_jobs(decoded, context_, cache);
        ::testing::internal::GetCapturedStdout();
        std::vector<std::string> out;
        for (const Job& j : jobs) out.push_back(j.local_rel);
        return out;
    }

    platform::FileStamp stamp(const std::string& rel) const { return *platform::file_stamp(root_ / rel); }

    // A saved cache that records `rel` with its true stamp and a digest it does not have.
    void save_false_record(const std::string& rel) {
        DigestCache cache(root_);
        cache.record(rel, stamp(rel), OTHER_DIGEST);
        cache.save(cache_file_);
    }

    TempFolder tmp_;
    fsys::path root_;
    fsys::path cache_file_;
    Context context_;
};

TEST_F(CacheTest, RecordsSurviveSaveAndLoadAndOnlyMatchingStampsHit) {
    write_file(root_ / "a.bin", "alpha");
    DigestCache cache(root_);
    const std::string digest = sha256_file(root_ / "a.bin");
    cache.record("a.bin", stamp("a.bin"), digest);
    cache.record("bad.bin", stamp("a.bin"), "not a digest");  // refused
    cache.save(cache_file_);
    age_files_against(cache_file_);

    const DigestCache loaded = DigestCache::load(cache_file_, root_);
    ASSERT_EQ(loaded.state(), DigestCache::LoadState::loaded) << loaded.state_text();
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.lookup("a.bin", stamp("a.bin")), digest);
    EXPECT_EQ(loaded.lookup("bad.bin", stamp("a.bin")), std::nullopt);
    EXPECT_EQ(loaded.lookup("A.bin", stamp("a.bin")), std::nullopt);

    // Every field of the stamp takes part.
    const std::vector<std::pair<const char*, std::function<void(platform::FileStamp&)>>> changes = {
        {"size", [](platform::FileStamp& s) { s.size += 1; }},
        {"modification time", [](platform::FileStamp& s) { s.mtime_ns += 1; }},
        {"change time", [](platform::FileStamp& s) { s.ctime_ns += 1; }},
        {"file identity", [](platform::FileStamp& s) { s.file_id += 1; }},
        {"volume", [](platform::FileStamp& s) { s.volume += 1; }},
    };
    for (const auto& [field, change] : changes) {
        platform::FileStamp other = stamp("a.bin");
        change(other);
        EXPECT_EQ(loaded.lookup("a.bin", other), std::nullopt) << field;
    }
}

TEST_F(CacheTest, UnusableCacheFilesMeanAFullHashNeverAFailure) {
    write_file(root_ / "a.bin", "alpha");
    const auto saved = [&] {
        save_false_record("a.bin");
        std::ifstream in(cache_file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string good = saved();
    std::string other_version = good;
    other_version[8] = static_cast<char>(DigestCache::FORMAT_VERSION + 1);
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x01;

    struct Case {
        const char* name;
        std::function<void()> make;
        DigestCache::LoadState state;
    };
    const std::vector<Case> cases = {
        {"missing", [&] { fsys::remove(cache_file_); }, DigestCache::LoadState::missing},
        {"truncated", [&] { write_file(cache_file_, good.substr(0, good.size() - 7)); }, DigestCache::LoadState::damaged},
        {"cut to its name", [&] { write_file(cache_file_, good.substr(0, 5)); }, DigestCache::LoadState::damaged},
        {"garbage", [&] { write_file(cache_file_, std::string(300, '\x5a')); }, DigestCache::LoadState::damaged},
        {"one bit flipped", [&] { write_file(cache_file_, flipped); }, DigestCache::LoadState::damaged},
        {"another version", [&] { write_file(cache_file_, other_version); }, DigestCache::LoadState::other_version},
        {"a folder", [&] { fsys::remove(cache_file_); fsys::create_directory(cache_file_); },
         DigestCache::LoadState::damaged},
        {"another game root",
         [&] {
             fsys::create_directories(tmp_ / "other");
             write_file(tmp_ / "other" / "a.bin", "alpha");
             DigestCache cache(tmp_ / "other");
             cache.record("a.bin", *platform::file_stamp(root_ / "a.bin"), OTHER_DIGEST);
             cache.save(cache_file_);
         },
         DigestCache::LoadState::other_root},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fsys::remove_all(cache_file_, ec);
        write_file(cache_file_, good);
        c.make();
        if (fsys::is_regular_file(cache_file_)) age_files_against(cache_file_);
        DigestCache loaded = DigestCache::load(cache_file_, root_);
        EXPECT_EQ(loaded.state(), c.state) << c.name << ": " << loaded.state_text();
        EXPECT_EQ(loaded.size(), 0u) << c.name;
        // The false record is not believed: the file is hashed, found current, and recorded.
        EXPECT_EQ(plan(list_of({"a.bin"}), &loaded), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(loaded.lookup("a.bin", stamp("a.bin")), std::nullopt) << c.name;  // not trusted before a save
        EXPECT_TRUE(loaded.changed()) << c.name;
    }
    std::error_code ec;
    fsys::remove_all(cache_file_, ec);
}

TEST_F(CacheTest, PlannerTrustsAMatchingRecordAndHashesEverythingElse) {
    write_file(root_ / "a.bin", "alpha");
    write_file(root_ / "b.bin", "bravo");
    const std::string list = list_of({"a.bin", "b.bin"});

    // A hit: the record is believed, so the file is not read.
    save_false_record("a.bin");
    age_files_against(cache_file_);
    {
        DigestCache cache = DigestCache::load(cache_file_, root_);
        EXPECT_EQ(plan(list, &cache), std::vector<std::string>{"a.bin"});
    }
    // Without the cache, and with an empty one (Verify), every file is read.
    EXPECT_EQ(plan(list, nullptr), std::vector<std::string>{});
    {
        DigestCache verify(root_);
        EXPECT_EQ(plan(list, &verify), std::vector<std::string>{});
    }

    // Racy: the record was written in the cache's own moment, so it is not believed.
    save_false_record("a.bin");
    {
        DigestCache cache = DigestCache::load(cache_file_, root_);
        ASSERT_EQ(cache.state(), DigestCache::LoadState::loaded);
        EXPECT_EQ(plan(list, &cache), std::vector<std::string>{});
    }

    // Found right again, the racy record makes the cache be written anew, so that it stops
    // being racy; kept as it was, every later start would hash the file again.
    {
        DigestCache cache(root_);
        plan(list, &cache);
        cache.save(cache_file_);
    }
    {
        DigestCache cache = DigestCache::load(cache_file_, root_);
        ASSERT_EQ(cache.state(), DigestCache::LoadState::loaded);
        EXPECT_EQ(plan(list, &cache), std::vector<std::string>{});
        EXPECT_TRUE(cache.changed()) << "a re-verified racy record must renew the cache";
    }

    // Rewritten with the same size: its times changed, so it is hashed and found different.
    {
        DigestCache cache(root_);
        plan(list, &cache);
        cache.save(cache_file_);
        age_files_against(cache_file_);
    }
    write_file(root_ / "b.bin", "BRAVO");
    {
        DigestCache cache = DigestCache::load(cache_file_, root_);
        EXPECT_EQ(plan(list, &cache), std::vector<std::string>{"b.bin"});
    }

    // Replaced by another file (another identity) with the same bytes and modification time.
    write_file(root_ / "b.bin", "bravo");
    save_false_record("b.bin");
    age_files_against(cache_file_);
    const auto mtime = fsys::last_write_time(root_ / "b.bin");
    write_file(root_ / "b.new", "bravo");
    fsys::last_write_time(root_ / "b.new", mtime);
    fsys::rename(root_ / "b.new", root_ / "b.bin");
    {
        DigestCache cache = DigestCache::load(cache_file_, root_);
        EXPECT_EQ(plan(list, &cache), std::vector<std::string>{});
    }
}

TEST_F(CacheTest, PlannerRecordsWhatItHashedButNeverTheSettingsFiles) {
    write_file(root_ / "a.bin", "alpha");
    write_file(root_ / "loca.cfg", "lang=en");
    write_file(root_ / "sub" / "c.bin", "charlie");
    const std::string list = list_of({"a.bin", "loca.cfg", "sub/c.bin"});
    write_file(root_ / "sub" / "c.bin", "changed");  // differs from the list: recorded as it is

    for (const bool repair : {false, true}) {
        context_.settings.repair_mode = repair;
        DigestCache cache(root_);
        plan(list, &cache);
        cache.save(cache_file_);
        age_files_against(cache_file_);
        const DigestCache loaded = DigestCache::load(cache_file_, root_);
        EXPECT_EQ(loaded.size(), 2u) << repair;
        EXPECT_EQ(loaded.lookup("a.bin", stamp("a.bin")), sha256_file(root_ / "a.bin")) << repair;
        EXPECT_EQ(loaded.lookup("sub/c.bin", stamp("sub/c.bin")), sha256_file(root_ / "sub" / "c.bin")) << repair;
        EXPECT_EQ(loaded.lookup("loca.cfg", stamp("loca.cfg")), std::nullopt) << repair;
    }

    // A pass that finds nothing new has nothing to save; files no longer listed are dropped.
    DigestCache again = DigestCache::load(cache_file_, root_);
    plan(list, &again);
    EXPECT_FALSE(again.changed());
    DigestCache fewer = DigestCache::load(cache_file_, root_);
    plan(list_of({"a.bin"}), &fewer);
    EXPECT_TRUE(fewer.changed());
    fewer.save(cache_file_);
    EXPECT_EQ(DigestCache::load(cache_file_, root_).size(), 1u);
}

TEST_F(CacheTest, EachGameRootHasItsOwnFile) {
    EXPECT_EQ(DigestCache::file_for(context_.local.data_dir, root_),
              DigestCache::file_for(context_.local.data_dir, root_ / "." / "sub" / ".."));
    EXPECT_NE(DigestCache::file_for(context_.local.data_dir, root_),
              DigestCache::file_for(context_.local.data_dir, tmp_ / "other"));
    EXPECT_EQ(DigestCache::file_for(context_.local.data_dir, root_).parent_path(), context_.local.data_dir);
}

}  // namespace
}  // namespace k9
