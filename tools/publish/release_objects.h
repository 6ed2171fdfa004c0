#pragma once
// What a served release folder holds, object by object: which names are immutable (their
// bytes never change once written, so every cache may keep them for a year), which are
// replaced in place (the list, its signature, the news pages, `_headers`, the plain-path
// bodies), and the order in which an upload or a sync must put them on a server.

#include "update/patch_list.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

inline constexpr std::string_view CACHE_IMMUTABLE = "public, max-age=31536000, immutable";
inline constexpr std::string_view CACHE_REVALIDATE = "no-cache";
// The kept lists, one per release, below the list's folder: releases/<patch_key>.json.
inline constexpr std::string_view RELEASES_DIR = "Kelmora9patcherlist/releases";
// The header rules beside the release, in the format several static hosts read.
inline constexpr std::string_view HEADERS_FILE = "_headers";

// A path a list gives below `base` (the pack base or the list's folder) as it lies below the
// release root ("/"-separated, `base` first); nothing for one that could leave the folder
// (absolute, a ".." step, a drive) or names nothing.
std::optional<std::string> listed_object_rel(std::string_view base, std::string path);

// The content-versioned names the publisher gives a file of digest `hash` (listed as
// `rpath` and `cpath`, below the pack base), and the patcher (below the list's folder).
std::string versioned_raw_rel(const std::string& rel, const std::string& hash);
std::string versioned_packed_rel(const std::string& rel, const std::string& hash);
std::string versioned_patcher_rel(const std::string& name, const std::string& hash);

// Every path below the release root that `list` names as a content-versioned object: packed
// forms (`cpath`), versioned raw copies (`rpath`), deltas and the patcher. The plain paths
// (`Kelmora9/<path>`) are not among them: they are replaced in place. Paths are "/"-separated,
// with the pack base or the list's folder in front, as they lie in the folder.
std::set<std::string> objects_named_by(const PatchList& list);

struct ReleaseObject {
    std::string rel;  // "/"-separated, below the release root
    bool immutable = false;
    std::string cache_control;
    std::string content_type;
};

// Every regular file of the release at `release_dir`: the immutable objects first (named by
// the current list or by a kept list of releases/, and the kept lists themselves), then the
// mutable ones (news, `_headers`, plain-path bodies, anything else), then the signature, and
// the list last. Sorted by name within each group. Throws std::runtime_error when the list
// or a kept list cannot be read.
std::vector<ReleaseObject> release_objects(const fs::path& release_dir);

// The Content-Type a server should send for `rel`.
std::string content_type_for(const std::string& rel);

// The kept lists of the release at `release_dir` (releases/<patch_key>.json), by path.
std::vector<fs::path> kept_lists(const fs::path& release_dir);

}  // namespace k9::publish
