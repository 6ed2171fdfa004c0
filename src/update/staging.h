#pragma once
// Files written beside their place and renamed over it only when complete and checked, so a
// target is always either its old content or its new one, never a part.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace k9 {

class Sha256;

// A temporary file beside its target (same folder, so the final rename is atomic), hashed
// as it is written, reaching the target only through commit(); discarded otherwise (the
// destructor too). Its name is recognised by is_staging_name, so a file left by a killed
// process can be swept later.
class StagedFile {
public:
    // Creates the staging file in the target's folder, which must exist. Without `hashed`,
    // hex_digest() is empty and writing costs no hashing. Throws std::runtime_error naming
    // the file and the cause.
    explicit StagedFile(const std::filesystem::path& target, bool hashed = true);
    ~StagedFile();
    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Appends n bytes. Throws std::runtime_error naming the file and the cause.
    void write(const void* data, std::size_t n);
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
    // Renames the staging file over the target, replacing it. On failure the staging file
    // is removed and std::runtime_error names the target and the cause.
    void commit();
    // Closes and removes the staging file; the target is untouched. Never throws.
    void discard() noexcept;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }
    bool active() const { return !path_.empty(); }

private:
    std::filesystem::path target_;
    std::filesystem::path path_;  // empty once committed or discarded
    std::ofstream out_;
    std::unique_ptr<Sha256> hash_;
    std::string digest_;
    bool finished_ = false;
    std::int64_t size_ = 0;
};

// True for the names StagedFile gives its files (".k9-" then 16 hex digits then ".part").
bool is_staging_name(const std::filesystem::path& file_name);

// Removes the staging files a killed pass left beside their targets below game_root. Follows
// no symbolic link and leaves the temporary download directory "_tmp_dl" alone: the partial
// downloads there belong to the download step, which resumes or removes them itself. Never
// throws; what cannot be removed stays.
void sweep_stale_staging(const std::filesystem::path& game_root);

}  // namespace k9
