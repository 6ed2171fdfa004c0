/*
 * Makes zstd deltas between a release's files and their copies in earlier releases, and works out
 * the chains of steps and the records of removed files that go with them. make_deltas plans on the
 * calling thread, runs the tasks on a pool of threads that share a memory budget and two progress
 * counters, and then fills each file's `deltas` back on the calling thread. chain_steps must come
 * after it, since it looks for its first link in those `deltas`. removed_files touches no disk and
 * works from the lists alone. A base whose size or digest differs from its list costs only its own
 * delta and a warning.
 */
#include "deltas.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "platform/mapped_file.h"
#include "update/delta.h"
#include "update/sha256.h"
#include "util/thread_pool.h"
#include "util/utf8_path.h"

#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace k9::publish {

namespace {

// Lets unique_ptr hand the context back through zstd, also when a failed zstd_check throws halfway
// through a frame.
struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Memory taken by the deltas in the making; one delta larger than the whole budget still
// runs, alone.
class MemoryBudget {
public:
    // Even a limit of 0 lets tasks run, one at a time, because take admits a caller whenever
    // nothing is in use.
    explicit MemoryBudget(std::uintmax_t limit) : limit_(limit) {}
    // Blocks until `n` fits. With a limit of 10 and 6 in use, a request for 5 waits and one for 4
    // gets in at once. A request for 12 waits until nothing is in use, then keeps the others out
    // until it is given back.
    void take(std::uintmax_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + n <= limit_; });
        used_ += n;
    }
    // Must get the same `n` as the take it answers, once for each take: giving less could leave
    // waiting threads blocked, and giving more would wrap the unsigned counter.
    void give(std::uintmax_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ -= n;
        }
        // Waiters ask for different amounts, so all are woken: a single wake-up could go to one
        // that still does not fit while another would.
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uintmax_t limit_;
    // Guarded by mutex_. It passes limit_ only while one oversized request runs alone.
    std::uintmax_t used_ = 0;
};

// One delta to make: file `file` from the version `from` found at `base`.
struct Task {
    std::size_t seq = 0;  // planning order: by file, then by base
    // Index into the `files` given to make_deltas, which must not be reordered while tasks exist.
    std::size_t file = 0;
    // The digest the base release lists for the file; the copy at `base` is hashed against it
    // before use.
    std::string from;
    fs::path base;
    std::uintmax_t base_size = 0;
    std::string rel;  // of the delta, below the pack folder
    // Set, like `made` and `listed`, by the worker that runs the task; the planning thread reads
    // them only after the pool is done.
    std::uintmax_t size = 0;
    bool segmented = false;  // the base or the file past options.size_max
    // True with `listed` false means the delta was made but did not pay. Both false after the run
    // means the base failed its digest check.
    bool made = false;
    bool listed = false;
};

