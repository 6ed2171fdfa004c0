/*
 * Turns a served folder into a copy of a release, file by file, so that each name there changes in
 * a single step. sync_release checks both folders, reads the release's object list and hands each
 * object to one Writer: immutable ones to add, the rest to replace. Both go through stage, which
 * copies into a temporary file in the destination's own folder, and then give that file its final
 * name. One Throttle and one SyncSummary run through the whole sync. Failed checks, copies and
 * renames throw PublishError, so the steps after them do not run and the old list stays served
 * until its own rename.
 */
#include "sync.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "release_objects.h"
#include "util/utf8_path.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace k9::publish {

namespace {

using Clock = std::chrono::steady_clock;

// Copies at most `rate` bytes a second (0: as fast as the disks go).
class Throttle {
public:
    explicit Throttle(std::uintmax_t rate) : rate_(rate), start_(Clock::now()) {}
    // Call after each block is written. The pace is an average since construction, not per block:
    // at a rate of 1000000 with 3000000 bytes done, the copy is due 3 s after the start, so a
    // caller arriving at 2 s sleeps for 1 s. Time spent elsewhere, such as comparing files, counts
    // as time elapsed and lets later blocks catch up.
    void spent(std::uintmax_t bytes) {
        if (rate_ == 0) return;
        done_ += bytes;
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(double(done_) / double(rate_)));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
    }

private:
    std::uintmax_t rate_;
    std::uintmax_t done_ = 0;
    Clock::time_point start_;
};

// `from` copied to `temp` (the throttle applied), flushed to the disk.
std::uintmax_t copy_to(const fs::path& from, const fs::path& temp, Throttle& throttle) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + error_text(errno));
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(temp) + ": " + error_text(errno));
    // Small blocks under a limit, so the pace is even.
    std::vector<char> buf(BLOCK);
    std::uintmax_t total = 0;
    for (;;) {
        errno = 0;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        // The last read usually comes up short and sets eof and fail together, so the bytes it did
        // get are written before the stream state is looked at.
        if (got > 0) {
            if (!out.write(buf.data(), got))
                throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(temp) + ": " + error_text(errno));
            total += static_cast<std::uintmax_t>(got);
            out.flush();
            throttle.spent(static_cast<std::uintmax_t>(got));
        }
        // Must come before the test of the stream itself: reaching the end also makes the stream
        // false, and a complete copy would be reported as unreadable.
        if (in.eof()) break;
        if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + error_text(errno));
    }
    // Closing writes out what is still buffered, so a full disk may show only here, before the
    // file gets its final name.
    out.close();
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(temp) + ": " + error_text(errno));
    return total;
}

// A missing `b` or a symbolic link counts as different, so the caller's rename puts a regular file
// in its place. Sizes are compared first, which spares reading files that cannot match.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(b, ec))) return false;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
    std::vector<char> x(BLOCK), y(BLOCK);
    while (ia && ib) {
        ia.read(x.data(), static_cast<std::streamsize>(x.size()));
        ib.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (ia.gcount() != ib.gcount() || !std::equal(x.begin(), x.begin() + ia.gcount(), y.begin())) return false;
    }
    // A read error or a file that did not open leaves eof unset, so the answer is then "different"
    // and the file is written anew.
    return ia.eof() && ib.eof();
}

class Writer {
public:
    Writer(const fs::path& from, const fs::path& to, std::uintmax_t rate) : from_(from), to_(to), throttle_(rate) {}

    // A new immutable object: written beside its name and linked in, so an existing name is
    // never written over (not even by a second sync at the same moment).
    void add(const std::string& rel, SyncSummary& summary) {
        const fs::path dest = to_ / path_from_utf8(rel);
        std::error_code ec;
        // Spares the copy when the name is taken; symlink_status makes a dangling link count as
        // taken too. The link below settles the case of a name that appears after this look.
        if (fs::exists(fs::symlink_status(dest, ec))) {
            if (fs::file_size(from_ / path_from_utf8(rel), ec) != fs::file_size(dest, ec))
                note("warning: " + in_quotes(dest) + " is already there with another size; it is left as it is");
            ++summary.present;
            return;
        }
        const fs::path temp = stage(rel, summary);
        // Unlike a rename, link fails with EEXIST when the name exists. On success both names
        // share one file, and removing the temporary one leaves the object in place.
        if (::link(temp.c_str(), dest.c_str()) == 0) {
            fs::remove(temp, ec);
        } else if (errno == EEXIST) {
            // Another writer made the name during the copy, and its file stays. The object counts
            // as present, though stage has already added its size to the summary's bytes.
            fs::remove(temp, ec);
            ++summary.present;
            return;
        } else {
            // A file system without hard links: a rename, after the look above.
            fs::rename(temp, dest, ec);
            if (ec) {
                fs::remove(temp, ec);
                throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(dest) + ": " + ec.message());
            }
        }
        ++summary.copied;
    }

    // A file that is replaced in place: written beside it, then renamed over it.
    void replace(const std::string& rel, SyncSummary& summary) {
        const fs::path dest = to_ / path_from_utf8(rel);
        // An unchanged file is neither rewritten nor counted.
        if (same_bytes(from_ / path_from_utf8(rel), dest)) return;
        const fs::path temp = stage(rel, summary);
        std::error_code ec;
        fs::rename(temp, dest, ec);
        if (ec) {
            fs::remove(temp, ec);
            throw PublishError(EXIT_WRITE_FAILED, "cannot replace " + in_quotes(dest) + ": " + ec.message());
        }
        ++summary.replaced;
    }

