#include "update/staging.h"

#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "util/errno_text.h"
#include "util/hex.h"
#include "util/utf8_path.h"
#include "update/sha256.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace fs = std::filesystem;

namespace {

// Used both to make names and to recognise them, so a change here leaves files with the former
// shape unswept. A name has 4 + 16 + 5 = 25 characters.
constexpr std::string_view PREFIX = ".k9-";
constexpr std::string_view SUFFIX = ".part";
constexpr std::size_t RANDOM_DIGITS = 16;

// Bytes gathered before one write to the file.
constexpr std::size_t WRITE_BUFFER = 256 * 1024;

// The cause of a failed step on `file`, without the "cannot <verb> <file>: " put first.
std::string cause_of(const platform::Result& r, const fs::path& file, const char* verb = "write") {
    const std::string prefix = "cannot " + std::string(verb) + " " + utf8_from_path(file) + ": ";
    return r.message.rfind(prefix, 0) == 0 ? r.message.substr(prefix.size()) : r.message;
}

// A fresh staging name beside the target; the file is made exclusively, so a name taken
// meanwhile fails there and another is drawn.
fs::path fresh_name_beside(const fs::path& target) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static_assert(RANDOM_DIGITS == 2 * sizeof(std::uint64_t));
    const std::uint64_t v = rng();
    return target.parent_path() / path_from_utf8(std::string(PREFIX) + to_hex(&v, sizeof v) + std::string(SUFFIX));
}

// An empty folder in the target's place (a folder member an archive once made there) gives
// way to the file; a folder with anything in it stays, and the rename fails on it. True when
// one went.
bool cleared_empty_folder(const fs::path& target) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(target, ec)) && fs::is_empty(target, ec) && !ec && fs::remove(target, ec);
}

void sweep_below(const fs::path& game_root, std::optional<fs::file_time_type> written_before) {
    std::error_code ec;
    // Symbolic links to folders are listed but not entered (no follow_directory_symlink).
    fs::recursive_directory_iterator it(game_root, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        std::error_code entry_ec;
        const fs::file_status st = it->symlink_status(entry_ec);
        if (!entry_ec) {
            if (fs::is_directory(st) && (platform::is_link(it->path()) ||
                                         (it.depth() == 0 && it->path().filename() == path_from_utf8("_tmp_dl")))) {
                // Not entered: a junction (which the library takes for a folder) may lead out.
                it.disable_recursion_pending();
            } else if (fs::is_regular_file(st) && is_staging_name(it->path().filename())) {
                const bool old_enough = !written_before || fs::last_write_time(it->path(), entry_ec) < *written_before;
                if (old_enough && !entry_ec) fs::remove(it->path(), entry_ec);
            }
        }
        // A folder that cannot be read (other than for want of permission, which is skipped)
        // ends the walk: what was not reached stays for a later pass.
        it.increment(ec);
    }
}

}  // namespace

StagedFile::StagedFile(const fs::path& target, bool hashed) : target_(target) {
    auto out = std::make_unique<platform::NoFollowFile>();
    // Made here or not at all: a name someone made meanwhile (a link) is passed over.
    platform::Result made;
    for (int attempt = 0; attempt < 32; ++attempt) {
        path_ = fresh_name_beside(target_);
        made = out->open(path_, platform::NoFollowFile::Open::create_new);
        std::error_code ec;
        if (made || fs::symlink_status(path_, ec).type() == fs::file_type::not_found) break;
    }
    if (!made) {
        const std::string cause = cause_of(made, path_, "open");
        path_.clear();
        throw std::runtime_error("cannot create a temporary file beside " + utf8_from_path(target_) + ": " + cause);
    }
    out_ = std::move(out);
    if (hashed) hash_ = std::make_unique<Sha256>();
}

StagedFile StagedFile::download_at(const fs::path& path, std::int64_t keep_bytes, bool hashed) {
    StagedFile file;
    file.open_download(path, keep_bytes, hashed);
    return file;
}