// zstd returns sizes, hints and errors through the same size_t, so a result has to pass here
// before it is read as a number.
void zstd_check(std::size_t code, const fs::path& dest) {
    if (ZSTD_isError(code))
        throw PublishError(EXIT_WRITE_FAILED, "cannot make the delta " + in_quotes(dest) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

std::uintmax_t default_delta_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 for a value it cannot tell; 4 GiB is assumed then.
    if (pages <= 0 || page <= 0) return 4ull << 30;
    // Both factors are widened first, so the product is not worked out in long. 4194304 pages of
    // 4096 bytes are 16 GiB, which gives 8 GiB.
    return static_cast<std::uintmax_t>(pages) * static_cast<std::uintmax_t>(page) / 2;
}

// Only appends to `rel`, so the delta lies beside the file it makes. make_deltas compares this
// name with the one the previous release listed: changing the form here stops older deltas from
// being carried over and has them made again.
std::string delta_rel(const std::string& rel, const std::string& from, const std::string& to) {
    return rel + "." + from + "-" + to.substr(0, 16) + ".zst";
}

namespace {

// The smallest power of two that covers `reach`, from 10 up to DELTA_WINDOW_LOG_MAX. A reach of
// 1024 gives 10, and 1500 gives 11 (2048 bytes). Past the cap the window is smaller than the
// reach, and the farthest bytes can no longer be matched.
int window_log_for(std::uint64_t reach) {
    int window_log = 10;
    while (window_log < DELTA_WINDOW_LOG_MAX && (std::uint64_t{1} << window_log) < reach) ++window_log;
    return window_log;
}

// Writes the zstd frame that makes the `size` bytes at `src` with `prefix` as its prefix
// (long-distance matching, the window given, the size and a checksum stated) to `out`;
// returns its size. Adds the bytes read to `progress`.
std::uintmax_t write_frame(ZSTD_CCtx* c, const std::byte* src, std::uint64_t size, const std::byte* prefix,
                           std::uint64_t prefix_size, int window_log, std::ofstream& out, const fs::path& dest,
                           std::atomic<std::uintmax_t>& progress) {
    // One context serves the segments of a delta in turn. The reset drops what the last frame
    // left, parameters included, so they are all set again for each frame.
    zstd_check(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters), dest);
    zstd_check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, DELTA_LEVEL), dest);
    zstd_check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log), dest);
    zstd_check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), dest);
    zstd_check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), dest);
    // The pledge puts the size into the frame header, and zstd fails the frame if the bytes fed do
    // not add up to it. It has to follow the reset, which forgets it.
    zstd_check(ZSTD_CCtx_setPledgedSrcSize(c, size), dest);
    // zstd refers to the prefix without copying it, and for the next frame only. The mapping must
    // therefore stay open until the frame ends, and each frame names its own prefix.
    if (prefix_size > 0) zstd_check(ZSTD_CCtx_refPrefix(c, prefix, prefix_size), dest);

    std::vector<char> buf(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{src, 0, 0};
    std::uintmax_t written = 0;
    // The input is handed over a step at a time, so the progress bar moves.
    constexpr std::size_t STEP = 4u * 1024 * 1024;
    for (;;) {
        const std::size_t before = in.pos;
        // Only the end of the visible input moves; in.pos stays where zstd left it, so bytes not
        // yet taken are offered again. A 10 MiB source is shown up to 4, 8 and then 10 MiB when
        // each step is taken whole.
        in.size = static_cast<std::size_t>(std::min<std::uint64_t>(size, in.pos + STEP));
        // An empty source is last at once and still yields a complete frame. Once true this stays
        // true, as zstd requires after the first ZSTD_e_end.
        const bool last = in.size == size;
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        // With ZSTD_e_end the result is the number of bytes still to flush, with ZSTD_e_continue
        // merely a hint. The loop therefore ends on 0 only in the last step.
        const std::size_t left = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        zstd_check(left, dest);
        out.write(buf.data(), static_cast<std::streamsize>(o.pos));
        if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(dest) + ": " + error_text(errno));
        written += o.pos;
        progress += in.pos - before;
        if (last && left == 0) break;
    }
    return written;
}

// Source and prefix are read straight from these mappings while frames are made. The makers
// declare it before the context and the stream, so it outlives both.
struct Mapped {
    platform::MappedFile old_map, new_map;
    Mapped(const fs::path& base, const fs::path& target) {
        if (const platform::Result r = old_map.open_read(base); !r) throw PublishError(EXIT_UNREADABLE, r.message);
        if (const platform::Result r = new_map.open_read(target); !r) throw PublishError(EXIT_UNREADABLE, r.message);
    }
};

// Truncates an existing file, so the tail of a longer old delta cannot remain behind a shorter new
// one.
std::ofstream create_delta(const fs::path& dest) {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot create " + in_quotes(dest) + ": " + error_text(errno));
    return out;
}

std::unique_ptr<ZSTD_CCtx, CctxFree> new_cctx(const fs::path& target) {
    std::unique_ptr<ZSTD_CCtx, CctxFree> c(ZSTD_createCCtx());
    if (!c) throw PublishError(EXIT_WRITE_FAILED, "out of memory for the delta of " + in_quotes(target));
    return c;
}