private:
    // Returns a complete temporary file that the caller must link, rename or remove.
    fs::path stage(const std::string& rel, SyncSummary& summary) {
        const fs::path dest = to_ / path_from_utf8(rel);
        create_dirs(dest.parent_path());
        // With process id 4242, "a/b.bin" is staged as "a/.b.bin.sync-4242". The same folder means
        // the same file system, which link and rename need.
        const fs::path temp =
            dest.parent_path() / path_from_utf8("." + utf8_from_path(dest.filename()) + ".sync-" + std::to_string(getpid()));
        try {
            summary.bytes += copy_to(from_ / path_from_utf8(rel), temp, throttle_);
        } catch (...) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw;
        }
        return temp;
    }

    fs::path from_, to_;
    Throttle throttle_;
};

}  // namespace

SyncSummary sync_release(const SyncOptions& options) {
    std::error_code ec;
    const fs::path from = clean(options.from), to = clean(options.to);
    if (!fs::is_regular_file(from / path_from_utf8(release::LIST_FILE), ec))
        throw PublishError(EXIT_MISSING_INPUT, "--from " + in_quotes(options.from) + " is not a release: no " +
                                                   std::string(release::LIST_FILE) + " in it");
    // Asked both ways, because either folder could lie inside the other; equal paths are refused
    // as well.
    if (is_within(resolved(to), resolved(from)) || is_within(resolved(from), resolved(to)))
        throw PublishError(EXIT_OUT_OVERLAPS, "--from and --to overlap");
    if (fs::exists(to, ec) && !fs::is_directory(to, ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE, "--to " + in_quotes(options.to) + " is not a folder");
    if (fs::is_directory(to, ec) && !fs::is_empty(to, ec) &&
        !fs::is_regular_file(to / path_from_utf8(release::LIST_FILE), ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE, "--to " + in_quotes(options.to) + " holds files but no " +
                                                     std::string(release::LIST_FILE) +
                                                     "; only an empty folder or a served release may be named");
    // Reached only after the checks above, so a refused target is left untouched.
    create_dirs(to);

    std::vector<ReleaseObject> objects;
    try {
        objects = release_objects(from);
    } catch (const std::exception& e) {
        throw PublishError(EXIT_UNREADABLE, e.what());
    }
    SyncSummary summary;
    Writer writer(from, to, options.bytes_per_second);
    // 1. Every new object; the mutable files beside the list (news, plain paths, `_headers`).
    for (const ReleaseObject& o : objects)
        if (o.immutable) writer.add(o.rel, summary);
    // The signature and the list are held back here, as they may change only once all other files
    // are in place.
    for (const ReleaseObject& o : objects)
        if (!o.immutable && o.rel != release::SIGNATURE_FILE && o.rel != release::LIST_FILE)
            writer.replace(o.rel, summary);
    // 2. The signature, then the list.
    const bool signed_release = fs::is_regular_file(from / path_from_utf8(release::SIGNATURE_FILE), ec);
    if (signed_release) writer.replace(std::string(release::SIGNATURE_FILE), summary);
    writer.replace(std::string(release::LIST_FILE), summary);
    // A signature left from an earlier signed release belongs to the list just replaced and would
    // not match the new one.
    if (!signed_release && fs::exists(to / path_from_utf8(release::SIGNATURE_FILE), ec)) {
        fs::remove(to / path_from_utf8(release::SIGNATURE_FILE), ec);
        note("removed the signature of the replaced list: the release is not signed");
    }
    // 3. The prune.
    if (options.keep_releases) summary.pruned = prune_release(to, *options.keep_releases);
    // `pruned` stays empty unless a count was given; a count of 0 is still passed to the prune,
    // since the test is on the optional and not on its number.
    return summary;
}

}  // namespace k9::publish
