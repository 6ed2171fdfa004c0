#include "update/zip_extract.h"

#include "update/patch_list.h"
#include "util/errno_text.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8_path.h"
#include "update/staging.h"
#include "update/write_behind.h"
#include "update/zip_directory.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace k9 {

namespace fs = std::filesystem;

namespace {

struct MemberPlace {
    std::vector<std::string> parts;  // folders and name below the target folder
    bool folder = false;             // a folder member: never written
};

std::vector<std::string> name_parts(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Nothing for a name that must not be written: absolute, in the download folder, with a ".."
// component ("/" and "\" both separate), with a NUL byte, or with a ":" anywhere. A colon is
// a drive ("C:x", "a/C:/x") or an alternate data stream on Windows, where joining such a part
// to a path leaves the target folder; no game file needs one. Nor for a part Windows would
// not keep as named (a device such as "CON" or "aux.txt", a trailing dot or blank), on every
// system, so one archive gives one result everywhere.
std::optional<MemberPlace> member_place(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.find_first_of(std::string(":\0", 2)) != std::string::npos) return std::nullopt;
    MemberPlace place;
    place.folder = name.back() == '/' || name.back() == '\\';
    place.parts = name_parts(name);
    for (const std::string& part : place.parts)
        if (part == ".." || windows_reserved_name(part)) return std::nullopt;
    // The download folder holds the bodies in flight; no member may land there.
    if (in_download_folder(name)) return std::nullopt;
    return place;
}

// Windows compares names without case: a member that differs from the own one only in case
// lands on the same file there, so it is checked as the own one is.
bool same_place(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return ascii_lower(x) == ascii_lower(y); });
}

// Creates the missing folders of `parts` below root, adding each one it makes to `made`.
// Refuses to pass through a symbolic link or anything that is not a folder, so nothing is
// ever written outside the target folder.
fs::path make_folders(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                      std::vector<fs::path>* made = nullptr) {
    fs::path current = root;
    for (std::size_t i = 0; i < count; ++i) {
        current /= path_from_utf8(parts[i]);
        std::error_code ec;
        fs::file_status st = fs::symlink_status(current, ec);
        if (st.type() == fs::file_type::not_found) {
            if (!fs::create_directory(current, ec) && ec)
                throw std::runtime_error("cannot create folder " + utf8_from_path(current) + ": " + ec.message());
            if (made != nullptr) made->push_back(current);
            st = fs::symlink_status(current, ec);
        } else if (ec) {
            throw std::runtime_error("cannot examine " + utf8_from_path(current) + ": " + ec.message());
        }
        if (fs::is_symlink(st))
            throw std::runtime_error("refusing to write through the symbolic link " + utf8_from_path(current));
        if (!fs::is_directory(st))
            throw std::runtime_error("cannot create folder " + utf8_from_path(current) +
                                     ": a file of that name exists");
    }
    return current;
}

// One read buffer per thread, kept across archives: a job unpacks one small archive after
// another, and a fresh 1 MiB buffer for each cost more than reading it.
std::vector<char>& read_buffer() {
    thread_local std::vector<char> buffer(1 << 20);
    return buffer;
}

struct Source {
    std::ifstream in;
    std::vector<char>& buffer = read_buffer();
};

la_ssize_t source_read(struct archive* a, void* data, const void** out) {
    auto* s = static_cast<Source*>(data);
    errno = 0;
    s->in.read(s->buffer.data(), static_cast<std::streamsize>(s->buffer.size()));
    if (s->in.bad()) {
        const int err = errno;
        archive_set_error(a, err != 0 ? err : EIO, "read error: %s",
                          err != 0 ? errno_text(err).c_str() : "I/O error");
        return -1;
    }
    const std::streamsize got = s->in.gcount();
    s->in.clear();
    *out = s->buffer.data();
    return static_cast<la_ssize_t>(got);
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* s = static_cast<Source*>(data);
    s->in.clear();
    const auto dir = whence == SEEK_SET ? std::ios::beg : whence == SEEK_CUR ? std::ios::cur : std::ios::end;
    s->in.seekg(static_cast<std::streamoff>(offset), dir);
    if (!s->in) return ARCHIVE_FATAL;
    return static_cast<la_int64_t>(s->in.tellg());
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_text(struct archive* a, const char* fallback) {
    const char* s = archive_error_string(a);
    return s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback);
}

