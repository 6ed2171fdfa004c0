#pragma once
// Turns the patch list and the files on disk into the jobs of one update pass.

#include "config/settings.h"

#include "update/list/patch_list.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace k9 {

struct Job {
    std::string name;
    std::string local_rel;
    std::string remote_rel;
    std::string ctype;
    std::string hash;
    std::int64_t size = 0;  // whole bytes, fraction dropped; 0 when absent or empty
    // The deltas that lead from the file the player has to the listed one, in the order they
    // are applied (one: a direct delta); empty: none pays. Tried before the packed form.
    struct Delta {
        std::string path;  // below the pack base
        std::int64_t size = 0;
        std::string to;  // the digest its result must have (lower case)
    };
    std::vector<Delta> chain = {};
    // The raw file's content-versioned name below the pack base (the list's `rpath`); tried
    // after the packed form, before the plain path. "" when the list has none.
    std::string raw_rel = {};
};

// What the choice between a chain of deltas and the packed form weighs: bytes at the line's
// rate, each request's turn-around, and each rewrite of the file at the disk's rate.
struct RouteRates {
    double line_bytes_per_s = 12.5e6;  // 100 Mbit/s until a pass has measured the line
    double disk_bytes_per_s = 200e6;   // writing, flushed, until a pass has measured the disk
    double request_s = 0.01;           // a request's share of a round trip, with several in flight
};

// Deltas a chain may hold: far beyond any kept history, a bound on the work of a hostile list.
inline constexpr std::size_t CHAIN_STEPS_MAX = 64;

// The quickest way from `have` (the player's digest) to the entry's digest through its direct
// deltas and its steps, by expected time (see RouteRates), when it beats the packed form
// (taken to be as large as the file; a file of unlisted size has nothing to weigh against);
// empty otherwise.
std::vector<Job::Delta> plan_chain(const ListEntry& entry, const std::string& have, const RouteRates& rates = {});

class DigestCache;

// Plans the jobs in list order; prints "[build_jobs] selected patch key: ...".
// Throws std::runtime_error on a job whose size is not a number (after that line).
// With `cache`, a file whose stamp matches its trusted record is not read; every file
// hashed is recorded in it (protected ones never).
std::vector<Job> build_jobs(const PatchList& list, const Context& context, DigestCache* cache = nullptr,
                            const RouteRates& rates = {});

// The planner leaves a protected file alone unless in repair mode; another member of an
// archive is never written over one, repair mode or not.
enum class ProtectionUse { planner, archive_member };
bool is_protected(const std::string& rel, const Settings& settings, ProtectionUse use = ProtectionUse::planner);

// A file the release dropped that may go: its relative path and its place in the game root.
struct Removal {
    std::string rel;
    std::filesystem::path file;
};

// What a list's `removed` may never name, whoever signed it: the patcher, the worker, the
// patcher's lock file, the download folder, or (after normalisation: "\\" as "/", "." and
// empty parts dropped, ".." taken, case ignored as Windows ignores it) a file the list places.
class RemovalGuard {
public:
    // `placed`: the paths the list places; `programs`: file names of the patcher beside the
    // usual ones ("kelmora9-patcher", "kelmora9-patcher.exe" and the list's patcher entry).
    RemovalGuard(const std::vector<std::string>& placed, const Settings& settings, std::vector<std::string> programs = {});
    static RemovalGuard for_list(const PatchList& list, const Settings& settings, std::vector<std::string> programs = {});
    // Why `rel` may not be removed; nothing when it may.
    std::optional<std::string> refuses(std::string_view rel) const;

private:
    std::unordered_map<std::string, std::string> placed_;  // normal form -> as listed
    std::unordered_map<std::string, std::string> programs_;  // normal form -> what it is
};

// `rel` in the guard's normal form; nothing when it climbs above its root.
std::optional<std::string> normal_rel(std::string_view rel);

// The files of the list's `removed` that the pass deletes: each one not protected, lying
// inside the game root (links resolved), a regular file whose bytes have the listed digest,
// and none the RemovalGuard refuses (the running program's own file is one of its programs).
// A file the player changed stays; each refused entry is logged.
std::vector<Removal> plan_removals(const PatchList& list, const Context& context);

// Deletes them, logging "[remove] {rel}" for each one deleted and "[warn] cannot remove
// {rel}: {e}" for one that cannot be; returns how many were deleted. Never throws.
std::size_t remove_files(const std::vector<Removal>& removals);

}  // namespace k9
