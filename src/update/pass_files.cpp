#include "update/pass_files.h"

#include "util/hex.h"
#include "util/utf8_path.h"

#include <cstdint>
#include <iostream>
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

// A download folder that is a link (a junction on Windows) is never entered: the link itself
// goes, and what it leads to stays untouched. True when it was one.
bool removed_if_link(const fs::path& dir) {
    if (!platform::is_link(dir)) return false;
    const platform::Result r = platform::remove_link(dir);
    std::cout << "[warn] " << utf8_from_path(dir) << " is a link; "
              << (r ? "the link was removed, what it leads to is left alone" : r.message) << std::endl;
    return true;
}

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
        removed_if_link(dir_);
        fs::create_directories(dir_);  // a failure here ends the pass
        if (platform::is_link(dir_)) continue;  // put back at once: looked at again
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

std::string read_note(const fs::path& file, std::size_t max_bytes) {
    platform::NoFollowFile in;
    std::int64_t size = 0;
    if (!in.open(file, platform::NoFollowFile::Open::read) || !in.size(size) || size < 0 ||
        static_cast<std::uint64_t>(size) > max_bytes)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t got = 0;
        if (!in.read(text.data() + at, text.size() - at, got)) return {};
        if (got == 0) break;
        at += got;
    }
    text.resize(at);
    return text;
}

bool write_note(const fs::path& file, const std::string& text) {
    std::error_code ec;
    if (platform::is_link(file))
        (void)platform::remove_link(file);
    else
        fs::remove(file, ec);
    platform::NoFollowFile out;
    if (!out.open(file, platform::NoFollowFile::Open::create_new)) return false;
    if (out.write(text.data(), text.size())) return true;
    out.close();
    fs::remove(file, ec);
    return false;
}

void clear_ended_passes(const fs::path& dir, const std::function<bool(const fs::path&)>& keep) {
    try {
        if (removed_if_link(dir)) return;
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
            // Never through a link: a link in the folder goes itself, and a folder no pass
            // made goes without entering any link (a junction) inside it.
            (void)platform::remove_tree(p);
        }
        // Only when empty: another pass may have begun meanwhile.
        if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
    } catch (const std::exception&) {
        // Out of memory or an odd file system: what is left stays for a later pass.
    }
}

}  // namespace k9
