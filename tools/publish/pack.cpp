/*
 * Turns scanned client files into the packed half of a release, and reads an earlier release so
 * that its packed files can be used again. load_previous decodes the old patch list into a
 * Previous, which pack_all compares with each file's digest and size. A match is linked across
 * with link_or_copy; other files are copied, digested again and written as a ZIP by pack_file.
 * pack_all hands the files to a pool: each task fills its own ClientFile, while two atomic
 * counters feed the ProgressBar and a mutex guards folder creation. A file's hash must be set
 * before its versioned names are built from it.
 */
#include "pack.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "release_objects.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "util/text.h"
#include "util/thread_pool.h"
#include "util/utf8_path.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace k9::publish {

namespace {

// archive_write_free also closes an archive that is still open, but this deleter drops its result.
// pack_file therefore closes explicitly when it has succeeded, and relies on this only while an
// error unwinds.
struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The plain packed name: the relative path with PACKED_SUFFIX added. Only earlier releases whose
// list gives no cpath are looked up this way; new packed files get versioned names.
fs::path packed_path(const fs::path& root, const std::string& rel) {
    return root / path_from_utf8(rel + std::string(release::PACKED_SUFFIX));
}

}  // namespace

// Whether standard error is a terminal is settled once here. When it is not, draw does nothing and
// finish prints nothing either, so logs stay free of bar text.
ProgressBar::ProgressBar(std::string label, std::uintmax_t total_bytes, std::size_t total_files)
    : label_(std::move(label)), total_bytes_(total_bytes), total_files_(total_files), enabled_(isatty(STDERR_FILENO) == 1) {}

// Progress goes by bytes, or by files when there are no bytes to count, and is full when there are
// neither. The cap at 1.0 matters because the total comes from the scan, and a file that grew
// since then adds more bytes than were planned. Past 1.0 the count of dots would turn negative and
// become a huge string length.
void ProgressBar::draw(std::uintmax_t bytes, std::size_t files) {
    if (!enabled_) return;
    const double frac = total_bytes_ > 0 ? std::min(1.0, double(bytes) / double(total_bytes_))
                                         : (total_files_ > 0 ? double(files) / double(total_files_) : 1.0);
    constexpr int WIDTH = 30;
    // Rounded down: 3 of 12 MB gives 0.25, so 7 of the 30 cells are '#', 23 are '.', and the text
    // says 25%.
    const int filled = static_cast<int>(frac * WIDTH);
    char line[200];
    // The carriage return redraws over the same terminal line, and snprintf cuts a long label
    // instead of overrunning the buffer.
    std::snprintf(line, sizeof line, "\r%s[%s%s] %3d%%  %zu/%zu files  %.1f/%.1f MB ", label_.c_str(),
                  std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(WIDTH - filled), '.').c_str(), int(frac * 100), files,
                  total_files_, double(bytes) / 1048576.0, double(total_bytes_) / 1048576.0);
    std::cerr << line << std::flush;
    drawn_ = true;
}

// Ends the bar's line so that the next message starts on a fresh one. Without an earlier draw
// there is no line to end.
void ProgressBar::finish() {
    if (drawn_) std::cerr << "\n" << std::flush;
}