void StagedFile::open_download(const fs::path& path, std::int64_t keep_bytes, bool hashed) {
    if (hashed) hash_ = std::make_unique<Sha256>();
    auto out = std::make_unique<platform::NoFollowFile>();
    if (keep_bytes > 0) {
        // The partial download is continued only as the regular file it is: a link is refused.
        platform::Result r = out->open(path, platform::NoFollowFile::Open::append);
        std::int64_t have = 0;
        if (r) r = out->size(have);
        if (r && have < keep_bytes) r = platform::Result::failure(EINVAL, "it holds fewer bytes than kept");
        if (r && hashed) {
            std::vector<char> block(524288);
            std::int64_t read_total = 0;
            while (r && read_total < keep_bytes) {
                std::size_t got = 0;
                r = out->read(block.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                static_cast<std::int64_t>(block.size()), keep_bytes - read_total)),
                              got);
                if (r && got == 0) r = platform::Result::failure(EIO, "it ended early");
                if (!r) break;
                hash_->update(block.data(), got);
                read_total += static_cast<std::int64_t>(got);
            }
        }
        if (r && have > keep_bytes) r = out->truncate(keep_bytes);
        if (!r) {
            // The partial download stays for the caller to deal with.
            throw std::runtime_error("cannot read " + utf8_from_path(path) + " to resume it: " + r.message);
        }
        size_ = keep_bytes;
    } else {
        // Whatever has the name goes (a link itself, never what it leads to); the file is new.
        if (platform::is_link(path)) {
            (void)platform::remove_link(path);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
        const platform::Result r = out->open(path, platform::NoFollowFile::Open::create_new);
        if (!r) throw std::runtime_error(r.message);
    }
    path_ = path;
    written_back_ = size_;
    out_ = std::move(out);
}

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      out_(std::move(other.out_)),
      buffer_(std::move(other.buffer_)),
      hash_(std::move(other.hash_)),
      digest_(std::move(other.digest_)),
      finished_(other.finished_),
      size_(other.size_),
      written_back_(other.written_back_),
      limit_(other.limit_),
      expected_digest_(std::move(other.expected_digest_)),
      map_(std::move(other.map_)),
      defer_write_back_(other.defer_write_back_) {
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        out_ = std::move(other.out_);
        buffer_ = std::move(other.buffer_);
        hash_ = std::move(other.hash_);
        digest_ = std::move(other.digest_);
        finished_ = other.finished_;
        size_ = other.size_;
        written_back_ = other.written_back_;
        limit_ = other.limit_;
        expected_digest_ = std::move(other.expected_digest_);
        map_ = std::move(other.map_);
        defer_write_back_ = other.defer_write_back_;
        other.path_.clear();
    }
    return *this;
}

void StagedFile::write(const void* data, std::size_t n) {
    if (!active() || finished_ || map_) throw std::logic_error("write to a finished or mapped staging file");
    if (n == 0) return;
    if (limit_ && static_cast<std::int64_t>(n) > *limit_ - size_)
        throw SizeLimitExceeded(utf8_from_path(named()) + ": larger than the " + std::to_string(*limit_) +
                                    " bytes it may have",
                                *limit_);
    if (buffer_.size() + n > WRITE_BUFFER) flush_buffer();
    if (n >= WRITE_BUFFER) {
        const platform::Result r = out_->write(data, n);
        if (!r) throw std::runtime_error("cannot write " + utf8_from_path(named()) + ": " + cause_of(r, path_));
    } else {
        // Room for several blocks at once, kept below the size the allocator maps on its own.
        if (buffer_.capacity() == 0) buffer_.reserve(std::max<std::size_t>(n, 64 * 1024));
        buffer_.insert(buffer_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
    }
    if (hash_) hash_->update(data, n);
    size_ += static_cast<std::int64_t>(n);
    write_back(false);
}

// Without this, a pass that writes a few hundred megabytes leaves them all for the flush
// before the version file (the system's own writeback starts only at a tenth of memory),
// and the player waits for the disk after the network is done. Handing each step of a large
// file to the disk as it is written lets the two overlap. Files smaller than a step are left
// to that flush: a call for each costs the pass more than it saves (measured on 200 files of
// about 1 MiB).
void StagedFile::write_back(bool last) {
    constexpr std::int64_t STEP = 8 << 20;
    if (map_ && defer_write_back_) return;
    const std::int64_t pending = size_ - written_back_;
    if (pending <= 0 || (last ? written_back_ == 0 : pending < STEP)) return;
    if (!last && !map_) {
        try {
            flush_buffer();
        } catch (const std::exception&) {
            return;  // the next write reports it
        }
    }
    // Filled in place: the pages behind are let go first (they are hashed already), else
    // the writeback would write-protect each mapped page and flush the address caches of
    // every core this process ran on, page by page.
    if (map_) map_->release(static_cast<std::uint64_t>(written_back_), static_cast<std::uint64_t>(pending));
    platform::start_writeback(path_, written_back_, pending);
    written_back_ = size_;
}

std::byte* StagedFile::map_for_filling(std::int64_t size) {
    if (!active() || finished_ || map_ || size_ != 0 || size < 0)
        throw std::logic_error("mapping of a staging file that is not fresh");
    if (limit_ && size > *limit_)
        throw SizeLimitExceeded(utf8_from_path(named()) + ": larger than the " + std::to_string(*limit_) +
                                    " bytes it may have",
                                *limit_);
    out_.reset();
    auto map = std::make_unique<platform::MappedFile>();
    const platform::Result r = map->open_write(path_, static_cast<std::uint64_t>(size));
    if (!r) throw std::runtime_error("cannot write " + utf8_from_path(named()) + ": " + r.message);
    map_ = std::move(map);
    return map_->data();
}

// Takes an absolute offset, not a count: after filled_to(100), filled_to(250) hashes the 150 bytes
// from offset 100 on. Bytes below the offset must not change afterwards, as they are already in
// the hash. The same offset again adds nothing.
void StagedFile::filled_to(std::int64_t end) {
    if (!map_ || end < size_ || static_cast<std::uint64_t>(end) > map_->size())
        throw std::logic_error("staging file filled out of order");
    if (hash_) hash_->update(map_->data() + size_, static_cast<std::size_t>(end - size_));
    size_ = end;
    write_back(false);
}

void StagedFile::write_back_filled(std::int64_t from, std::int64_t to) const {
    if (!map_ || to <= from) return;
    map_->release(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from));
    platform::start_writeback(path_, from, to - from);
}

