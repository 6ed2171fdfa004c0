#pragma once
// Deltas of changed files against their versions in earlier releases (the bases), so a
// player downloads the change and not the file: zstd frames with the old file as prefix, or
// past zstd's window a delta in segments, made on a pool of threads within a memory budget.

#include "pack.h"
#include "scan.h"
#include "update/delta.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

// About 3 times the larger file is in use while a delta is made; this much on top.
inline constexpr std::uintmax_t DELTA_MEMORY_FACTOR = 3;
inline constexpr std::uintmax_t DELTA_MEMORY_EXTRA = 64u * 1024 * 1024;
inline constexpr int DELTA_LEVEL = 3;  // higher levels gain nothing on packed archives

struct DeltaOptions {
    std::uintmax_t memory_budget = 0;  // 0: half of the machine's memory
    unsigned threads = 0;              // 0: every core
    // The largest base and file a plain delta is made for: zstd's window; past it the delta
    // is made in segments, cut as `layout` says.
    std::uintmax_t size_max = static_cast<std::uintmax_t>(DELTA_WINDOW_MAX);
    SegmentLayout layout;
};

struct DeltaSummary {
    std::size_t made = 0;
    std::size_t carried = 0;    // taken over from --previous
    std::size_t segmented = 0;  // of those made: in segments (a base or the file past the window)
    std::size_t not_paying = 0; // not under half of the packed form
    std::uintmax_t bytes = 0;   // of the deltas listed
    std::uintmax_t saved = 0;   // packed bytes minus delta bytes, over the deltas listed
    std::uintmax_t memory_budget = 0;
};

// Half of the machine's memory.
std::uintmax_t default_delta_memory();

// The name of a delta below the pack folder: the file's path, the whole digest of its base
// and the start of the digest it makes, so a cached copy can never stand for another delta.
std::string delta_rel(const std::string& rel, const std::string& from, const std::string& to);

// Writes into `dest` the zstd frame that makes `target` from `base` (long-distance matching,
// a window over the whole base, the size of the result stated). Adds the bytes of `target`
// read to `progress`. Returns the delta's size. Throws PublishError(EXIT_WRITE_FAILED).
std::uintmax_t make_delta_file(const fs::path& base, const fs::path& target, const fs::path& dest,
                               std::atomic<std::uintmax_t>& progress);

// The same as a delta in segments (see update/delta.h), cut as `layout` says: each segment
// a frame with its window of the base as prefix. The segments are made one after another,
// so one segment and its window are in use at a time.
std::uintmax_t make_segmented_delta_file(const fs::path& base, const fs::path& target, const fs::path& dest,
                                         const SegmentLayout& layout, std::atomic<std::uintmax_t>& progress);

// For every file (packed already, below `pack_dir`) and every base release that lists it
// with another digest: the delta from that version, carried over from `bases[0]` (the
// previous release) when it has it, else made (in segments when a file is past
// options.size_max); listed in the file's `deltas` when it is under half of the packed form. Throws
// PublishError.
DeltaSummary make_deltas(std::vector<ClientFile>& files, const fs::path& pack_dir,
                         const std::vector<const Previous*>& bases, const DeltaOptions& options);

// Releases kept by default, the new one included: how far back the list carries steps and
// removals.
inline constexpr std::size_t KEEP_RELEASES_DEFAULT = 3;

struct StepSummary {
    std::size_t listed = 0;   // steps in the list
    std::size_t carried = 0;  // of them, made by earlier releases
};

// Each file's chain (ClientFile::steps), newest first: the delta from `previous`'s version
// when make_deltas listed one, then the steps `previous` lists, followed back from digest to
// digest, `keep_releases` - 1 links at most. A carried step's file is linked from
// `previous` (a step whose file is missing or of another size ends the chain there).
// Throws PublishError.
StepSummary chain_steps(std::vector<ClientFile>& files, const fs::path& pack_dir, const Previous* previous,
                        std::size_t keep_releases);

// Files of earlier releases that this one lacks, sorted by path: each path with every digest
// a player may hold for it, and its age in releases since a release last listed it.
struct Removed {
    std::vector<std::pair<std::string, std::string>> records;  // path -> digest, a path's side by side
    std::map<std::string, std::int64_t> age;
};

// What the bases list and the release lacks (age 1; with the digests of the versions their
// steps and deltas start from, which older players may hold), and the records of
// `bases[0]`'s list carried forward one release older, for a path not listed again; a path
// whose age reaches `keep_releases` is let go (no kept release lists it).
Removed removed_files(const std::vector<ClientFile>& files, const std::vector<const Previous*>& bases,
                      std::size_t keep_releases = KEEP_RELEASES_DEFAULT);

}  // namespace k9::publish