// Closing flushes the stream's last buffer, so a full disk may show only here; leaving it to the
// destructor would lose the error.
void close_delta(std::ofstream& out, const fs::path& dest) {
    out.close();
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(dest) + ": " + error_text(errno));
}

}  // namespace

std::uintmax_t make_delta_file(const fs::path& base, const fs::path& target, const fs::path& dest,
                               std::atomic<std::uintmax_t>& progress) {
    Mapped m(base, target);
    // The larger file decides: a base of 1 MiB and a new file of 3 MiB give a log of 22, a window
    // of 4 MiB.
    const int window_log = window_log_for(std::max<std::uint64_t>(m.old_map.size(), m.new_map.size()));
    const auto c = new_cctx(target);
    std::ofstream out = create_delta(dest);
    const std::uintmax_t written = write_frame(c.get(), m.new_map.data(), m.new_map.size(), m.old_map.data(),
                                               m.old_map.size(), window_log, out, dest, progress);
    close_delta(out, dest);
    return written;
}

std::uintmax_t make_segmented_delta_file(const fs::path& base, const fs::path& target, const fs::path& dest,
                                         const SegmentLayout& layout, std::atomic<std::uintmax_t>& progress) {
    Mapped m(base, target);
    SegmentedDelta plan = plan_segments(static_cast<std::int64_t>(m.new_map.size()),
                                        static_cast<std::int64_t>(m.old_map.size()), layout);
    const auto c = new_cctx(target);
    std::ofstream out = create_delta(dest);
    // The table goes first; its frame sizes are known once the frames are written.
    const std::string placeholder = encode_segment_table(plan);
    // Reserves the room at the start. The real table is written over it from offset 0, so it must
    // encode to the same length whatever the frame sizes are; a longer one would run into the
    // first frame.
    out.write(placeholder.data(), static_cast<std::streamsize>(placeholder.size()));
    std::uintmax_t written = placeholder.size();
    for (DeltaSegment& s : plan.segments) {
        const auto window = static_cast<std::uint64_t>(s.window_size);
        // Window and segment are added up here, where a plain delta takes the larger of its two
        // files: 3 MiB of window and 2 MiB of segment reach 5 MiB, which gives a log of 23.
        const int window_log = window_log_for(window + static_cast<std::uint64_t>(s.size));
        s.frame_size = static_cast<std::int64_t>(write_frame(
            c.get(), m.new_map.data() + s.offset, static_cast<std::uint64_t>(s.size),
            m.old_map.data() + s.window_start, window, window_log, out, dest, progress));
        written += static_cast<std::uintmax_t>(s.frame_size);
    }
    const std::string table = encode_segment_table(plan);
    out.seekp(0);
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
    // Covers the seek and the write together, as a stream that has failed stays failed.
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(dest) + ": " + error_text(errno));
    close_delta(out, dest);
    return written;
}