namespace {

// "patch_1.10" -> {1, 10}; nothing for another name.
std::optional<std::pair<unsigned long long, unsigned long long>> key_version(const std::string& key) {
    // At most nine digits a part, so stoull cannot overflow. The whole name must match:
    // "patch_1.5b" yields nothing.
    static const std::regex FORM("patch_([0-9]{1,9})\\.([0-9]{1,9})");
    std::smatch m;
    if (!std::regex_match(key, m, FORM)) return std::nullopt;
    return std::make_pair(std::stoull(m[1].str()), std::stoull(m[2].str()));
}

// The lists a release folder keeps of earlier releases, newest first, its own key left out.
std::vector<Previous::Kept> kept_lists(const fs::path& root, const std::string& own_key) {
    std::vector<std::pair<std::pair<unsigned long long, unsigned long long>, Previous::Kept>> found;
    const fs::path dir = root / path_from_utf8(release::LIST_DIR) / "releases";
    std::error_code ec;
    // A missing releases folder sets ec at once, so the loop is skipped and the result is empty; a
    // release without kept lists is no error.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
        // The name must be longer than ".json" itself: "patch_1.10.json" leaves the key
        // "patch_1.10", while a bare ".json" is passed over.
        if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
        const std::string key = name.substr(0, name.size() - 5);
        const auto version = key_version(key);
        if (!version || key == own_key) continue;
        try {
            const PatchList list = decode_patch_list(read_whole(it->path(), EXIT_MISSING_INPUT));
            Previous::Kept kept;
            kept.key = key;
            // Digests are put in lower case here so that they compare equal however the old list
            // spelled them. Entries without a path or digest are skipped.
            for (const ListEntry& e : list.entries)
                if (!e.path.empty() && !e.hash.empty()) kept.digests[e.path] = ascii_lower(e.hash);
            found.emplace_back(*version, std::move(kept));
        } catch (const std::exception& e) {
            // One unreadable list costs only its own digests. The release still loads, and the
            // loop goes on with the next file.
            note("warning: the kept list " + in_quotes(it->path()) + " cannot be read (" + e.what() +
                 "); files its release had and this one lacks may stay with its players");
        }
    }
    // Folder order is arbitrary, so sort by the number pairs: {1, 10} comes before {1, 9}, which a
    // sort of the key text would reverse.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Previous::Kept> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

Previous load_previous(const fs::path& root, const std::string& option) {
    const fs::path list_file = root / path_from_utf8(release::LIST_FILE);
    std::error_code ec;
    if (!fs::is_regular_file(list_file, ec))
        throw PublishError(EXIT_MISSING_INPUT, option + " " + in_quotes(root) + " is not a release: no " +
                                                   std::string(release::LIST_FILE) + " in it");
    Previous prev;
    prev.root = root;
    try {
        const PatchList list = decode_patch_list(read_whole(list_file, EXIT_MISSING_INPUT));
        if (list.patcher) prev.patcher_path = list.patcher->path;
        // A missing, zero or negative serial leaves the default 0.
        if (list.serial && *list.serial > 0) prev.serial = *list.serial;
        for (const ListEntry& e : list.entries) {
            if (e.path.empty() || e.hash.empty()) continue;
            Previous::Entry entry;
            entry.hash = e.hash;
            // The size is unsigned here, so a negative one from the list becomes 0 instead of
            // wrapping to a huge number.
            entry.size = e.size > 0 ? static_cast<std::uintmax_t>(e.size) : 0;
            entry.cpath = e.cpath;
            entry.deltas = e.deltas;
            entry.steps = e.steps;
            prev.entries[e.path] = std::move(entry);
        }
        prev.removed = list.removed;
        for (const auto& [path, age] : list.removed_age) prev.removed_age[path] = age;
        if (list.key) prev.key = *list.key;
        // Needs prev.key from the line above, or the release's own list would be counted among the
        // earlier ones.
        prev.kept = kept_lists(root, prev.key);
    } catch (const PublishError&) {
        // Already carries its exit code and text. Other exceptions, such as those from decoding,
        // are wrapped below with the option and folder that caused them.
        throw;
    } catch (const std::exception& e) {
        throw PublishError(EXIT_MISSING_INPUT, option + " " + in_quotes(root) + ": " + e.what());
    }
    return prev;
}

// Streams the raw file through one buffer into the archive, so memory use does not grow with file
// size. A failure can leave a partial `dest` behind; the caller has to discard it.
void pack_file(const fs::path& raw, const std::string& rel, bool executable, const fs::path& dest,
               std::atomic<std::uintmax_t>& progress) {
    std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    auto fail = [&](const std::string& what) -> PublishError {
        const char* text = archive_error_string(a.get());
        return PublishError(EXIT_WRITE_FAILED, "cannot pack " + rel + " into " + in_quotes(dest) + ": " + what +
                                                   (text ? ": " : "") + (text ? text : ""));
    };
    // All settings must be in place before the archive is opened. The UTF-8 option covers member
    // names outside ASCII, and a last block of 1 byte stops libarchive from padding the end of the
    // file.
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
        throw fail("ZIP writer set-up");
    if (archive_write_open_filename(a.get(), dest.c_str()) != ARCHIVE_OK) throw fail("open");

    std::ifstream in(raw, std::ios::binary);
    if (!in) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + error_text(errno));
    std::error_code ec;
    const auto size = fs::file_size(raw, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + ec.message());

    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), rel.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
    // The header is written before the data, so the size has to be known by then.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    struct stat st {};
    // A failed stat is not fatal: the member just goes without a modification time.
    if (::stat(raw.c_str(), &st) == 0) archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw fail("member header");

    std::vector<char> buf(BLOCK);
    for (;;) {
        // Cleared so that the error text below cannot report a leftover from some earlier call.
        errno = 0;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            // A short write counts as a failure too, not only a negative result.
            if (archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(got)) != got) throw fail("deflate");
            progress += static_cast<std::uintmax_t>(got);
        }
        // Must be tested before the stream's failure state: a last, short read sets both the end
        // and the fail flag. An empty file also ends here, after one read of 0 bytes.
        if (in.eof()) break;
        if (!in) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + error_text(errno));
    }
    // Closing writes the ZIP's central directory, so a full disk may show only now. Leaving it to
    // the deleter would lose that error.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw fail("close");
}

