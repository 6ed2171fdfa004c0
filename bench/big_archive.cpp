// One archive past zstd's window: a player's folder of release 1.0 with a 3 GiB archive
// brought to 1.1 (16 scattered edits) by the real UpdateThread (bench_pass_runner), from
// nginx (HTTPS) behind bench_latency_proxy at 40 ms with the line capped at 100 Mbit/s. The
// releases come from the real kelmora9-publish: 1.0 alone, 1.1 with --previous 1.0, which
// makes the archive's delta in segments.
//
// Its segmented floor in the same run: the zstd CLI's --patch-from delta (level 3,
// --long=31) of each 1 GiB segment of the new archive against the old archive from 512 MiB
// before to 512 MiB after the same place (cut out with dd), plus the patch list; its time is
// those bytes at the line's rate plus dd writing the new archive's bytes with a flush to the
// disk. Beside it, rsync's literal data for the same change (`rsync --stats
// --no-whole-file`, the old archive as the destination). Printed: bytes on the line (counted
// by the proxy, both directions) and time of the pass and of its floor, the ratios, the
// pass's peak RSS and peak RssAnon, and whether the folder ends equal to 1.1.
//
//   bench_big_archive [--gib N] [--rtt MS] [--rate MBIT] [--http] [--data DIR] [--keep-data]
//                     [--no-publish]
//
// --no-publish takes the releases a run with --keep-data left in the data folder.
//
// Edits: 8 overwrites of 4 KiB, 4 insertions and 4 deletions of 2 KiB at places of a fixed
// seed, so runs compare.

#include "bench_support.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <random>

using namespace k9;
using namespace k9::bench;

namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
// The floor handles the new archive in pieces of this size. A piece with REACH on both sides spans
// at most 1 GiB + 2 * 512 MiB = 2 GiB of the old archive, which is 2^31 bytes, the window that
// zstd's --long=31 gives. Raising either constant would push part of the old data out of that
// window.
constexpr std::uint64_t SEGMENT = GIB;
constexpr std::uint64_t REACH = GIB / 2;
const char* const ARCHIVE = "pack/world.epk";

// The defaults are the setup the targets in run() are judged at. main() clamps gib to at least 1
// and the rate to at least 1 Mbit/s, so edit_archive has room to place its edits and the division
// by the line rate has a non-zero divisor.
struct Options {
    std::uint64_t gib = 3;
    int rtt_ms = 40;
    double rate_mbit = 100;
    bool tls = true;
    bool keep = false;
    bool publish = true;  // false: the releases a kept run published
    fs::path data = fs::temp_directory_path() / "k9bench" / "big-archive";
};

// Random bytes of a fixed seed.
class Bytes {
public:
    // A xorshift state of zero would stay zero forever, so the seed is mixed with a multiplier and
    // an added constant; seed 0 also starts from a non-zero state.
    explicit Bytes(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
    std::uint64_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_;
    }
    // Takes 8 bytes per draw and cuts the last one: n = 2048 uses 256 draws, n = 10 uses two and
    // keeps 2 bytes of the second. The unused bytes are dropped, so how a length is split over
    // calls changes the bytes that follow.
    void append(std::string& out, std::size_t n) {
        const std::size_t end = out.size() + n;
        while (out.size() < end) {
            const std::uint64_t v = next();
            out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, end - out.size()));
        }
    }

private:
    std::uint64_t x_;
};

// An empty block is fine and writes nothing; edit_archive relies on this for deletions. A failed
// stream stays failed, so this check also catches an earlier unchecked write to the same stream.
void write_all(std::ofstream& out, const std::string& block, const fs::path& path) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) throw std::runtime_error("cannot write " + utf8_from_path(path));
}