// A member's failure, carrying the member's directory index for the partial commit.
struct MemberError : std::runtime_error {
    MemberError(std::size_t at, const std::string& text) : std::runtime_error(text), index(at) {}
    std::size_t index;
};

// The running flag went false while a member was written.
struct Stopped {};

// A listed member passed its listed size: it is dropped and the extraction goes on.
struct PastListedSize {};

// Members of at least this declared size are written on the helper thread: below it, the
// hand-over costs more than the overlap gains.
constexpr std::uint64_t WRITE_BEHIND_MIN = 4u << 20;

// liblzma reserves the dictionary an LZMA member declares before it decodes a byte: up to
// 4 GiB asked for by a few bytes of a hostile archive. The publisher packs with deflate, and
// the highest LZMA levels of common packers use 64 MiB at most.
constexpr std::uint32_t LZMA_DICTIONARY_LIMIT = 64u << 20;

struct Member {
    enum class State { pending, staged, done } state = State::pending;
    std::optional<MemberPlace> place;
    std::optional<StagedFile> file;  // staged data of a file member
    bool own = false;
};

class Extraction {
public:
    Extraction(const fs::path& root, ByteSource& bytes, std::vector<ZipEntry> records, const ExtractOptions& options)
        : root_(root), bytes_(bytes), records_(std::move(records)), members_(records_.size()), options_(options) {
        if (!options_.own_rel.empty()) own_parts_ = name_parts(options_.own_rel);
    }

