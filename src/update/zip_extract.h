#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

namespace k9 {

struct PatchList;

// A file the patch list names, as another member of an archive may carry it.
struct ListedMember {
    std::string hash;  // lower case; "" when the list gives none (never written then)
    std::int64_t size = 0;
};

// The files a patch list names, by place: the path's parts ("/" and "\" alike, "." and
// empty parts dropped) joined by "/".
struct ListedFiles {
    std::unordered_map<std::string, ListedMember> by_place;
};

// Every entry of `list`. A place listed twice with different digests or sizes is kept
// without a digest: an archive never writes it.
ListedFiles listed_files(const PatchList& list);

struct ExtractOptions {
    std::string own_rel;        // the job's local_rel: the member carrying the job's file ("" none)
    std::string own_hash;       // its listed digest, lower-case hex ("" = no check)
    std::int64_t own_size = 0;  // its listed size (0 = unknown): that member may not exceed it
    const std::atomic<bool>* running = nullptr;  // read often; false ends the extraction promptly
    // The other members: with `listed`, a member is written only when its place is listed,
    // its bytes stay within the listed size (it is dropped, even from its staging file, at
    // the first byte past it) and they have the listed digest; every other member is
    // skipped silently. Without (tools and tests), every safe member is written.
    const ListedFiles* listed = nullptr;
    // With `listed`: a member whose place this names (its parts joined by "/") is never
    // written over an existing file.
    std::function<bool(const std::string& place)> protected_file;
    // A member whose place this names is made executable, whatever its stored mode (the game
    // program, the worker).
    std::function<bool(const std::string& place)> program_file;
};

struct ExtractResult {
    bool stopped = false;     // ended by the running flag; the member being written was discarded
    bool own_seen = false;    // the archive had a member named own_rel ("/" and "\" alike)
    std::string own_digest;   // that member's SHA-256 as written (placed only when it matched own_hash)
};

// Writes the safe file members of the ZIP archive below target_root (every one, or the own
// one and the listed ones: see ExtractOptions::listed), in central-directory order. Folder
// members are never written: a folder is made only as the parent of a file member that is
// written (one made for a member that then is not goes again).
// Each member goes to a staging file beside its place and replaces the old file only when it
// is complete, its CRC matches and it stayed within its declared size. The own member, the
// one whose place is own_rel ("/" and "\" alike, "." and empty parts ignored, case ignored
// as Windows ignores it), is written to own_rel as spelled there, whatever the archive's
// spelling, and hashed as it is written; it must also stay within own_size and, when
// own_hash is given, is placed only when its digest matches (otherwise the old file stays
// and the other members are still written).
// Throws std::runtime_error naming archive, member and cause on a broken archive, a CRC
// mismatch, a member above its declared size or the own member above own_size, an LZMA
// member declaring a dictionary above 64 MiB, an xz member, a refused write; the members
// before it in directory order stay in place.
ExtractResult safe_extract_zip(const std::filesystem::path& zip_path, const std::filesystem::path& target_root,
                               const ExtractOptions& options = {});

// The same for an archive held in memory (a small body never written to disk).
ExtractResult safe_extract_zip_memory(const void* data, std::size_t size, const std::string& name_for_errors,
                                      const std::filesystem::path& target_root, const ExtractOptions& options = {});

}  // namespace k9
