/*
 * Keeps SHA-256 digests of the files below one game folder between runs, so that a file whose
 * stamp has not changed need not be hashed again. Loading checks the stored bytes and either fills
 * the map or yields an empty cache whose state says why. A lookup then answers only when the stamp
 * matches exactly and is old enough to be believed. Saving writes just the records marked as kept
 * since loading, so an entry that was only looked up is dropped from the next file. Loading and
 * saving must agree on the order and width of each field.
 */
#include "update/digest_cache.h"

#include "update/sha256.h"
#include "util/file_read.h"
#include "util/hex.h"
#include "util/utf8_path.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace k9 {

namespace {

namespace fs = std::filesystem;

constexpr char MAGIC[8] = {'K', '9', 'D', 'I', 'G', 'E', 'S', 'T'};
constexpr std::size_t DIGEST_BYTES = 32;

// The text both names the cache file and is compared with the root stored in it, so one folder
// must give one spelling. Trailing separators go for that reason, while the size check leaves a
// lone "/" standing. When the path cannot be resolved, its lexical form is used.
std::string root_text(const fs::path& game_root) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(game_root, ec), ec);
    if (ec) resolved = game_root.lexically_normal();
    std::string text = utf8_from_path(resolved);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads the little-endian layout; every read fails softly once the bytes run out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    // On a short read neither the output nor the position changes. The view points into the
    // caller's buffer, which must outlive it.
    bool bytes(std::size_t n, std::string_view& out) {
        if (rest_.size() < n) return false;
        out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::string_view b;
        if (!bytes(4, b)) return false;
        v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::string_view b;
        if (!bytes(8, b)) return false;
        v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        return true;
    }
    bool i64(std::int64_t& v) {
        std::uint64_t u = 0;
        if (!u64(u)) return false;
        // Undoes the cast to unsigned in save, so times before the epoch come back negative.
        v = static_cast<std::int64_t>(u);
        return true;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Needs at least 64 lower-case hex digits: there is no length check here, and any other character
// counts as -1. "a7" becomes 10 * 16 + 7 = 167.
std::array<unsigned char, 32> raw_digest(const std::string& hex) {
    std::array<unsigned char, 32> out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

// Guards raw_digest: upper-case digits are refused too, not converted.
bool is_lower_hex_digest(const std::string& hex) {
    if (hex.size() != 2 * DIGEST_BYTES) return false;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// SHA-256 of `bytes`, raw.
std::string checksum(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    const std::string hex = sha.hex_final();
    const auto raw = raw_digest(hex);
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

}  // namespace

DigestCache::DigestCache(const fs::path& game_root) : root_(root_text(game_root)) {}

// Gives each game folder its own cache name. Should two folders hash alike, load still tells them
// apart by the root text stored inside.
fs::path DigestCache::file_for(const fs::path& data_dir, const fs::path& game_root) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a: a stable name, not a secret
    for (unsigned char ch : root_text(game_root)) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    unsigned char bytes[8];
    // Highest byte first, so the name reads as the hash written in hex.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    return data_dir / ("digests-" + to_hex(bytes, sizeof bytes) + ".bin");
}

// Failures in the file's content do not throw: the caller gets an empty cache with the state and
// its reason, and changed() then asks for a save.
DigestCache DigestCache::load(const fs::path& cache_file, const fs::path& game_root) {
    DigestCache cache(game_root);
    const std::string where = utf8_from_path(cache_file);
    // Moves the local cache out, so its result must be returned at once and `cache` not used
    // afterwards.
    auto give_up = [&](LoadState state, const std::string& why) {
        cache.state_ = state;
        cache.state_text_ = where + ": " + why;
        cache.records_.clear();
        return std::move(cache);
    };

    // Taken before the bytes are read. If the file is replaced in between, the older time only
    // makes more records count as racy.
    const std::optional<platform::FileStamp> stamp = platform::file_stamp(cache_file);
    if (!stamp) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link is reported as damaged
        // and not as missing.
        if (!fs::exists(fs::symlink_status(cache_file, ec))) return give_up(LoadState::missing, "not there yet");
        return give_up(LoadState::damaged, "cannot be read");
    }
    if (stamp->size > MAX_FILE_BYTES)
        return give_up(LoadState::damaged, "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
    const FileRead read = read_small_file(cache_file, MAX_FILE_BYTES);
    if (read.state != FileRead::State::read) return give_up(LoadState::damaged, "cannot be read: " + read.why);
    const std::string& bytes = read.bytes;

    Reader r(bytes);
    std::string_view magic;
    std::uint32_t version = 0;
    if (!r.bytes(sizeof MAGIC, magic) || std::memcmp(magic.data(), MAGIC, sizeof MAGIC) != 0)
        return give_up(LoadState::damaged, "not a digest cache");
    if (!r.u32(version)) return give_up(LoadState::damaged, "cut short");
    // Checked before the checksum, so that a file in another format is reported as such and not as
    // damaged.
    if (version != FORMAT_VERSION)
        return give_up(LoadState::other_version, "format " + std::to_string(version) + ", not " +
                                                     std::to_string(FORMAT_VERSION));
    // At least 8 + 4 + 32 = 44 bytes. Without this the subtraction below could wrap around, and
    // the second reading of magic and version could fail.
    if (bytes.size() < sizeof MAGIC + 4 + DIGEST_BYTES) return give_up(LoadState::damaged, "cut short");
    const std::string_view body(bytes.data(), bytes.size() - DIGEST_BYTES);
    if (checksum(body) != std::string_view(bytes).substr(body.size()))
        return give_up(LoadState::damaged, "its checksum does not match");

    // A second reader over the body alone, so that no record can run on into the trailing
    // checksum.
    Reader b(body);
    b.bytes(sizeof MAGIC, magic);
    b.u32(version);
    std::uint32_t root_size = 0;
    std::string_view root;
    std::uint64_t count = 0;
    if (!b.u32(root_size) || !b.bytes(root_size, root) || !b.u64(count)) return give_up(LoadState::damaged, "cut short");
    if (root != cache.root_)
        return give_up(LoadState::other_root, "made for the game folder " + std::string(root));
    // Each record takes at least 76 bytes: a count past that is damage, not a reason to reserve.
    if (count > body.size() / 76) return give_up(LoadState::damaged, "its record count is wrong");
    // The 76 bytes are 4 for the path's length, 5 * 8 for the stamp and 32 for the digest, with an
    // empty path.
    cache.records_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t path_size = 0;
        std::string_view path;
        std::string_view digest;
        Record rec;
        if (!b.u32(path_size) || !b.bytes(path_size, path) || !b.i64(rec.stamp.size) || !b.i64(rec.stamp.mtime_ns) ||
            !b.i64(rec.stamp.ctime_ns) || !b.u64(rec.stamp.file_id) || !b.u64(rec.stamp.volume) ||
            !b.bytes(DIGEST_BYTES, digest))
            return give_up(LoadState::damaged, "cut short");
        std::memcpy(rec.digest.data(), digest.data(), DIGEST_BYTES);
        // The path is copied because the view ends with the file's bytes. If a path occurs twice,
        // the later record wins.
        cache.records_.insert_or_assign(std::string(path), rec);
    }
    if (!b.done()) return give_up(LoadState::damaged, "bytes after the last record");
    cache.state_ = LoadState::loaded;
    cache.written_ns_ = stamp->mtime_ns;
    // Counts the entries in the map, not the stored count, since changed() compares it with the
    // kept entries.
    cache.loaded_ = cache.records_.size();
    return cache;
}

// Written so close to the cache that a later write could have kept its times.
bool DigestCache::racy(const platform::FileStamp& stamp) const {
    // Either time is enough. With a cache written at 1000 and a margin of 100, a time of 900 is
    // racy and 899 is not.
    return stamp.mtime_ns >= written_ns_ - RACY_MARGIN_NS || stamp.ctime_ns >= written_ns_ - RACY_MARGIN_NS;
}

// The hit points at the record inside this cache and does not mark it: pass it to keep(), or
// save() leaves the record out.
std::optional<DigestCache::Hit> DigestCache::find(const std::string& rel, const platform::FileStamp& stamp) const {
    const auto it = records_.find(rel);
    if (it == records_.end()) return std::nullopt;
    const Record& rec = it->second;
    if (!(rec.stamp == stamp)) return std::nullopt;
    if (racy(rec.stamp)) return std::nullopt;
    Hit hit;
    hit.digest = to_hex(rec.digest.data(), rec.digest.size());
    hit.record_ = &rec;
    return hit;
}

std::optional<std::string> DigestCache::lookup(const std::string& rel, const platform::FileStamp& stamp) const {
    std::optional<Hit> hit = find(rel, stamp);
    if (!hit) return std::nullopt;
    return std::move(hit->digest);
}

void DigestCache::keep(const Hit& hit) {
    // The map's nodes stay where they are while others are added, so the hit still names its record.
    Record& rec = const_cast<Record&>(*static_cast<const Record*>(hit.record_));
    // Counted once however often it is kept, because save() writes kept_ as the number of records
    // that follow.
    if (!rec.kept) ++kept_;
    rec.kept = true;
}

void DigestCache::record(const std::string& rel, const platform::FileStamp& stamp, const std::string& hex_digest) {
    // A malformed digest is ignored without a word, and a record already held for the path stays
    // as it was.
    if (!is_lower_hex_digest(hex_digest)) return;
    const auto digest = raw_digest(hex_digest);
    auto [it, inserted] = records_.try_emplace(rel);
    Record& rec = it->second;
    // A racy record found right again is renewed too: unless the cache is written anew, its
    // times stay within the window of the cache's last write, and every later start would
    // hash the file again (every file a pass placed just before saving the cache).
    if (inserted || !(rec.stamp == stamp) || rec.digest != digest || racy(rec.stamp)) renewed_ = true;
    rec.stamp = stamp;
    rec.digest = digest;
    if (!rec.kept) ++kept_;
    rec.kept = true;
}

// The count alone would miss a swap: with 10 loaded, one gone and one new, 10 are kept, but the
// new one has set renewed_. With 9 of 10 kept, the counts differ.
bool DigestCache::changed() const { return renewed_ || kept_ != loaded_ || state_ != LoadState::loaded; }

void DigestCache::save(const fs::path& cache_file) const {
    std::string out;
    // Only an estimate: 64 covers the fixed fields and the checksum (24 + 32), and 120 leaves 44
    // bytes per path. Longer paths merely make the string grow.
    out.reserve(64 + root_.size() + kept_ * 120);
    out.append(MAGIC, sizeof MAGIC);
    put_u32(out, FORMAT_VERSION);
    put_u32(out, static_cast<std::uint32_t>(root_.size()));
    out += root_;
    put_u64(out, kept_);
    for (const auto& [path, rec] : records_) {
        if (!rec.kept) continue;
        put_u32(out, static_cast<std::uint32_t>(path.size()));
        out += path;
        put_u64(out, static_cast<std::uint64_t>(rec.stamp.size));
        put_u64(out, static_cast<std::uint64_t>(rec.stamp.mtime_ns));
        put_u64(out, static_cast<std::uint64_t>(rec.stamp.ctime_ns));
        put_u64(out, rec.stamp.file_id);
        put_u64(out, rec.stamp.volume);
        out.append(reinterpret_cast<const char*>(rec.digest.data()), rec.digest.size());
    }
    // Computed over everything before it, header included, and appended last, where load expects
    // it.
    out += checksum(out);

    const std::string where = utf8_from_path(cache_file);
    // Written beside the old cache and renamed over it, so a failed write leaves the old one in
    // place.
    fs::path temp = cache_file;
    temp += ".new";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("cannot write the digest cache " + utf8_from_path(temp));
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        // Closed before the check because buffered bytes may fail only when flushed, and before
        // the rename because Windows may refuse to move an open file.
        file.close();
        if (!file) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw std::runtime_error("cannot write the digest cache " + utf8_from_path(temp));
        }
    }
    std::error_code ec;
    fs::rename(temp, cache_file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot replace the digest cache " + where + ": " + ec.message());
    }
}

}  // namespace k9
