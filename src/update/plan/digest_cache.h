#pragma once
// Digests of the game files remembered between starts, trusted only while a file's stamp
// (size, times at full resolution, identity) is the one it had when it was hashed or
// written. Like git's index: a file written within RACY_MARGIN_NS of the cache's own last
// write could change without its times changing, so its record is not trusted.

#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace k9 {

class DigestCache {
public:
    // Raised when the layout changes: an older file is then ignored (a full hash).
    static constexpr std::uint32_t FORMAT_VERSION = 1;
    // Coarser than any file system's time stamps (FAT keeps 2 s) and the clock's tick.
    static constexpr std::int64_t RACY_MARGIN_NS = 2'000'000'000;
    // A cache file larger than this is not read (200,000 records take about 20 MB).
    static constexpr std::int64_t MAX_FILE_BYTES = 512ll * 1024 * 1024;

    enum class LoadState { empty, loaded, missing, damaged, other_root, other_version };

    // An empty cache for `game_root` (Verify: every file hashed, every record renewed).
    explicit DigestCache(const std::filesystem::path& game_root);

    // Reads `cache_file`. Never fails: a missing, damaged or foreign file gives an empty
    // cache whose state() says why.
    static DigestCache load(const std::filesystem::path& cache_file, const std::filesystem::path& game_root);

    // The cache file of a game root in the data folder: one per root, so two game folders
    // keep their own.
    static std::filesystem::path file_for(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& game_root);

    LoadState state() const { return state_; }
    // Why the loaded file was not used, for the log line; empty when it was.
    const std::string& state_text() const { return state_text_; }

    // The digest recorded for `rel` when `stamp` equals the record's and the record lies
    // outside the racy window; nothing otherwise. Safe to call from several threads at once.
    std::optional<std::string> lookup(const std::string& rel, const platform::FileStamp& stamp) const;

    // A record lookup() believes, which keep() marks for the next save without a second
    // search (the everyday start finds every listed file here).
    class Hit {
    public:
        std::string digest;  // lower-case hex

    private:
        friend class DigestCache;
        const void* record_ = nullptr;
    };
    std::optional<Hit> find(const std::string& rel, const platform::FileStamp& stamp) const;
    // As record() with the hit's own stamp and digest. Not safe beside other calls.
    void keep(const Hit& hit);

    // Keeps (or renews) the record of `rel` for the next save: the file with `stamp` has the
    // SHA-256 `hex_digest`. A digest that is not 64 hex characters is not recorded.
    void record(const std::string& rel, const platform::FileStamp& stamp, const std::string& hex_digest);

    std::size_t size() const { return records_.size(); }
    // True when saving would write something other than what was loaded: a record was added
    // or renewed, or a loaded record was not kept by this pass.
    bool changed() const;

    // Writes the records kept by this pass to `cache_file` through a temporary file renamed
    // over it. Throws std::runtime_error naming the file and the cause.
    void save(const std::filesystem::path& cache_file) const;

private:
    struct Record {
        platform::FileStamp stamp;
        std::array<unsigned char, 32> digest{};
        bool kept = false;  // recorded by this pass, so saved
    };

    bool racy(const platform::FileStamp& stamp) const;

    std::string root_;  // the resolved game root as UTF-8, bound into the file
    LoadState state_ = LoadState::empty;
    std::string state_text_;
    std::int64_t written_ns_ = 0;  // the cache file's last write when it was read
    std::unordered_map<std::string, Record> records_;
    std::size_t loaded_ = 0;
    std::size_t kept_ = 0;
    bool renewed_ = false;
};

}  // namespace k9
