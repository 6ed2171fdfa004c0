/*
 * Helpers that turn stream and file system failures into PublishError, with the path quoted in the
 * message. Path helpers bring a path to a comparable form, and the readers, copiers and writers
 * take the paths as they are given. Nothing is shared between calls. Content passes in binary
 * mode, so bytes on disk equal bytes in memory on every platform.
 */
#include "files.h"

#include "publish_error.h"
#include "util/errno_text.h"
#include "util/paths.h"
#include "util/utf8_path.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

namespace k9::publish {

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }
std::string in_quotes(const fs::path& p) { return in_quotes(utf8_from_path(p)); }

std::string error_text(int err) { return err == 0 ? "I/O error" : errno_text(err); }

// The folding is textual: "a/b/../c/" becomes "a/c" below the current folder, without asking
// whether b is a link.
fs::path clean(const fs::path& p) {
    return path_from_utf8(strip_trailing_separators(utf8_from_path(fs::absolute(p).lexically_normal())));
}

// weakly_canonical follows links in the leading part that exists and appends the rest, so a path
// not created yet works too. When it fails, the textual form stands in.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? clean(p) : clean(r);
}

bool is_within(const fs::path& inner, const fs::path& outer) { return inner == outer || lies_below(inner, outer); }

// The caller picks the exit code, since the same failed read can mean a missing input or an
// unreadable one. An empty file gives an empty string.
std::string read_whole(const fs::path& file, int error_code) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PublishError(error_code, "cannot read " + in_quotes(file) + ": " + error_text(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PublishError(error_code, "cannot read " + in_quotes(file) + ": " + error_text(errno));
    return text;
}

void copy_file_checked(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + error_text(errno));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + error_text(errno));
    std::vector<char> buf(BLOCK);
    for (;;) {
        // Cleared before each read so that a failure without its own errno reads as "I/O error"
        // and not as some earlier cause.
        errno = 0;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !out.write(buf.data(), got))
            throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + error_text(errno));
        // A short last read sets both eof and fail, so eof is tested first and the bytes are
        // written before that. A file of 600000 bytes takes reads of 524288 and 75712, then ends
        // here.
        if (in.eof()) break;
        if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + error_text(errno));
    }
    // Closing flushes what is still buffered; a full disk may show only now, and the destructor
    // would swallow it.
    out.close();
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + error_text(errno));
}

// A link shares its content with the source, so writing to either in place changes both. Linking
// fails when `to` exists or lies on another volume; the copy then overwrites.
void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        throw PublishError(EXIT_WRITE_FAILED,
                           "cannot copy " + in_quotes(from) + " to " + in_quotes(to) + ": " + ec.message());
}

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot create " + in_quotes(dir) + ": " + ec.message());
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The comma expression closes the stream only after a successful write, then tests it again to
    // catch a failed flush.
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || (out.close(), !out))
        throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(file) + ": " + error_text(errno));
}

}  // namespace k9::publish
