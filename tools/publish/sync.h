#pragma once
// kelmora9-publish sync: brings a served folder (a mounted host, a local rsync target) to a
// release in the one order that is safe for players at every moment: the new objects first,
// never over an existing one; then the signature and the list, each by a rename; then, when
// asked, the prune. A player reads the old list with all its objects or the new list with all
// of its own.

#include "kept_releases.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace k9::publish {

namespace fs = std::filesystem;

struct SyncOptions {
    fs::path from;  // the release, as kelmora9-publish wrote it
    fs::path to;    // the served folder
    std::optional<unsigned> keep_releases;  // prune afterwards, keeping this many
    std::uintmax_t bytes_per_second = 0;    // 0: no limit
};

struct SyncSummary {
    std::size_t copied = 0;    // objects written
    std::size_t present = 0;   // immutable objects already there, left alone
    std::size_t replaced = 0;  // mutable files replaced (news, plain paths, `_headers`, list, signature)
    std::uintmax_t bytes = 0;
    std::optional<PruneSummary> pruned;
};

// Throws PublishError: EXIT_MISSING_INPUT when `from` is no release, EXIT_OUT_NOT_RELEASE when
// `to` holds files but no release, EXIT_WRITE_FAILED when an object cannot be written (the
// served list is then still the old one).
SyncSummary sync_release(const SyncOptions& options);

}  // namespace k9::publish