// Like a packed game archive: 4 KiB blocks, one in eight of them text, the others
// incompressible; written a MiB at a time.
void write_archive(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    static const char* const WORDS[] = {"mesh ", "texture ", "bone ", "sound ", "map ", "quest ",
                                        "npc ",  "item ",    "skill ", "effect ", "shader ", "anim "};
    // All content follows from this one sequence of draws. An added, dropped or reordered next()
    // call changes the rest of the archive, and results no longer compare with earlier runs.
    Bytes bytes(seed);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (std::uint64_t done = 0; done < size;) {
        block.clear();
        while (block.size() < (1u << 20) && done + block.size() < size) {
            // The last block is cut so that the file ends at exactly `size`; both the bytes
            // already written and those waiting in `block` count towards it.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(4096, size - done - block.size()));
            // One draw decides the type of the whole block, then further draws fill it. The last
            // word of a text block is cut to fit, so text and random blocks both keep to n bytes.
            if (bytes.next() % 8 == 0) {
                const std::size_t end = block.size() + n;
                while (block.size() < end) {
                    const char* w = WORDS[bytes.next() % 12];
                    block.append(w, std::min(std::strlen(w), end - block.size()));
                }
            } else {
                bytes.append(block, n);
            }
        }
        write_all(out, block, path);
        done += block.size();
    }
}

// The next release: 16 edits at random places of the old archive, streamed through.
void edit_archive(const fs::path& from, const fs::path& to) {
    enum Kind { overwrite, insert, erase };
    const std::uint64_t size = fs::file_size(from);
    std::mt19937_64 rng(20270102);
    Bytes bytes(77);
    // Places stop 4096 bytes short of the end, so a single overwrite fits whole. The subtraction
    // is unsigned and needs an archive of at least 4 KiB, which the 1 GiB minimum gives.
    std::uniform_int_distribution<std::uint64_t> place(0, size - 4096);
    std::vector<std::pair<std::uint64_t, Kind>> edits;
    // Edits 0 to 7 are overwrites, 8 to 11 insertions and 12 to 15 deletions. Four insertions and
    // four deletions of 2 KiB cancel out, so the new archive normally has the old one's length,
    // while the data between them is shifted by multiples of 2 KiB.
    for (int i = 0; i < 16; ++i) edits.emplace_back(place(rng), i < 8 ? overwrite : i < 12 ? insert : erase);
    // The old archive is read once from front to back, so the edits must come in ascending order
    // of place.
    std::sort(edits.begin(), edits.end());
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::string buf(1u << 20, '\0');
    std::uint64_t cursor = 0;
    // Copies old bytes from `cursor` up to `end` and does nothing when the cursor is already
    // there. It relies on the read position of `in` being equal to `cursor`. Its writes are not
    // checked here: a failure sticks to `out` and shows in the next write_all or after close().
    const auto copy_to = [&](std::uint64_t end) {
        while (cursor < end) {
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), end - cursor));
            in.read(buf.data(), n);
            if (in.gcount() != n) throw std::runtime_error("cannot read " + utf8_from_path(from));
            out.write(buf.data(), n);
            cursor += static_cast<std::uint64_t>(n);
        }
    };
    for (auto [at, kind] : edits) {
        // Where an edit starts inside the range a previous one consumed, it is applied at the
        // cursor instead. For example, an overwrite at 1000 moves the cursor to 5096, so a
        // deletion placed at 3000 removes 5096 to 7143. Without the max, intent and cursor would
        // disagree.
        copy_to(std::max(at, cursor));
        std::string piece;
        if (kind == overwrite || kind == insert) bytes.append(piece, kind == overwrite ? 4096 : 2048);
        write_all(out, piece, to);
        // An overwrite skips as many old bytes as it wrote, a deletion skips 2 KiB and wrote
        // nothing, and an insertion skips nothing. The skip is limited to what is left, since
        // edits pushed forward near the end could otherwise run past it.
        if (kind != insert) {
            const std::uint64_t skip = std::min<std::uint64_t>(size - cursor, kind == overwrite ? 4096 : 2048);
            // The skipped bytes were not read, so the stream has to be moved along with the cursor
            // or copy_to would copy the replaced or deleted data after all.
            in.seekg(static_cast<std::streamoff>(cursor + skip));
            cursor += skip;
        }
    }
    copy_to(size);
    // Closing flushes the buffered tail, so only a check after it can see a write error in the
    // last bytes.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + utf8_from_path(to));
}

