#include "update/staging.h"

#include "util/utf8_path.h"
#include "update/sha256.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = ".k9-";
constexpr std::string_view SUFFIX = ".part";
constexpr std::size_t RANDOM_DIGITS = 16;

std::string errno_text(int err) {
    return err != 0 ? std::generic_category().message(err) : std::string("I/O error");
}

fs::path fresh_name_beside(const fs::path& target) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::uint64_t v = rng();
        std::string name(PREFIX);
        for (std::size_t i = 0; i < RANDOM_DIGITS; ++i, v >>= 4) name += HEX[v & 0xF];
        name += SUFFIX;
        fs::path p = folder / path_from_utf8(name);
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return p;
    }
    throw std::runtime_error("cannot choose a temporary file name in " + utf8_from_path(folder));
}

void sweep_below(const fs::path& game_root) {
    std::error_code ec;
    // Symbolic links to folders are listed but not entered (no follow_directory_symlink).
    fs::recursive_directory_iterator it(game_root, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        std::error_code entry_ec;
        const fs::file_status st = it->symlink_status(entry_ec);
        if (!entry_ec) {
            if (it.depth() == 0 && fs::is_directory(st) && it->path().filename() == path_from_utf8("_tmp_dl")) {
                it.disable_recursion_pending();
            } else if (fs::is_regular_file(st) && is_staging_name(it->path().filename())) {
                fs::remove(it->path(), entry_ec);
            }
        }
        // A folder that cannot be read (other than for want of permission, which is skipped)
        // ends the walk: what was not reached stays for a later pass.
        it.increment(ec);
    }
}

}  // namespace

StagedFile::StagedFile(const fs::path& target, bool hashed) : target_(target) {
    path_ = fresh_name_beside(target_);
    errno = 0;
    out_.open(path_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        const int err = errno;
        path_.clear();
        throw std::runtime_error("cannot create a temporary file beside " + utf8_from_path(target_) + ": " +
                                 errno_text(err));
    }
    if (hashed) hash_ = std::make_unique<Sha256>();
}

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      out_(std::move(other.out_)),
      hash_(std::move(other.hash_)),
      digest_(std::move(other.digest_)),
      finished_(other.finished_),
      size_(other.size_) {
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        out_ = std::move(other.out_);
        hash_ = std::move(other.hash_);
        digest_ = std::move(other.digest_);
        finished_ = other.finished_;
        size_ = other.size_;
        other.path_.clear();
    }
    return *this;
}

void StagedFile::write(const void* data, std::size_t n) {
    if (!active() || finished_) throw std::logic_error("write to a finished staging file");
    if (n == 0) return;
    errno = 0;
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!out_) throw std::runtime_error("cannot write " + utf8_from_path(target_) + ": " + errno_text(errno));
    if (hash_) hash_->update(data, n);
    size_ += static_cast<std::int64_t>(n);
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
    errno = 0;
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + utf8_from_path(target_) + ": " + errno_text(errno));
}

void StagedFile::make_executable() {
    if (!active()) return;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
}

void StagedFile::commit() {
    try {
        finish();
        std::error_code ec;
        fs::rename(path_, target_, ec);
        if (ec) throw std::runtime_error("cannot replace " + utf8_from_path(target_) + ": " + ec.message());
        path_.clear();
    } catch (...) {
        discard();
        throw;
    }
}

void StagedFile::discard() noexcept {
    if (path_.empty()) return;
    if (out_.is_open()) out_.close();
    finished_ = true;
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
}

bool is_staging_name(const fs::path& file_name) {
    const std::string name = utf8_from_path(file_name.filename());
    if (name.size() != PREFIX.size() + RANDOM_DIGITS + SUFFIX.size()) return false;
    if (name.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    if (name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) return false;
    for (std::size_t i = PREFIX.size(); i < PREFIX.size() + RANDOM_DIGITS; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void sweep_stale_staging(const fs::path& game_root) {
    try {
        sweep_below(game_root);
    } catch (const std::exception&) {
        // Out of memory or an odd file system: what is left stays for a later pass.
    }
}

}  // namespace k9