    // A folder made only for members that were then not written goes again: the folder is
    // left as it was, or as the written files need it.
    ~Extraction() {
        writer_.cancel();
        members_.clear();
        for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(*it, ec)) && fs::is_empty(*it, ec) && !ec) fs::remove(*it, ec);
        }
    }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // The order in which the reader visits the members:
    // ascending local header offset, the first record of a shared offset only.
    std::vector<std::size_t> visiting_order() {
        std::vector<std::size_t> order(records_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return records_[x].local_header_offset < records_[y].local_header_offset;
        });
        std::vector<std::size_t> unique;
        for (std::size_t i : order) {
            if (!unique.empty() && records_[unique.back()].local_header_offset == records_[i].local_header_offset)
                members_[i].state = Member::State::done;
            else
                unique.push_back(i);
        }
        return unique;
    }

    const ZipEntry& record(std::size_t i) const { return records_[i]; }

    bool running() const { return options_.running == nullptr || options_.running->load(); }

    // Writes one member's data to a staging file beside its place, or marks it done.
    void stage(std::size_t i, struct archive* a, struct archive_entry* entry) {
        Member& m = members_[i];
        m.state = Member::State::done;
        if (archive_entry_is_encrypted(entry)) throw MemberError(i, "encrypted members are not supported");
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) return;  // links, devices: never written
        m.place = member_place(records_[i].name);
        // A folder is made only as the parent of a file that is written: a folder member
        // could take the place of a listed file and keep it from ever being placed.
        if (!m.place || type == AE_IFDIR || m.place->folder || m.place->parts.empty()) {
            m.place.reset();
            return;
        }
        m.own = !own_parts_.empty() && same_place(m.place->parts, own_parts_);
        if (m.own) {
            result_.own_seen = true;
            // The job's file goes to the job's place, spelled as the list spells it: on a
            // file system that tells case apart, the archive's spelling is another file.
            m.place->parts = own_parts_;
        }
        const ListedMember* listed = nullptr;
        if (!m.own && options_.listed != nullptr) {
            // Another member: only a file the list names, never a protected one that exists.
            const std::string place = joined(m.place->parts);
            const auto it = options_.listed->by_place.find(place);
            if (it == options_.listed->by_place.end() || it->second.hash.empty() || it->second.size < 0) return;
            if (options_.protected_file && options_.protected_file(place)) {
                std::error_code ec;
                const fs::file_status st = fs::symlink_status(root_ / path_from_utf8(place), ec);
                // Written only where nothing is (a place that cannot be examined counts as taken).
                if (st.type() != fs::file_type::not_found) return;
            }
            listed = &it->second;
        }
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) != records_[i].size)
            throw MemberError(i, "the central directory does not match the member");
        // An xz member declares a dictionary in each of its blocks, up to 4 GiB, and the
        // blocks cannot be found without decoding: no such member is read.
        if (decoded_as(a, "xz") || records_[i].method == ZIP_METHOD_XZ)
            throw MemberError(i, "xz members are not supported");
        check_lzma_dictionary(i, a);
        try {
            const fs::path folder = make_folders(root_, m.place->parts, m.place->parts.size() - 1, &made_folders_);
            m.file.emplace(folder / path_from_utf8(m.place->parts.back()), m.own || listed != nullptr);
            try {
                write_data(a, i, m, listed);
            } catch (const PastListedSize&) {
                m.file.reset();
                return;
            }
            if (listed != nullptr && m.file->hex_digest() != listed->hash) {
                m.file.reset();
                return;
            }
            // A member stored executable stays executable; the game program always is.
            if ((archive_entry_perm(entry) & 0111) || (options_.program_file && options_.program_file(joined(m.place->parts))))
                m.file->make_executable();
            if (m.own) {
                const std::string& digest = m.file->hex_digest();
                seen_own_digest_ = digest;
                if (!options_.own_hash.empty() && digest != options_.own_hash) {
                    // Never placed: the old file stays and the caller reports the mismatch.
                    m.file.reset();
                    return;
                }
            }
            m.state = Member::State::staged;
        } catch (const MemberError&) {
            m.file.reset();
            throw;
        } catch (const Stopped&) {
            m.file.reset();
            throw;
        } catch (const std::exception& e) {
            m.file.reset();
            throw MemberError(i, e.what());
        }
    }

    // Puts staged members in place in directory order, as far as every earlier member is
    // done; with `before`, all staged members that precede that index.
    void commit(std::optional<std::size_t> before = std::nullopt) {
        for (; next_ < members_.size(); ++next_) {
            Member& m = members_[next_];
            if (before) {
                if (next_ >= *before) return;
                if (m.state == Member::State::pending) continue;
            } else if (m.state == Member::State::pending) {
                return;
            }
            if (m.state == Member::State::staged) put_in_place(next_, m);
        }
    }

    // Marks a member that is not to be read.
    void pass(std::size_t i) { members_[i].state = Member::State::done; }

    bool pending_before(std::size_t limit) const {
        for (std::size_t i = 0; i < limit && i < members_.size(); ++i)
            if (members_[i].state == Member::State::pending) return true;
        return false;
    }

    bool all_visited() const {
        return std::none_of(members_.begin(), members_.end(),
                            [](const Member& m) { return m.state == Member::State::pending; });
    }

    ExtractResult result() const {
        ExtractResult r = result_;
        r.own_digest = placed_own_digest_.empty() ? seen_own_digest_ : placed_own_digest_;
        return r;
    }

    void mark_stopped() { result_.stopped = true; }