// Release folders of the game client: the archive and a few small files beside it.
void make_clients(const Options& opt, const fs::path& root) {
    // The stamp records just the size and this version text. After a change to the way the content
    // is made, the text has to change too, or a kept data folder goes on serving the old releases.
    const std::string stamp = std::to_string(opt.gib) + " GiB v1\n";
    const fs::path stamp_file = root / "generated.txt";
    if (fs::exists(stamp_file) && read_file(stamp_file) == stamp) return;
    fs::remove_all(root);
    std::printf("generating releases 1.0 and 1.1: one archive of %llu GiB...\n",
                static_cast<unsigned long long>(opt.gib));
    std::fflush(stdout);
    for (const char* v : {"1.0", "1.1"}) {
        fs::create_directories(root / v / "data");
        for (int i = 0; i < 5; ++i) {
            const std::string content = make_content(4000 + 1000 * static_cast<std::size_t>(i), 100 + i);
            std::ofstream(root / v / "data" / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
                .write(content.data(), static_cast<std::streamsize>(content.size()));
        }
    }
    write_archive(root / "1.0" / ARCHIVE, opt.gib * GIB, 4242);
    // edit_archive opens its output directly and, unlike write_archive, does not create the parent
    // folder.
    fs::create_directories((root / "1.1" / ARCHIVE).parent_path());
    edit_archive(root / "1.0" / ARCHIVE, root / "1.1" / ARCHIVE);
    // Written last, so a generation that was interrupted leaves no stamp and the next run starts
    // again from an empty folder.
    std::ofstream(stamp_file) << stamp;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // A missing file gives the size -1 and so differs from an existing one. When both are missing
    // the sizes agree, and the error code makes the result false.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The last reads come back short, so the counts are compared first and only that many
        // bytes of the buffers; what lies beyond is left over from the block before.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

// "" when `game` holds exactly the files of `client` with the same bytes; else what differs.
std::string compare_folders(const fs::path& game, const fs::path& client) {
    // Two walks are needed: the first finds files that are missing or changed in `game`, the
    // second only counts. Once every wanted file is known to be there, a different count can only
    // mean extra files, for example "7 files instead of 6". Folders are not counted, so an empty
    // one left behind goes unnoticed.
    std::size_t want = 0, have = 0;
    std::string wrong;
    for (const auto& e : fs::recursive_directory_iterator(client)) {
        if (!e.is_regular_file()) continue;
        ++want;
        const fs::path mine = game / e.path().lexically_relative(client);
        if (wrong.empty() && !same_bytes(mine, e.path())) wrong = utf8_from_path(e.path().lexically_relative(client));
    }
    for (const auto& e : fs::recursive_directory_iterator(game))
        if (e.is_regular_file()) ++have;
    if (!wrong.empty()) return wrong + " differs";
    if (have != want) return std::to_string(have) + " files instead of " + std::to_string(want);
    return {};
}

std::string bytes_text(double b) {
    char out[64];
    // Decimal units, to match a line rate in Mbit: 1500000 gives "1.50 MB" and 58368 gives "58.4
    // kB".
    if (b >= 1e6) std::snprintf(out, sizeof out, "%.2f MB", b / 1e6);
    else std::snprintf(out, sizeof out, "%.1f kB", b / 1e3);
    return out;
}

// bench_latency_proxy in front of `upstream_port` with a capped line; stop() gives the bytes
// it carried.
class Proxy {
public:
    Proxy(int upstream_port, int rtt_ms, double rate_mbit, const fs::path& log) : log_(log) {
        port_ = free_port();
        const std::string exe = utf8_from_path(own_folder() / "bench_latency_proxy");
        const std::string port = std::to_string(port_), up = std::to_string(upstream_port),
                          rtt = std::to_string(rtt_ms), rate = std::to_string(rate_mbit);
        // stop() takes its counts from this file, so an old log must not be there to be read in
        // place of the new one.
        fs::remove(log_);
        pid_ = ::fork();
        if (pid_ == 0) {
            // In the child, standard output goes to the log, where stop() looks for the proxy's
            // totals. The exec then replaces the process; if it fails, _exit leaves without
            // running the parent's exit handlers or flushing its copied output buffers.
            const int fd = ::open(utf8_from_path(log_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
            ::execl(exe.c_str(), exe.c_str(), port.c_str(), "127.0.0.1", up.c_str(), rtt.c_str(), rate.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls for up to 500 * 10 ms = 5 s, because the pass must not start before the proxy
        // accepts connections.
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("the latency proxy did not start (" + exe + ")");
    }
    ~Proxy() { stop(); }
    // A copy would hold the same process id, and both objects would signal and reap it.
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    int port() const { return port_; }
    // May be called again, as the destructor does after an explicit stop: the process is ended
    // once and the log is just read anew. Waiting for the exit before reading matters, since the
    // totals are only complete when the proxy has gone.
    unsigned long long stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::ifstream in(log_);
        std::string line;
        // Lines that don't match leave both counts alone, and the last line that matches wins.
        unsigned long long up = 0, down = 0;
        while (std::getline(in, line)) std::sscanf(line.c_str(), "carried %llu bytes up, %llu bytes down", &up, &down);
        return up + down;
    }

private:
    fs::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Publishes the folder `clients`/`version` into `out` and throws on a non-zero status, so callers
// use the result only for its time and memory. The log is kept for the error message, and its
// lines about deltas are repeated on the console.
CommandResult publish(const fs::path& clients, const std::string& version, const fs::path& out,
                      const std::vector<std::string>& extra, const fs::path& log) {
    std::vector<std::string> argv{utf8_from_path(own_folder() / "kelmora9-publish"), "--client",
                                  utf8_from_path(clients / version), "--version", version, "--out",
                                  utf8_from_path(out)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::remove(log);
    const CommandResult r = run_command(argv, log);
    if (r.status != 0) throw std::runtime_error("kelmora9-publish " + version + " failed (see " + utf8_from_path(log) + ")");
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("deltas:") != std::string::npos) std::printf("  %s\n", line.c_str());
    return r;
}

// The two iflag values make dd read skip and count as bytes; without them they would be numbers of
// 1 MiB blocks. A size of 0 gives an empty file, which segmented_floor uses when no old data lies
// near a segment.
void dd_range(const fs::path& from, const fs::path& to, std::uint64_t start, std::uint64_t size) {
    const CommandResult r = run_command({"dd", "if=" + utf8_from_path(from), "of=" + utf8_from_path(to), "bs=1M",
                                         "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(start),
                                         "count=" + std::to_string(size), "status=none"});
    if (r.status != 0) throw std::runtime_error("dd could not cut " + utf8_from_path(from));
}

struct Floor {
    unsigned long long bytes = 0;   // the segments' deltas and the list
    double zstd_seconds = 0;
    double disk_seconds = 0;        // dd writing the new archive's bytes, flushed
    std::uint64_t written = 0;
};

// Computes what the pass is measured against. `work` is a scratch folder that is emptied before
// the disk test and removed at the end, so it must not hold anything else.
Floor segmented_floor(const fs::path& old_file, const fs::path& new_file, const fs::path& list, const fs::path& work) {
    Floor f;
    fs::create_directories(work);
    const std::uint64_t old_size = fs::file_size(old_file), new_size = fs::file_size(new_file);
    for (std::uint64_t at = 0; at < new_size; at += SEGMENT) {
        const std::uint64_t size = std::min(SEGMENT, new_size - at);
        // With two 3 GiB archives the windows are 0 to 1.5 GiB, 0.5 to 2.5 GiB and 1.5 to 3 GiB.
        // The comparison with REACH keeps the unsigned subtraction from wrapping for the first
        // segment, and the limits to old_size cover a new archive that is longer than the old one.
        const std::uint64_t from = std::min(at > REACH ? at - REACH : 0, old_size);
        const std::uint64_t to = std::min(at + size + REACH, old_size);
        dd_range(new_file, work / "segment", at, size);
        dd_range(old_file, work / "window", from, to > from ? to - from : 0);
        const CommandResult z = run_command({"zstd", "-q", "-f", "-3", "--long=31",
                                             "--patch-from=" + utf8_from_path(work / "window"),
                                             utf8_from_path(work / "segment"), "-o", utf8_from_path(work / "out.zst")});
        if (z.status != 0) throw std::runtime_error("zstd --patch-from failed on a segment");
        // Kept for the printout only. The floor's time in run() is made of the line and the disk,
        // without the work of making the deltas.
        f.zstd_seconds += z.seconds;
        f.bytes += fs::file_size(work / "out.zst");
    }
    f.bytes += fs::file_size(list);
    // The segment files go and the disk is synced before dd is timed, so that their pending writes
    // are not charged to the floor.
    fs::remove_all(work);
    fs::create_directories(work);
    f.written = new_size;
    sync_disk();
    // The count is rounded up to whole MiB: 3 GiB gives 3072 blocks, one byte more gives 3073.
    // conv=fdatasync makes dd flush before it exits, so its time covers the disk and not just the
    // page cache.
    const CommandResult dd = run_command({"dd", "if=/dev/zero", "of=" + utf8_from_path(work / "floor.dd"), "bs=1M",
                                          "count=" + std::to_string((new_size + (1u << 20) - 1) >> 20),
                                          "conv=fdatasync", "status=none"});
    if (dd.status != 0) throw std::runtime_error("dd failed");
    f.disk_seconds = dd.seconds;
    fs::remove_all(work);
    return f;
}

// rsync's literal data for the change: the old archive as the destination, the delta
// algorithm forced (a local copy would otherwise send the whole file).
unsigned long long rsync_literal(const fs::path& old_file, const fs::path& new_file, const fs::path& work) {
    fs::create_directories(work);
    const fs::path dest = work / "world.epk";
    // rsync updates its destination, so it works on a copy and release 1.0 stays intact. cp is not
    // asked to keep the file time, and should not be: the two archives normally have equal
    // lengths, and rsync skips a file when both size and time match.
    if (run_command({"cp", "--reflink=auto", utf8_from_path(old_file), utf8_from_path(dest)}).status != 0)
        throw std::runtime_error("cannot copy the old archive for rsync");
    const fs::path log = work / "rsync.log";
    const CommandResult r = run_command({"rsync", "--stats", "--no-whole-file", utf8_from_path(new_file),
                                         utf8_from_path(dest)},
                                        log);
    if (r.status != 0) throw std::runtime_error("rsync failed (see " + utf8_from_path(log) + ")");
    std::ifstream in(log);
    std::string line;
    unsigned long long literal = 0;
    while (std::getline(in, line)) {
        const auto at = line.find("Literal data: ");
        if (at == std::string::npos) continue;
        std::string digits;
        // The number may have commas between its digits: "58,368 bytes" is collected as 58368 and
        // the space ends it. The offset 14 is the length of the text searched for.
        for (char c : line.substr(at + 14))
            if (c >= '0' && c <= '9') digits += c;
            else if (c != ',') break;
        literal = std::stoull(digits);
    }
    fs::remove_all(work);
    return literal;
}

struct PassResult {
    double seconds = 0;
    unsigned long long line_bytes = 0;
    long hwm_kib = 0;
    long anon_kib = 0;
    std::string folder;
};

// Both passes get the same `work`, so the version file and the data folder written by the first
// are found by the second. The status is returned unchecked and the callers test it. Syncing first
// keeps earlier writes out of the measured time.
CommandResult start_pass(const std::string& base, const std::string& release, const fs::path& game,
                         const fs::path& work, const std::string& ca, const fs::path& log) {
    fs::remove(log);
    sync_disk();
    return run_command({utf8_from_path(own_folder() / "bench_pass_runner"),
                        base + "/" + release + "/Kelmora9patcherlist/patchlist.json", base + "/" + release + "/Kelmora9",
                        utf8_from_path(game), utf8_from_path(work / "version.pkl"), ca, utf8_from_path(work / "data")},
                       log);
}

// Returns 0 when every target is met and 3 when one is missed; failures along the way are thrown.
// The folders are prepared in a fixed order, since the pass, the comparison and the floor all read
// the generated clients and the published releases.
int run(const Options& opt) {
    std::printf("load average at start: %s; %s, %d ms, line %.0f Mbit/s\n", load_average().c_str(),
                opt.tls ? "HTTPS" : "plain HTTP", opt.rtt_ms, opt.rate_mbit);
    const fs::path clients = opt.data / "clients";
    make_clients(opt, clients);
    const fs::path rel = opt.data / "releases";
    // With --no-publish the releases are still made when the 1.1 patch list is absent. Version 1.0
    // has to be published first, because its output is what --previous reads.
    if (opt.publish || !fs::exists(rel / "1.1" / "Kelmora9patcherlist" / "patchlist.json")) {
        fs::remove_all(rel);
        fs::create_directories(rel);
        std::printf("publishing (load %s)\n", load_average().c_str());
        std::fflush(stdout);
        publish(clients, "1.0", rel / "1.0", {}, opt.data / "publish-1.0.log");
        const CommandResult with_delta = publish(clients, "1.1", rel / "1.1", {"--previous", utf8_from_path(rel / "1.0")},
                                                 opt.data / "publish-1.1.log");
        std::printf("publisher, 1.1 with the delta in segments: %.1f s, peak RSS %.0f MiB (load %s)\n",
                    with_delta.seconds, with_delta.max_rss_kib / 1024.0, load_average().c_str());
        std::fflush(stdout);
    }

    std::optional<TlsFiles> tls;
    if (opt.tls) tls = make_tls_files(opt.data / "tls");
    // Nginx gets a pointer into `tls`, which is declared before it and therefore outlives it.
    Nginx nginx(rel, opt.data / "nginx", tls ? &*tls : nullptr);
    const std::string scheme = opt.tls ? "https" : "http";
    const std::string ca = tls ? utf8_from_path(tls->cert) : std::string();

    // The player: 1.0 in place, its digest cache kept from the start before.
    const fs::path work = opt.data / "run";
    fs::remove_all(work);
    fs::create_directories(work / "data");
    const fs::path game = work / "game";
    // The target must not exist yet: cp -r then makes `game` itself the copy, whereas into an
    // existing folder it would create game/1.0.
    if (run_command({"cp", "-r", utf8_from_path(clients / "1.0"), utf8_from_path(game)}).status != 0)
        throw std::runtime_error("cannot copy release 1.0");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the digest cache's margin
    const std::string direct = scheme + "://127.0.0.1:" + std::to_string(nginx.port());
    // This pass fills the digest cache and talks to nginx directly, so neither its time nor its
    // bytes enter the measurement.
    if (start_pass(direct, "1.0", game, work, ca, work / "warm.log").status != 0)
        throw std::runtime_error("the pass at release 1.0 failed (see warm.log)");

    PassResult p;
    {
        // A fresh proxy for the measured pass alone, so its totals contain nothing else. It is
        // stopped straight after the pass because the byte counts are read then.
        Proxy proxy(nginx.port(), opt.rtt_ms, opt.rate_mbit, work / "proxy.log");
        const std::string base = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
        const CommandResult r = start_pass(base, "1.1", game, work, ca, work / "pass.log");
        p.line_bytes = proxy.stop();
        p.seconds = r.seconds;
        std::ifstream log(work / "pass.log");
        std::string line;
        while (std::getline(log, line))
            std::sscanf(line.c_str(), "[bench] peak VmHWM %ld kB, peak RssAnon %ld kB", &p.hwm_kib, &p.anon_kib);
        if (r.status != 0) throw std::runtime_error("1.0 -> 1.1: the pass failed (see " + utf8_from_path(work / "pass.log") + ")");
    }
    p.folder = compare_folders(game, clients / "1.1");
    // Only reached when the pass succeeded; after a failure the folder stays, with the logs that
    // the error messages point to.
    fs::remove_all(work);

    const Floor f = segmented_floor(clients / "1.0" / ARCHIVE, clients / "1.1" / ARCHIVE,
                                    rel / "1.1" / "Kelmora9patcherlist" / "patchlist.json", opt.data / "floor");
    const unsigned long long literal = rsync_literal(clients / "1.0" / ARCHIVE, clients / "1.1" / ARCHIVE,
                                                     opt.data / "rsync");
    // 100 Mbit/s is 12.5 million bytes per second, so 1 MB of deltas takes 0.08 s. Line and disk
    // time are added up, as if nothing were written while receiving.
    const double rate_bytes = opt.rate_mbit * 1e6 / 8;
    const double line_s = static_cast<double>(f.bytes) / rate_bytes;
    const double floor_s = line_s + f.disk_seconds;
    const double byte_ratio = static_cast<double>(p.line_bytes) / static_cast<double>(f.bytes);
    const double rsync_ratio = static_cast<double>(p.line_bytes) / static_cast<double>(literal);
    const double time_ratio = p.seconds / floor_s;
    const char* name = "1.0 -> 1.1, one archive in segments";
    std::printf("(floor: zstd --patch-from made the segments' deltas in %.1f s; load %s)\n", f.zstd_seconds,
                load_average().c_str());
    std::printf("%s: pass %s on the line in %.2f s | segmented floor %s, line %.2f s + dd writing %s %.2f s = %.2f s\n",
                name, bytes_text(static_cast<double>(p.line_bytes)).c_str(), p.seconds,
                bytes_text(static_cast<double>(f.bytes)).c_str(), line_s,
                bytes_text(static_cast<double>(f.written)).c_str(), f.disk_seconds, floor_s);
    std::printf("%s: bytes %.2f x the floor (target <= 1.5: %s), %.2f x rsync's literal data %s (target < 1: %s)\n",
                name, byte_ratio, byte_ratio <= 1.5 ? "OK" : "OVER", rsync_ratio,
                bytes_text(static_cast<double>(literal)).c_str(), rsync_ratio < 1 ? "OK" : "OVER");
    std::printf("%s: time %.2f x the floor (target <= 1.3: %s)\n", name, time_ratio, time_ratio <= 1.3 ? "OK" : "OVER");
    // The verdict rests on RssAnon. The peak RSS also counts resident pages of mapped files, so it
    // is printed for information and has no target.
    std::printf("%s: peak RSS %.1f MiB, peak RssAnon %.1f MiB (target < 96: %s)\n", name, p.hwm_kib / 1024.0,
                p.anon_kib / 1024.0, p.anon_kib < 96 * 1024 ? "OK" : "OVER");
    std::printf("%s: folder %s\n", name, p.folder.empty() ? "equal to 1.1, file for file" : ("WRONG: " + p.folder).c_str());
    std::printf("load average at end: %s\n", load_average().c_str());
    std::fflush(stdout);
    // The limits appear here and again in the lines printed above; change both together, or the
    // printed verdicts and the exit status will disagree.
    const bool ok = p.folder.empty() && byte_ratio <= 1.5 && rsync_ratio < 1 && time_ratio <= 1.3 &&
                    p.anon_kib < 96 * 1024;
    // Removes the whole data folder, including one named with --data and the releases that
    // --no-publish would reuse. A run that threw does not get here and leaves everything in place.
    if (!opt.keep) fs::remove_all(opt.data);
    return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // as an unknown argument with status 2.
        const bool has_value = i + 1 < argc;
        // Text that is not a number parses as 0 and is raised to the minimum, so "--gib x" means 1
        // GiB.
        if (a == "--gib" && has_value) opt.gib = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--rtt" && has_value) opt.rtt_ms = std::max(0, std::atoi(argv[++i]));
        else if (a == "--rate" && has_value) opt.rate_mbit = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--data" && has_value) opt.data = path_from_utf8(argv[++i]);
        else if (a == "--http") opt.tls = false;
        else if (a == "--keep-data") opt.keep = true;
        else if (a == "--no-publish") opt.publish = false;
        else {
            std::cerr << "bench_big_archive: unknown argument " << a << "\n";
            return 2;
        }
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "bench_big_archive: " << e.what() << std::endl;
        return 1;
    }
}