const std::string& StagedFile::hex_digest() {
    if (hash_) {
        digest_ = hash_->hex_final();
        hash_.reset();
    }
    return digest_;
}

void StagedFile::finish() {
    if (finished_) return;
    if (!active()) throw std::logic_error("finish of a committed or discarded staging file");
    finished_ = true;
    if (map_) {
        const auto mapped = static_cast<std::int64_t>(map_->size());
        map_.reset();
        if (size_ != mapped)
            throw std::runtime_error("cannot write " + utf8_from_path(named()) + ": only " + std::to_string(size_) +
                                     " of its " + std::to_string(mapped) + " bytes were made");
        write_back(true);
        return;
    }
    flush_buffer();
    // Many finished files may wait for their commit at once: none keeps a buffer.
    std::vector<char>().swap(buffer_);
    out_.reset();
    write_back(true);
}

void StagedFile::flush_buffer() {
    if (buffer_.empty() || !out_) return;
    const platform::Result r = out_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
    if (!r) throw std::runtime_error("cannot write " + utf8_from_path(named()) + ": " + cause_of(r, path_));
}

void StagedFile::make_executable() {
    // Best effort, as the archive's mode bits are: a file we just created is ours to change.
    if (active()) (void)platform::set_executable(path_);
}

bool StagedFile::commit() {
    try {
        if (target_.empty()) throw std::logic_error("commit of a staging file without a target");
        finish();
        if (!expected_digest_.empty() && hex_digest() != expected_digest_) {
            discard();
            return false;
        }
        // A replaced file keeps its mode: the game program stays executable after a delta.
        (void)platform::keep_mode(target_, path_);
        platform::Result moved = platform::replace_file(path_, target_);
        if (!moved && cleared_empty_folder(target_)) moved = platform::replace_file(path_, target_);
        if (!moved && moved.cross_device) {
            // A download folder on another file system: a copy beside the target, then the rename.
            StagedFile side(target_, false);
            side.copy_from(path_);
            (void)platform::keep_mode(path_, side.path_);
            platform::Result placed = platform::replace_file(side.path_, target_);
            if (!placed && cleared_empty_folder(target_)) placed = platform::replace_file(side.path_, target_);
            if (!placed) throw std::runtime_error(placed.message);
            side.path_.clear();
            discard();
            return true;
        }
        if (!moved) throw std::runtime_error(moved.message);
        path_.clear();
        return true;
    } catch (...) {
        discard();
        throw;
    }
}

void StagedFile::copy_from(const fs::path& file) {
    platform::NoFollowFile in;
    platform::Result r = in.open(file, platform::NoFollowFile::Open::read);
    std::vector<char> block(1 << 20);
    while (r) {
        std::size_t got = 0;
        r = in.read(block.data(), block.size(), got);
        if (!r || got == 0) break;
        r = out_->write(block.data(), got);
    }
    if (!r) throw std::runtime_error("cannot copy " + utf8_from_path(file) + " to " + utf8_from_path(target_) + ": " + r.message);
    finish();
}

void StagedFile::discard() noexcept {
    if (path_.empty()) return;
    map_.reset();
    std::vector<char>().swap(buffer_);
    out_.reset();
    finished_ = true;
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
}

void StagedFile::keep() noexcept {
    if (path_.empty()) return;
    map_.reset();
    // What was received is kept: the buffered bytes too, as far as they can be written.
    try {
        flush_buffer();
    } catch (const std::exception&) {
    }
    std::vector<char>().swap(buffer_);
    out_.reset();
    finished_ = true;
    path_.clear();
}

bool is_staging_name(const fs::path& file_name) {
    const std::string name = utf8_from_path(file_name.filename());
    // The length test comes first and keeps the comparisons and indexes below in range. Only
    // lower-case digits match: .k9-0123456789abcdef.part passes, the same name with ABCDEF does
    // not.
    if (name.size() != PREFIX.size() + RANDOM_DIGITS + SUFFIX.size()) return false;
    if (name.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    if (name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) return false;
    for (std::size_t i = PREFIX.size(); i < PREFIX.size() + RANDOM_DIGITS; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void sweep_stale_staging(const fs::path& game_root, std::optional<fs::file_time_type> written_before) {
    try {
        sweep_below(game_root, written_before);
    } catch (const std::exception&) {
        // Out of memory or an odd file system: what is left stays for a later pass.
    }
}

}  // namespace k9
