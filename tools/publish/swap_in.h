#pragma once
// A new release is built beside the old one (same file system) and swapped into place by
// two renames, so the server shows the old or the new release, never half of one.

#include <filesystem>

namespace k9::publish {

namespace fs = std::filesystem;

// Where this run builds the new release (".NAME.new-PID") and parks the old one
// (".NAME.old-PID"), both beside `out`.
struct Staging {
    fs::path fresh;
    fs::path old;
};
Staging staging_for(const fs::path& out);

// Leftovers of runs that were killed: a half-built ".NAME.new-PID" is removed; a
// ".NAME.old-PID" is a previous release moved aside, and comes back when NAME is gone.
// Only leftovers of processes that no longer live are touched.
void recover_stale(const fs::path& out);

// An existing `out` must be a release (or an empty folder): it is replaced whole. Throws
// PublishError(EXIT_OUT_NOT_RELEASE) otherwise.
void check_replaceable(const fs::path& out);

// Puts `staging.fresh` in place of `out`: the old release aside, the new one in, the old
// one removed. When the new one cannot be moved in, the old one comes back and
// PublishError(EXIT_WRITE_FAILED) is thrown.
void swap_in(const Staging& staging, const fs::path& out);

}  // namespace k9::publish
