/*
 * Reads a whole regular file into memory up to a size cap, reporting failures through the result's
 * state and reason text instead of throwing standard exceptions.
 */
#include "util/file_read.h"

#include "util/errno_text.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace k9 {

namespace fs = std::filesystem;

FileRead read_small_file(const fs::path& file, std::uintmax_t max_bytes) {
    FileRead r;
    // Drops bytes already read, so a failed result never carries partial content.
    const auto unreadable = [&r](std::string why) {
        r.state = FileRead::State::unreadable;
        r.bytes.clear();
        r.why = std::move(why);
        return r;
    };
    try {
        std::error_code ec;
        const fs::file_status st = fs::status(file, ec);
        // Tested before ec, because fs::status may set ec for a missing file too; absence returns
        // r untouched, with no reason.
        if (st.type() == fs::file_type::not_found) return r;
        if (ec) return unreadable(ec.message());
        if (fs::is_directory(st)) return unreadable("it is a folder");
        if (!fs::is_regular_file(st)) return unreadable("it is not a regular file");
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) return unreadable(ec.message());
        if (size > max_bytes) return unreadable("larger than " + std::to_string(max_bytes) + " bytes");
        // Cleared so that a stale errno is not reported as the cause; if it stays 0, EIO stands
        // in.
        errno = 0;
        std::ifstream in(file, std::ios::binary);
        if (!in) return unreadable(errno_text(errno != 0 ? errno : EIO));
        // istream::read turns a failing read of its buffer into badbit; it throws only when
        // asked to, and this stream is not.
        r.bytes.resize(static_cast<std::size_t>(size));
        in.read(r.bytes.data(), static_cast<std::streamsize>(size));
        if (in.bad()) return unreadable(errno_text(errno != 0 ? errno : EIO));
        // A file that shrank since file_size gives a short read without badbit: 100 bytes
        // expected, 60 read, 60 kept.
        r.bytes.resize(static_cast<std::size_t>(in.gcount()));
        r.state = FileRead::State::read;
        return r;
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }
}

}  // namespace k9