void pack_all(std::vector<ClientFile>& files, const fs::path& pack_dir, const std::optional<Previous>& previous,
              unsigned threads) {
    // Folders first, on this thread, so the pool never races to create one.
    for (const auto& f : files) create_dirs((pack_dir / path_from_utf8(f.rel)).parent_path());

    std::uintmax_t total = 0;
    // Sizes as scanned, so the total is an estimate if files change while packing runs.
    for (const auto& f : files) total += f.size;
    std::atomic<std::uintmax_t> bytes_done{0};
    std::atomic<std::size_t> files_done{0};
    ProgressBar bar("", total, files.size());
    // hardware_concurrency may return 0 when it cannot tell; at least one thread is used.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

    // Versioned folders depend on the digest: made one at a time.
    std::mutex dirs;
    // Needs f.hash, since both versioned names are built from it. Links the raw form under its
    // versioned name and returns the path for the packed form, which the caller fills. Only the
    // raw name's folder is created here, so the packed name relies on its own folder existing.
    const auto place_versioned = [&](ClientFile& f, const fs::path& raw) {
        f.rpath = versioned_raw_rel(f.rel, f.hash);
        f.cpath = versioned_packed_rel(f.rel, f.hash);
        const fs::path versioned_raw = pack_dir / path_from_utf8(f.rpath);
        {
            std::lock_guard<std::mutex> lock(dirs);
            create_dirs(versioned_raw.parent_path());
        }
        link_or_copy(raw, versioned_raw);
        return pack_dir / path_from_utf8(f.cpath);
    };
    const auto pack_one = [&](ClientFile& f) {
        const fs::path raw = pack_dir / path_from_utf8(f.rel);
        std::string digest;
        try {
            // Read errors on the client's file become EXIT_UNREADABLE here; pack_at would
            // otherwise report them as EXIT_WRITE_FAILED.
            digest = sha256_file(f.source);
        } catch (const std::exception& e) {
            throw PublishError(EXIT_UNREADABLE, e.what());
        }
        if (previous) {
            auto it = previous->entries.find(f.rel);
            const fs::path prev_pack_dir = previous->root / path_from_utf8(release::PACK_DIR);
            const fs::path prev_raw = prev_pack_dir / path_from_utf8(f.rel);
            std::error_code pec;
            // Reuse needs the same path, digest and size in the old list, and an old raw file
            // still of that size. If any of these fails, or the packed file is gone, control falls
            // through to a full pack.
            if (it != previous->entries.end() && it->second.hash == digest && it->second.size == f.size &&
                fs::file_size(prev_raw, pec) == f.size && !pec) {
                // Its packed form under the name its list gave it; a list without one used the plain name.
                const fs::path prev_packed =
                    it->second.cpath.empty() ? packed_path(prev_pack_dir, f.rel)
                                             : prev_pack_dir / path_from_utf8(it->second.cpath);
                if (fs::is_regular_file(prev_packed, pec)) {
                    link_or_copy(prev_raw, raw);
                    f.hash = digest;
                    const fs::path packed = place_versioned(f, raw);
                    link_or_copy(prev_packed, packed);
                    f.reused = true;
                    f.packed_size = fs::file_size(packed);
                    // Nothing is deflated on this path, so the whole size is credited at once to
                    // keep the bar in step.
                    bytes_done += f.size;
                    return;
                }
            }
        }
        // The served bytes are the copy's: digest and pack are taken from it, so a file
        // changing under us cannot leave a list that disagrees with the server.
        copy_file_checked(f.source, raw);
        f.hash = sha256_file(raw);
        f.size = fs::file_size(raw);
        std::error_code mode_ec;
        const auto mode = fs::status(f.source, mode_ec).permissions();
        // One execute bit for anyone is enough: a source of mode 0750 is packed as 0755, one of
        // 0640 as 0644.
        const bool executable =
            (mode & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
        const fs::path packed = place_versioned(f, raw);
        pack_file(raw, f.rel, executable, packed, bytes_done);
        f.packed_size = fs::file_size(packed);
    };

    // Largest first, so one big file does not start last and run alone.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, so `files` keeps its order for the callers: sizes 5, 90, 20 give the order 1,
    // 2, 0. Equal sizes stay in scan order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    // `k` is a place in `order`, not in `files`. Each index occurs there once, so different tasks
    // never write to the same ClientFile.
    const auto pack_at = [&](std::size_t k, std::size_t) {
        ClientFile& f = files[order[k]];
        try {
            pack_one(f);
        } catch (const PublishError&) {
            throw;
        } catch (const std::exception& e) {
            // Errors from the file system calls carry no exit code, so they get one here, with the
            // file's name in front.
            throw PublishError(EXIT_WRITE_FAILED, f.rel + ": " + e.what());
        }
        ++files_done;
    };
    try {
        run_parallel(order.size(), threads, pack_at, [&] { bar.draw(bytes_done, files_done); },
                     std::chrono::milliseconds(100));
    } catch (...) {
        // Ends the bar's line before the error travels on, so its message does not land on the
        // same line.
        bar.finish();
        throw;
    }
    bar.finish();
}

}  // namespace k9::publish