private:
    // The reader decodes by the method of the local header it read, which may differ from
    // the directory's; its format name tells ("ZIP 6.3 (lzma)").
    static bool decoded_as(struct archive* a, std::string_view method) {
        const char* format = archive_format_name(a);
        return format != nullptr && std::string_view(format).ends_with("(" + std::string(method) + ")");
    }

    // Refuses an LZMA member whose declared dictionary is above the limit, before the
    // decoder reserves it.
    void check_lzma_dictionary(std::size_t i, struct archive* a) {
        if (!decoded_as(a, "lzma") && records_[i].method != ZIP_METHOD_LZMA) return;
        std::uint32_t dictionary = 0;
        try {
            const LocalHeader local = read_local_header(bytes_, records_[i]);
            // The header checked must be the one the decoder reads next.
            if (archive_filter_bytes(a, 0) != static_cast<la_int64_t>(local.data_offset))
                throw std::runtime_error("its data does not lie where the central directory places it");
            dictionary = lzma_dictionary_size(bytes_, local.data_offset);
        } catch (const std::exception& e) {
            throw MemberError(i, e.what());
        }
        if (dictionary > LZMA_DICTIONARY_LIMIT)
            throw MemberError(i, "LZMA dictionary of " + std::to_string(dictionary) + " bytes is above the limit of " +
                                     std::to_string(LZMA_DICTIONARY_LIMIT) + " bytes");
    }

    void write_data(struct archive* a, std::size_t i, Member& m, const ListedMember* listed) {
        std::uint64_t cap = records_[i].size;
        const bool listed_cap = m.own && options_.own_size > 0 && static_cast<std::uint64_t>(options_.own_size) < cap;
        if (listed_cap) cap = static_cast<std::uint64_t>(options_.own_size);
        // Another listed member: the first byte past the listed size drops it.
        const std::uint64_t drop_past =
            listed != nullptr ? static_cast<std::uint64_t>(listed->size) : std::numeric_limits<std::uint64_t>::max();
        StagedFile& file = *m.file;
        const bool behind = records_[i].size >= WRITE_BEHIND_MIN;
        if (behind) writer_.begin(file);
        try {
            std::uint64_t position = 0;
            for (;;) {
                if (!running()) throw Stopped{};
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int r = archive_read_data_block(a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                // A CRC mismatch arrives as ARCHIVE_WARN with the last block: anything but OK fails.
                if (r != ARCHIVE_OK) throw MemberError(i, archive_text(a, "damaged member data"));
                if (offset < 0 || static_cast<std::uint64_t>(offset) != position)
                    throw MemberError(i, "damaged member data (blocks out of order)");
                if (size > drop_past - std::min(drop_past, position)) throw PastListedSize{};
                if (size > cap - position)
                    throw MemberError(i, listed_cap ? "larger than its listed size of " + std::to_string(cap) + " bytes"
                                                    : "larger than its declared size of " + std::to_string(cap) +
                                                          " bytes");
                if (behind)
                    writer_.write(block, size);
                else
                    file.write(block, size);
                position += size;
            }
            if (behind) writer_.end();
        } catch (...) {
            if (behind) writer_.cancel();
            throw;
        }
        file.finish();
    }

    void put_in_place(std::size_t i, Member& m) {
        m.state = Member::State::done;
        try {
            // The folders are checked again: none may have become a link since staging.
            make_folders(root_, m.place->parts, m.place->parts.size() - 1);
            std::string digest = m.own ? m.file->hex_digest() : std::string();
            m.file->commit();
            m.file.reset();
            if (m.own) placed_own_digest_ = std::move(digest);
        } catch (const std::exception& e) {
            m.file.reset();
            throw MemberError(i, e.what());
        }
    }

    fs::path root_;
    ByteSource& bytes_;
    std::vector<ZipEntry> records_;
    std::vector<Member> members_;  // staged files go when the extraction ends
    const ExtractOptions& options_;
    std::vector<std::string> own_parts_;
    std::size_t next_ = 0;
    ExtractResult result_;
    std::string seen_own_digest_;
    std::string placed_own_digest_;
    std::vector<fs::path> made_folders_;  // in the order they were made
    WriteBehind writer_;  // declared last: no staging file outlives its writer's use of it
};

// Opens the archive for reading: the caller's open step, given the fresh reader.
using OpenArchive = std::function<int(struct archive*)>;