DeltaSummary make_deltas(std::vector<ClientFile>& files, const fs::path& pack_dir,
                         const std::vector<const Previous*>& bases, const DeltaOptions& options) {
    DeltaSummary summary;
    summary.memory_budget = options.memory_budget > 0 ? options.memory_budget : default_delta_memory();
    if (bases.empty()) return summary;
    // Only this release has its deltas carried over; the others serve as bases alone.
    const Previous* previous = bases.front();

    std::vector<Task> tasks;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ClientFile& f = files[i];
        // Starts with the file's own digest, so a base with the same bytes is passed over, and a
        // version found in two bases gives one delta. For a file C with bases B, B and A, the
        // deltas are from B and from A.
        std::set<std::string> seen{f.hash};
        const auto in_previous = previous->entries.find(f.rel);
        for (const Previous* b : bases) {
            const auto it = b->entries.find(f.rel);
            if (it == b->entries.end() || !seen.insert(it->second.hash).second) continue;
            const std::string& from = it->second.hash;
            const std::string rel = delta_rel(f.rel, from, f.hash);
            // Carried over: the previous release made this very delta (same base, same result).
            if (in_previous != previous->entries.end() && in_previous->second.hash == f.hash) {
                // Reached when the file is unchanged since the previous release, so `from` is an
                // older version. The listed path must equal today's name for the delta and the
                // file on disk must have the listed size; otherwise the delta is made anew.
                const auto d = std::find_if(in_previous->second.deltas.begin(), in_previous->second.deltas.end(),
                                            [&](const DeltaEntry& e) { return e.from == from; });
                const bool listed = d != in_previous->second.deltas.end() && d->path == rel && d->size > 0;
                const fs::path old_delta =
                    previous->root / path_from_utf8(release::PACK_DIR) / path_from_utf8(listed ? d->path : rel);
                std::error_code ec;
                if (listed && fs::file_size(old_delta, ec) == static_cast<std::uintmax_t>(d->size) && !ec) {
                    const fs::path copy = pack_dir / path_from_utf8(d->path);
                    create_dirs(copy.parent_path());
                    link_or_copy(old_delta, copy);
                    f.deltas.push_back(*d);
                    ++summary.carried;
                    summary.bytes += static_cast<std::uintmax_t>(d->size);
                    // The sizes are unsigned, so a delta larger than the packed form adds nothing
                    // instead of wrapping the sum.
                    if (f.packed_size > static_cast<std::uintmax_t>(d->size))
                        summary.saved += f.packed_size - static_cast<std::uintmax_t>(d->size);
                    continue;
                }
            }
            const fs::path base = b->root / path_from_utf8(release::PACK_DIR) / path_from_utf8(f.rel);
            std::error_code ec;
            const auto base_size = fs::file_size(base, ec);
            // A cheap check while planning; the digest is left to the worker, which has to read
            // the whole file for it.
            if (ec || base_size != it->second.size) {
                note("warning: no delta of " + f.rel + " from " + in_quotes(b->root) + ": its copy " + in_quotes(base) +
                     (ec ? " cannot be read" : " does not have the listed size"));
                continue;
            }
            Task t;
            t.seq = tasks.size();
            t.file = i;
            t.from = from;
            t.base = base;
            t.base_size = base_size;
            t.rel = rel;
            // One side past the limit is enough: a small new file against a huge base is made in
            // segments too.
            t.segmented = base_size > options.size_max || f.size > options.size_max;
            tasks.push_back(std::move(t));
        }
    }
    if (tasks.empty()) return summary;

    // Folders first, on this thread; the largest deltas start first.
    for (const Task& t : tasks) create_dirs((pack_dir / path_from_utf8(t.rel)).parent_path());
    // A large delta begun last would keep one thread busy while the others had nothing left to do.
    // Ties keep their planning order.
    std::stable_sort(tasks.begin(), tasks.end(), [&](const Task& a, const Task& b) {
        return std::max(a.base_size, files[a.file].size) > std::max(b.base_size, files[b.file].size);
    });
    // Counted in bytes of the new files, the measure write_frame adds to bytes_done. A file with
    // deltas from two bases counts twice.
    std::uintmax_t total = 0;
    for (const Task& t : tasks) total += files[t.file].size;
    std::atomic<std::uintmax_t> bytes_done{0};
    std::atomic<std::size_t> done{0};
    MemoryBudget budget(summary.memory_budget);
    ProgressBar bar("deltas ", total, tasks.size());
    // hardware_concurrency may return 0 when the number is not known; one thread is used then.
    const unsigned threads = options.threads > 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

    // Runs on the pool's threads. Each call writes to its own task and only reads `files`, so
    // neither vector may be resized or reordered until the pool is done.
    const auto make_one = [&](std::size_t k, std::size_t) {
        Task& t = tasks[k];
        const ClientFile& f = files[t.file];
        // A delta in segments holds one segment and its window at a time.
        const std::uintmax_t reach =
            t.segmented ? std::min<std::uintmax_t>(std::max(t.base_size, f.size),
                                                   static_cast<std::uintmax_t>(options.layout.segment) +
                                                       2 * static_cast<std::uintmax_t>(options.layout.reach))
                        : std::max(t.base_size, f.size);
        // A plain delta from a 1 GiB base to a 2 GiB file costs 3 * 2 GiB + 64 MiB = 6208 MiB. In
        // segments, with a segment of 512 MiB and a reach of 256 MiB, the same pair is weighed as
        // 1 GiB and costs 3136 MiB.
        const std::uintmax_t cost = DELTA_MEMORY_FACTOR * reach + DELTA_MEMORY_EXTRA;
        // Has to be given back on every way out below, or later tasks could wait for good.
        budget.take(cost);
        try {
            // A base copy that is not what its list says would make a delta that never applies.
            if (sha256_file(t.base) != t.from) {
                note("warning: no delta of " + f.rel + ": " + in_quotes(t.base) + " does not have its listed digest");
            } else {
                const fs::path dest = pack_dir / path_from_utf8(t.rel);
                const fs::path target = pack_dir / path_from_utf8(f.rel);
                t.size = t.segmented ? make_segmented_delta_file(t.base, target, dest, options.layout, bytes_done)
                                     : make_delta_file(t.base, target, dest, bytes_done);
                t.made = true;
                // For a packed form of 1000 bytes a delta of 499 is listed and one of 500 is not.
                // This also keeps the subtraction for summary.saved from wrapping.
                t.listed = 2 * t.size < f.packed_size;
                if (!t.listed) {
                    std::error_code ec;
                    fs::remove(dest, ec);
                }
            }
        } catch (...) {
            budget.give(cost);
            throw;
        }
        budget.give(cost);
        ++done;
    };
    try {
        run_parallel(tasks.size(), threads, make_one, [&] { bar.draw(bytes_done, done); },
                     std::chrono::milliseconds(100));
    } catch (const PublishError&) {
        // A PublishError already has its exit code and goes on unchanged; the handler after this
        // one gives other exceptions, such as bad_alloc, a code.
        bar.finish();
        throw;
    } catch (const std::exception& e) {
        bar.finish();
        throw PublishError(EXIT_WRITE_FAILED, std::string("cannot make the deltas: ") + e.what());
    }
    bar.finish();

    // Listed in the order of the bases, whatever order they were made in.
    std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.seq < b.seq; });
    for (const Task& t : tasks) {
        if (!t.listed) {
            if (t.made) ++summary.not_paying;
            continue;
        }
        ClientFile& f = files[t.file];
        // Carried deltas were added during planning, so they stand before the ones made now.
        f.deltas.push_back(DeltaEntry{t.from, t.rel, static_cast<std::int64_t>(t.size)});
        ++summary.made;
        if (t.segmented) ++summary.segmented;
        summary.bytes += t.size;
        summary.saved += f.packed_size - t.size;
    }
    return summary;
}

