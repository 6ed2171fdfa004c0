#include "update/pass_files.h"

#include "util/hex.h"
#include "util/utf8_path.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace {

constexpr std::size_t ID_DIGITS = 16;
constexpr const char* LOCK_SUFFIX = ".pass";

std::string fresh_id() {
    std::random_device rd;
    const std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return to_hex(&v, sizeof v);
}

bool is_id(const std::string& text) {
    if (text.size() != ID_DIGITS) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

fs::path lock_file(const fs::path& dir, const std::string& id) { return dir / path_from_utf8(id + LOCK_SUFFIX); }

}  // namespace

std::optional<std::string> pass_id_of(const std::string& entry_name) {
    if (entry_name.size() <= ID_DIGITS) return std::nullopt;
    const std::string id = entry_name.substr(0, ID_DIGITS);
    if (!is_id(id)) return std::nullopt;
    const std::string rest = entry_name.substr(ID_DIGITS);
    if (rest == LOCK_SUFFIX || (rest.size() > 1 && rest[0] == '-')) return id;
    return std::nullopt;
}

bool LivePasses::alive(const std::string& id) {
    if (auto it = known_.find(id); it != known_.end()) return it->second;
    platform::FileLock probe(lock_file(dir_, id), platform::FileLock::Open::existing);
    bool live = true;
    if (probe.state() == platform::FileLock::State::held) {
        live = false;
    } else if (probe.state() == platform::FileLock::State::unavailable) {
        // No lock file: its pass has ended and was tidied after (or never got as far).
        std::error_code ec;
        live = fs::exists(fs::symlink_status(lock_file(dir_, id), ec));
    }
    known_[id] = live;
    return live;
}

bool LivePasses::any_alive(const std::string& own_id) {
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
        const auto id = pass_id_of(name);
        if (id && *id != own_id && name == *id + LOCK_SUFFIX && alive(*id)) return true;
    }
    return false;
}

PassFiles::PassFiles(fs::path dir) : dir_(std::move(dir)), id_(fresh_id()), prefix_(id_ + "-") {}

PassFiles::~PassFiles() { close(); }

void PassFiles::open() {
    if (lock_.state() == platform::FileLock::State::held) return;
    // Another pass that ends may remove the empty directory between our making it and our
    // lock file; and a pass tidying may remove a lock file in the moment before it is
    // locked. Both show, and are simply tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::create_directories(dir_);  // a failure here ends the pass
        platform::FileLock lock(lock_file(dir_, id_), platform::FileLock::Open::create);
        if (lock.state() == platform::FileLock::State::held && lock.still_at_path()) {
            lock_ = std::move(lock);
            break;
        }
        if (lock.state() == platform::FileLock::State::unavailable && !lock.missing())
            throw std::runtime_error("cannot lock " + utf8_from_path(lock_file(dir_, id_)) + ": " + lock.error_text());
    }
    if (lock_.state() != platform::FileLock::State::held)
        throw std::runtime_error("cannot lock " + utf8_from_path(lock_file(dir_, id_)));

    // Partial downloads that ended passes left, to be taken over by name later.
    LivePasses passes(dir_);
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
        const auto id = pass_id_of(name);
        if (!id || *id == id_ || name.size() <= prefix_.size() + 1 || passes.alive(*id)) continue;
        ended_notes_[name.substr(prefix_.size())].push_back(name);
    }
}

void PassFiles::close() noexcept { lock_.remove_and_release(); }

bool PassFiles::take_over(const std::string& own_name, const std::string& note_suffix) {
    if (own_name.rfind(prefix_, 0) != 0) return false;
    const std::string shared = own_name.substr(prefix_.size());
    const auto found = ended_notes_.find(shared + note_suffix);
    if (found == ended_notes_.end()) return false;
    const std::vector<std::string> candidates = std::move(found->second);
    ended_notes_.erase(found);
    for (const std::string& note : candidates) {
        // The rename is the claim: of several passes after the same note, one finds it.
        std::error_code ec;
        fs::rename(dir_ / path_from_utf8(note), dir_ / path_from_utf8(own_name + note_suffix), ec);
        if (ec) continue;
        const std::string body = note.substr(0, note.size() - note_suffix.size());
        fs::rename(dir_ / path_from_utf8(body), dir_ / path_from_utf8(own_name), ec);  // gone: starts afresh
        return true;
    }
    return false;
}

void clear_ended_passes(const fs::path& dir, const std::function<bool(const fs::path&)>& keep) {
    try {
        LivePasses passes(dir);
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& p : entries) {
            const std::string name = utf8_from_path(p.filename());
            const auto id = pass_id_of(name);
            if (id && passes.alive(*id)) continue;
            std::error_code e;
            if (id && name == *id + LOCK_SUFFIX) {
                // Removed under its lock, so a pass that is just making it notices.
                platform::FileLock lock(p, platform::FileLock::Open::existing);
                if (lock.state() == platform::FileLock::State::held) lock.remove_and_release();
                continue;
            }
            if (keep && keep(p)) continue;
            fs::remove_all(p, e);
        }
        // Only when empty: another pass may have begun meanwhile.
        if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
    } catch (const std::exception&) {
        // Out of memory or an odd file system: what is left stays for a later pass.
    }
}

}  // namespace k9
