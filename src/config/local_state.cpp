/*
 * Settles where the patcher keeps its data and stores the client version there as a small byte
 * record. settle_local_state() fixes the game root first, then picks the data folder by writing to
 * the candidates in turn, and derives the version file's path from that folder. Saving encodes the
 * text and overwrites the file; loading reads it back and accepts it only if both stored lengths
 * and the end bytes agree. A malformed record comes back as an empty optional, while a failed
 * write throws.
 */
#include "config/local_state.h"

#include "platform/platform.h"
#include "util/errno_text.h"
#include "util/file_read.h"
#include "util/utf8_path.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace k9 {

namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    // Starts at the highest byte, so the lowest ends up in the low bits. Without the unsigned
    // cast, a byte such as 0x8C could be sign-extended and set all the bits above it.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// The last path component, "/" and "\" both separating.
std::string base_name(const std::string& path) {
    const auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

bool write_probe(const fs::path& folder, bool vanished_ok) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) return false;
    const fs::path probe = folder / ".w";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "ok";
        // Closing flushes the buffer, so a full disk shows up in the check below and not unseen in
        // the destructor.
        out.close();
        if (!out) return false;
    }
    // remove() gives false without an error when the file is already gone, for instance because
    // another process probing the same folder deleted it.
    const bool removed = fs::remove(probe, ec);
    return !ec && (removed || vanished_ok);
}

fs::path _first_writable_dir(const std::vector<std::optional<std::string>>& candidates,
                             const std::string& app_name) {
    for (const auto& candidate : candidates) {
        // An empty root would turn the folder into a relative path below the working directory.
        if (!candidate || candidate->empty()) continue;
        const fs::path folder = path_from_utf8(*candidate) / path_from_utf8(app_name);
        if (write_probe(folder, true)) return folder;
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const fs::path folder = tmp / path_from_utf8(app_name);
    // An error here is ignored: the folder is returned anyway, and save_version() throws later if
    // it cannot open its file there.
    fs::create_directories(folder, ec);
    return folder;
}

std::vector<std::optional<std::string>> data_dir_candidates() {
    std::vector<std::optional<std::string>> c{platform::env("LOCALAPPDATA"), platform::env("APPDATA"),
                                              platform::env("PROGRAMDATA")};
    // So the stored version survives a reboot on Linux, before the temporary folder.
    if (auto home = platform::user_data_home()) c.push_back(utf8_from_path(*home));
    return c;
}

LocalState settle_local_state(Settings& settings) {
    LocalState s;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const fs::path pack = path_from_utf8(settings.pack_path.value_or("."));
    // An absolute pack path replaces cwd in this join; a relative one is resolved against it.
    s.game_root = fs::weakly_canonical(cwd / pack, ec);
    if (ec) s.game_root = (cwd / pack).lexically_normal();
    // "game/." resolves to "game/"; the root is kept without a trailing separator.
    if (s.game_root.has_relative_path() && s.game_root.filename().empty()) s.game_root = s.game_root.parent_path();
    s.app_name = settings.APP_NAME.value_or("Kelmora9");
    s.data_dir = _first_writable_dir(data_dir_candidates(), s.app_name);
    // Only the last component counts, so settling again from the full path written back below
    // still yields a plain file name.
    s.version_file = s.data_dir / path_from_utf8(base_name(settings.version_file_name.value_or("version.pkl")));
    settings.version_file_name = utf8_from_path(s.version_file);
    s.game_mutex_name = settings.game_mutex_name.value_or("Kelmora9GameMutex");
    return s;
}

std::string encode_version(const std::string& value) {
    const std::uint64_t n = value.size();
    const bool is_short = n < 256;
    std::string out;
    out += "\x80\x04\x95";
    // The stored length covers what follows it: marker, text length (1 or 4 bytes), text and two
    // end bytes. "3.0" gives 3 + 4 = 7, in a file of 11 + 7 = 18 bytes.
    put_le(out, is_short ? n + 4 : n + 7, 8);
    if (is_short) {
        out.push_back('\x8C');
        put_le(out, n, 1);
    } else {
        out.push_back('\x58');
        put_le(out, n, 4);
    }
    out += value;
    out += "\x94\x2E";
    return out;
}

std::optional<std::string> decode_version(const std::string& b) {
    // 15 bytes is the record of an empty text, 11 + 4, so the reads up to b[12] below stay in
    // range. The longer form needs 18, 11 + 7.
    if (b.size() < 15 || b.compare(0, 3, "\x80\x04\x95") != 0) return std::nullopt;
    if (get_le(b, 3, 8) != b.size() - 11) return std::nullopt;
    std::size_t start = 0;
    std::uint64_t n = 0;
    if (static_cast<unsigned char>(b[11]) == 0x8C) {
        n = static_cast<unsigned char>(b[12]);
        start = 13;
    } else if (static_cast<unsigned char>(b[11]) == 0x58 && b.size() >= 18) {
        n = get_le(b, 12, 4);
        start = 16;
    } else {
        return std::nullopt;
    }
    // Must come before the end bytes are indexed: it proves that start + n + 1 is the last byte,
    // whatever length the file claims.
    if (start + n + 2 != b.size()) return std::nullopt;
    if (b[start + n] != '\x94' || b[start + n + 1] != '\x2E') return std::nullopt;
    return b.substr(start, n);
}

void save_version(const fs::path& version_file, const std::string& value) {
    std::ofstream out(version_file, std::ios::binary | std::ios::trunc);
    if (!out) {
        // Taken at once, because building the message may overwrite errno.
        const int err = errno;
        throw std::runtime_error("cannot open " + utf8_from_path(version_file) + " for writing: " + errno_text(err));
    }
    const std::string bytes = encode_version(value);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        const int err = errno;
        throw std::runtime_error("cannot write " + utf8_from_path(version_file) + ": " + errno_text(err));
    }
}

namespace {
std::optional<std::string> read_version_bytes(const fs::path& version_file, bool& exists) {
    // A version file that cannot be read (a folder of that name) is there but malformed.
    const FileRead read = read_small_file(version_file, 1 << 20);
    exists = read.state != FileRead::State::missing;
    if (read.state != FileRead::State::read) return std::nullopt;
    return decode_version(read.bytes);
}
}  // namespace

std::optional<std::string> load_version(const fs::path& version_file, std::optional<std::string> fallback) {
    bool exists = false;
    auto v = read_version_bytes(version_file, exists);
    // A stored empty text is still a value and is returned as such, not replaced by the fallback.
    return v ? v : fallback;
}

VersionFileState version_file_state(const fs::path& version_file) {
    bool exists = false;
    auto v = read_version_bytes(version_file, exists);
    // Tested first, since v is empty for a missing file and for a malformed one alike.
    if (!exists) return VersionFileState::missing;
    return v ? VersionFileState::valid : VersionFileState::malformed;
}

}  // namespace k9