StepSummary chain_steps(std::vector<ClientFile>& files, const fs::path& pack_dir, const Previous* previous,
                        std::size_t keep_releases) {
    StepSummary summary;
    // keep_releases counts the new release itself, so 1 leaves no room for a step.
    if (previous == nullptr || keep_releases < 2) return summary;
    for (ClientFile& f : files) {
        const auto p = previous->entries.find(f.rel);
        if (p == previous->entries.end()) continue;
        // The newest step: the delta from --previous's version, made (or carried) just now.
        std::optional<StepEntry> newest;
        // For an unchanged file `newest` stays empty, and the walk begins directly with the steps
        // the previous release lists.
        if (p->second.hash != f.hash)
            for (const DeltaEntry& d : f.deltas)
                if (d.from == p->second.hash) newest = StepEntry{d.from, f.hash, d.path, d.size};
        // Ends the walk when a file returns to earlier contents. For versions A, B, A the first
        // step leads from B to A; the next would start from A, which is already visited, so the
        // chain stops at one step.
        std::set<std::string> visited{f.hash};
        std::string at = f.hash;
        while (f.steps.size() + 1 < keep_releases) {
            // Points into `newest` or the previous release's entry, never into f.steps, so the
            // push_back below cannot leave it dangling.
            const StepEntry* link = newest && newest->to == at ? &*newest : nullptr;
            const bool carried = link == nullptr;
            if (carried)
                for (const StepEntry& s : p->second.steps)
                    if (s.to == at && !s.path.empty()) {
                        link = &s;
                        break;
                    }
            if (link == nullptr || !visited.insert(link->from).second) break;
            if (carried) {
                const fs::path from_file = previous->root / path_from_utf8(release::PACK_DIR) / path_from_utf8(link->path);
                const fs::path copy = pack_dir / path_from_utf8(link->path);
                std::error_code ec;
                // Steps found so far stay. The older ones are given up with this one, because they
                // only lead to the version it starts from.
                if (fs::file_size(from_file, ec) != static_cast<std::uintmax_t>(link->size) || ec) {
                    note("warning: the step " + link->path + " of --previous is missing or not of its listed size; "
                         "players further behind on " + f.rel + " get its packed form");
                    break;
                }
                // make_deltas may have carried the same file over already.
                if (!fs::exists(copy, ec)) {
                    create_dirs(copy.parent_path());
                    link_or_copy(from_file, copy);
                }
                ++summary.carried;
            }
            f.steps.push_back(*link);
            ++summary.listed;
            at = link->from;
        }
    }
    return summary;
}

