#pragma once
// Files written beside their place (or in a download folder) and renamed over it only when
// complete and checked, so a target is always either its old content or its new one, never a
// part.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace k9 {

class Sha256;
namespace platform {
class MappedFile;
class NoFollowFile;
}

// Thrown by StagedFile::write when the bytes would pass the size limit.
class SizeLimitExceeded : public std::runtime_error {
public:
    SizeLimitExceeded(const std::string& what, std::int64_t limit) : std::runtime_error(what), limit_(limit) {}
    std::int64_t limit() const { return limit_; }

private:
    std::int64_t limit_;
};

// The one sink of the update pass: a temporary file hashed as it is written, reaching its
// target only through commit() and only when its validators pass (a size limit, a digest);
// discarded otherwise (the destructor too). Beside its target its name is recognised by
// is_staging_name, so a file left by a killed process can be swept later. It is made
// exclusively and opened without following a link at its name, so nothing planted there
// (a link to a file outside the game folder) is ever written through.
class StagedFile {
public:
    // Creates the staging file in the target's folder, which must exist (same folder, so the
    // final rename is atomic). Without `hashed`, hex_digest() is empty and writing costs no
    // hashing. Throws std::runtime_error naming the file and the cause.
    explicit StagedFile(const std::filesystem::path& target, bool hashed = true);
    // A download at `path` (any folder; its target is set later), hashed unless `hashed` is
    // false (a body that is unpacked or patched, whose own digest nobody checks). With
    // `keep_bytes` above 0 the regular file there, of at least that size, is continued after
    // its first `keep_bytes` bytes: when hashed those are hashed first, so the digest covers
    // a resumed transfer whole. Otherwise whatever has the name (a link too: itself, never
    // what it leads to) is removed and the file made anew. Throws std::runtime_error naming
    // the file and the cause (a link at the name is refused).
    static StagedFile download_at(const std::filesystem::path& path, std::int64_t keep_bytes = 0, bool hashed = true);
    ~StagedFile();
    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Validators. write() refuses bytes past `max_bytes` (SizeLimitExceeded, nothing written);
    // commit() refuses content whose SHA-256 is not `sha256_hex` (ignored when empty).
    void limit_size(std::int64_t max_bytes) { limit_ = max_bytes; }
    void expect_digest(std::string sha256_hex) { expected_digest_ = std::move(sha256_hex); }
    // Where commit() puts the file, for a download made before its place was known.
    void set_target(const std::filesystem::path& target) { target_ = target; }

    // Appends n bytes. Throws std::runtime_error naming the file and the cause.
    void write(const void* data, std::size_t n);
    // For a writer that refers back to what it wrote (a delta decoder): the empty file set
    // to `size` bytes and mapped, to be filled in place front to back, with no copy on the
    // heap. filled_to(end) tells how far it is filled and hashes the bytes added; finish()
    // refuses a file not filled to its end. Not mixed with write(). Throws
    // std::runtime_error naming the file and the cause (SizeLimitExceeded past the limit).
    std::byte* map_for_filling(std::int64_t size);
    void filled_to(std::int64_t end);
    // For a filler that hands the filled bytes to the disk on a thread of its own: filled_to
    // then only hashes, and write_back_filled(from, to), which may run on another thread
    // beside filled_to, lets go of the mapped pages of [from, to) (filled and hashed
    // already) and starts their writeback.
    void defer_write_back() { defer_write_back_ = true; }
    void write_back_filled(std::int64_t from, std::int64_t to) const;
    std::int64_t size() const { return size_; }
    // SHA-256 of everything written, lower-case hex; "" when not hashed. Ends the writing.
    const std::string& hex_digest();
    // Closes the file (flushing it); throws when the data could not be written. Writing
    // ends; the file waits for commit() or discard(). Releases the handle, so many staged
    // files may wait at once.
    void finish();
    // Adds the execute permissions (a program published executable); no effect where the
    // file system has none.
    void make_executable();
    // When every validator passes, renames the staging file over the target (across file
    // systems: copies beside the target, then renames) and returns true. A file replaced
    // keeps its permissions (with the execute ones the new file has added), and an empty
    // folder in the target's place gives way. When one fails, the
    // staging file is removed, the target keeps its bytes and the result is false. When the
    // rename fails, the staging file is removed and std::runtime_error names the target and
    // the cause.
    bool commit();
    // Closes and removes the staging file; the target is untouched. Never throws.
    void discard() noexcept;
    // Closes the staging file and leaves it where it is (a partial download kept to be
    // resumed); this object lets go of it. Never throws.
    void keep() noexcept;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }
    bool active() const { return !path_.empty(); }

private:
    StagedFile() = default;
    void open_download(const std::filesystem::path& path, std::int64_t keep_bytes, bool hashed);
    // Starts the disk writing the bytes since the last call (all of them once `last`).
    void write_back(bool last);

    // The file a failure text names: the target, or the download while it has none.
    const std::filesystem::path& named() const { return target_.empty() ? path_ : target_; }

    // Hands the buffered bytes to the file; throws std::runtime_error naming the file.
    void flush_buffer();
    // Writes the whole of `file` (not followed through a link) and finishes.
    void copy_from(const std::filesystem::path& file);

    std::filesystem::path target_;
    std::filesystem::path path_;  // empty once committed or discarded
    std::unique_ptr<platform::NoFollowFile> out_;  // open while written
    std::vector<char> buffer_;                     // bytes not yet handed to the file
    std::unique_ptr<Sha256> hash_;
    std::string digest_;
    bool finished_ = false;
    std::int64_t size_ = 0;
    std::int64_t written_back_ = 0;  // bytes below this offset already handed to the disk
    std::optional<std::int64_t> limit_;
    std::string expected_digest_;
    std::unique_ptr<platform::MappedFile> map_;  // while filled in place
    bool defer_write_back_ = false;
};

// True for the names StagedFile gives its files (".k9-" then 16 hex digits then ".part").
bool is_staging_name(const std::filesystem::path& file_name);

// Removes the staging files a killed pass left beside their targets below game_root (with
// `written_before`, only those last written before that moment). Follows no symbolic link
// and leaves the temporary download directory "_tmp_dl" alone: the partial downloads there
// belong to the download step, which resumes or removes them itself. Never throws; what
// cannot be removed stays.
void sweep_stale_staging(const std::filesystem::path& game_root,
                         std::optional<std::filesystem::file_time_type> written_before = std::nullopt);

}  // namespace k9