ExtractResult extract(const std::string& archive_name, ByteSource& bytes, const OpenArchive& open,
                      const fs::path& target_root, const ExtractOptions& options) {
    const std::string where = "cannot extract " + archive_name;
    std::vector<ZipEntry> records;
    try {
        records = read_zip_directory(bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error(where + ": " + e.what());
    }
    // The archive reader refuses an archive without members; there is nothing to write.
    if (records.empty()) return {};

    std::error_code ec;
    fs::create_directories(target_root, ec);
    fs::path root = fs::weakly_canonical(fs::absolute(target_root, ec), ec);
    if (ec || !fs::is_directory(root))
        throw std::runtime_error(where + ": target folder " + utf8_from_path(target_root) + " is not usable" +
                                 (ec ? ": " + ec.message() : std::string()));

    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) throw std::runtime_error(where + ": out of memory");
    archive_read_support_format_zip_seekable(a.get());
    if (open(a.get()) != ARCHIVE_OK)
        throw std::runtime_error(where + ": " + archive_text(a.get(), "not a ZIP archive"));

    Extraction extraction(root, bytes, std::move(records), options);
    const std::vector<std::size_t> order = extraction.visiting_order();
    std::size_t visited = 0;
    // The first failure in directory order ends the extraction. The reader visits members
    // in file order, so after a failure it goes on only for members listed before it.
    std::optional<MemberError> failure;
    std::optional<std::string> general;
    for (;;) {
        if (failure && !extraction.pending_before(failure->index)) break;
        if (!extraction.running()) {
            extraction.mark_stopped();
            return extraction.result();
        }
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (visited == order.size()) {
            if (!failure) general = "the archive holds more members than its central directory lists";
            break;
        }
        const std::size_t index = order[visited++];
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            if (!failure) failure.emplace(index, archive_text(a.get(), "damaged archive"));
            break;
        }
        if (failure && index > failure->index) {
            extraction.pass(index);
            continue;
        }
        try {
            extraction.stage(index, a.get(), entry);
            if (!failure) extraction.commit();
        } catch (const MemberError& e) {
            if (!failure || e.index < failure->index) failure = e;
        } catch (const Stopped&) {
            extraction.mark_stopped();
            return extraction.result();
        }
    }
    if (failure) {
        try {
            extraction.commit(failure->index);
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        throw std::runtime_error(where + ": member \"" + extraction.record(failure->index).name + "\": " +
                                 failure->what());
    }
    if (!general && !extraction.all_visited()) general = "members listed in the central directory are missing";
    if (general) throw std::runtime_error(where + ": " + *general);
    return extraction.result();
}

}  // namespace

ListedFiles listed_files(const PatchList& list) {
    ListedFiles files;
    files.by_place.reserve(list.entries.size());
    for (const ListEntry& e : list.entries) {
        const std::vector<std::string> parts = name_parts(e.path);
        if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
        ListedMember member{ascii_lower(e.hash), e.size};
        const auto [it, inserted] = files.by_place.try_emplace(joined(parts), member);
        if (!inserted && (it->second.hash != member.hash || it->second.size != member.size)) it->second.hash.clear();
    }
    return files;
}

ExtractResult safe_extract_zip(const fs::path& zip_path, const fs::path& target_root, const ExtractOptions& options) {
    const std::string name = utf8_from_path(zip_path);
    std::optional<FileBytes> file;
    try {
        file.emplace(zip_path);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot extract " + name + ": " + e.what());
    }
    Source source;
    const OpenArchive open = [&](struct archive* a) {
        errno = 0;
        source.in.open(zip_path, std::ios::binary);
        if (!source.in) {
            const int err = errno;
            archive_set_error(a, err != 0 ? err : EIO, "cannot open: %s",
                              err != 0 ? errno_text(err).c_str() : "I/O error");
            return ARCHIVE_FATAL;
        }
        archive_read_set_read_callback(a, source_read);
        archive_read_set_seek_callback(a, source_seek);
        archive_read_set_callback_data(a, &source);
        return archive_read_open1(a);
    };
    return extract(name, *file, open, target_root, options);
}

ExtractResult safe_extract_zip_memory(const void* data, std::size_t size, const std::string& name_for_errors,
                                      const fs::path& target_root, const ExtractOptions& options) {
    MemoryBytes bytes(std::span(static_cast<const unsigned char*>(data), size));
    const OpenArchive open = [&](struct archive* a) { return archive_read_open_memory(a, data, size); };
    return extract(name_for_errors, bytes, open, target_root, options);
}

}  // namespace k9
