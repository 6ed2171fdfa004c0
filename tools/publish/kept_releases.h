#pragma once
// The releases a release folder keeps for the players still on them: each one's list, byte
// for byte, as Kelmora9patcherlist/releases/<patch_key>.json, and every object it fetches.
// A player whose pass began on an older list finishes it, because nothing it names is gone.

#include "update/patch_list.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

inline constexpr unsigned DEFAULT_KEEP_RELEASES = 3;

struct KeptRelease {
    std::string key;   // "patch_M.N"
    std::string text;  // the list's bytes
    PatchList list;
};

// The releases of the folder at `dir`: its kept lists and, when no kept list has its key, its
// current list (a folder an earlier publisher wrote keeps none). The newest version first.
// A list that cannot be read throws PublishError(EXIT_UNREADABLE), or with `skip_unreadable`
// is left out with a note.
std::vector<KeptRelease> releases_in(const fs::path& dir, bool skip_unreadable = false);

// Every path below the release root a pass on `list` may fetch: objects_named_by, and the
// plain paths (`Kelmora9/<path>`, and `<path>.lz` for an entry without a packed name).
std::set<std::string> paths_fetched_by(const PatchList& list);

// "patch_1.10" is newer than "patch_1.9".
bool newer_key(const std::string& a, const std::string& b);

// Into the new release at `fresh` (its list written), from the release at `out` it replaces:
// the N-1 newest releases of `out` other than `new_key` (their lists into releases/ and the
// objects they fetch, hard-linked, where `fresh` lacks them); the new list's own copy in
// releases/; and every content-versioned name the new list shares with `out` hard-linked
// from `out`, so a name once served keeps its bytes. Returns the keys kept besides the new
// one. A kept list of `out` that cannot be read is left out with a note (its release is not
// kept). Throws PublishError.
std::vector<std::string> carry_releases(const fs::path& out, const fs::path& fresh, const std::string& new_key,
                                        unsigned keep);

// Writes `_headers` at the root of `dir` (the release complete): the Cache-Control of every
// object as rules a static host reads. Throws PublishError.
void write_headers_file(const fs::path& dir);

struct PruneSummary {
    std::vector<std::string> kept;     // keys, newest first
    std::vector<std::string> dropped;  // keys whose lists went
    std::size_t files_removed = 0;
    std::uintmax_t bytes_removed = 0;
};

// kelmora9-publish prune: keeps the current release and the newest others up to `keep`
// releases in all; removes the lists of the rest and every file below the pack base and the
// patcher's folder that no kept release fetches. The list, its signature, the news pages and
// `_headers` are never touched. Throws PublishError (nothing removed) when a list cannot be read.
PruneSummary prune_release(const fs::path& dir, unsigned keep);

}  // namespace k9::publish