Removed removed_files(const std::vector<ClientFile>& files, const std::vector<const Previous*>& bases,
                      std::size_t keep_releases) {
    std::set<std::string> present;
    for (const ClientFile& f : files) present.insert(f.rel);
    std::map<std::string, std::vector<std::string>> removed;
    Removed out;
    // Notes one digest for a path: empty ones are ignored, repeats are stored once, and the path
    // keeps the smallest age given. Ages 2 and 1 leave it at 1.
    const auto add = [&](const std::string& rel, const std::string& digest, std::int64_t age) {
        if (digest.empty()) return;
        std::vector<std::string>& digests = removed[rel];
        if (std::find(digests.begin(), digests.end(), digest) == digests.end()) digests.push_back(digest);
        const auto [it, fresh] = out.age.try_emplace(rel, age);
        if (!fresh) it->second = std::min(it->second, age);
    };
    for (const Previous* b : bases)
        for (const auto& [rel, entry] : b->entries) {
            if (present.count(rel) != 0) continue;
            add(rel, entry.hash, 1);
            // Players further behind may hold a version a step or a delta starts from.
            for (const StepEntry& s : entry.steps) add(rel, s.from, 1);
            for (const DeltaEntry& d : entry.deltas) add(rel, d.from, 1);
        }
    if (!bases.empty()) {
        // kept[0] gets age 2, kept[1] age 3, and so on while the age is below keep_releases; with
        // 3 only kept[0] is read.
        const Previous& previous = *bases.front();
        // The releases before it that its folder keeps: a version a player on one of them
        // holds, of a file changed there without a step, is known from that list alone.
        for (std::size_t i = 0; i < previous.kept.size() && i + 2 < keep_releases; ++i)
            for (const auto& [rel, digest] : previous.kept[i].digests)
                if (present.count(rel) == 0) add(rel, digest, static_cast<std::int64_t>(i) + 2);
        for (const auto& [rel, digest] : previous.removed) {
            if (present.count(rel) != 0) continue;
            const auto known = previous.removed_age.find(rel);
            // A path without a recorded age counts as 1. With keep_releases at 3, an age of 1
            // becomes 2 and stays, while 2 becomes 3 and the record is skipped; the path itself
            // remains if something above has added it.
            const std::int64_t age = (known == previous.removed_age.end() ? 1 : known->second) + 1;
            if (age >= static_cast<std::int64_t>(keep_releases)) continue;
            add(rel, digest, age);
        }
    }
    for (const auto& [rel, digests] : removed)
        for (const std::string& digest : digests) out.records.emplace_back(rel, digest);
    for (auto it = out.age.begin(); it != out.age.end();)
        it = removed.count(it->first) != 0 ? std::next(it) : out.age.erase(it);
    return out;
}

}  // namespace k9::publish
