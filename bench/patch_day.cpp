// Patch day through a real line: players 1, 2, 3 and 10 releases behind brought to 1.6 by
// the real UpdateThread (bench_pass_runner), from nginx (HTTPS) behind bench_latency_proxy at
// 40 ms with the line capped at 100 Mbit/s for all connections together. The releases come
// from the real kelmora9-publish, each with --previous alone (its step deltas from the
// release before; the chain's older steps carried over) and --keep-releases as many as
// there are; beside them 1.6 once more without any earlier release (what players download
// where no deltas are made: "today").
//
// Floor in the same run: the zstd CLI's --patch-from delta (level 3, a window over the whole
// file) of each changed archive from the player's version, plus the packed form of each new
// or changed small file, plus the patch list; its time is its bytes at the line's rate plus
// dd writing the bytes of the new files with a flush to the disk. Beside it rsync's literal
// data for the same change (rsync --stats, its delta algorithm, from the player's folder to
// 1.6). Printed for each player: bytes on the line (counted by the proxy, both directions)
// and time of the pass, the floor's bytes and time, rsync's literal data, the ratios, the
// pass's peak RSS and RssAnon, and whether the folder ends equal to 1.6 file for file
// (removed files gone); for each release the publisher's time, its peak memory and the
// list's size. Each pass finds the digest cache its player's patcher kept from the start
// before, as a player's would.
//
//   bench_patch_day [--archives N] [--archive-mib N] [--small-files N] [--rtt MS]
//                   [--rate MBIT] [--players 1,2,3,10] [--http] [--no-today] [--data DIR]
//                   [--keep-data]
//
// Defaults: 4 archives of 256 MiB, 2,000 small files of 1-16 KiB, 40 ms, 100 Mbit/s.
// Release steps: per archive 16 edits at random places (8 overwrites of 4 KiB, 4 insertions
// and 4 deletions of 2 KiB); 5 % of the small files get new content, 1 % are removed, 20
// are new. Every random choice comes from a fixed seed, so runs compare.

#include "bench_support.h"
#include "update/list/patch_list.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

using namespace k9;
using namespace k9::bench;

namespace {

struct Options {
    int archives = 4;
    std::size_t archive_mib = 256;
    int small_files = 2000;
    int rtt_ms = 40;
    double rate_mbit = 100;
    std::vector<int> players{1, 2, 3, 10};  // releases behind 1.6
    bool tls = true;
    bool today = true;
    bool keep = false;
    fs::path data = fs::temp_directory_path() / "k9bench" / "patch-day";
};

// Random bytes of a fixed seed.
class Bytes {
public:
    explicit Bytes(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
    std::uint64_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_;
    }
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

// Like a packed game archive: 4 KiB blocks, one in eight of them text (names, tables), the
// others incompressible.
void write_archive(const fs::path& path, std::size_t size, std::uint64_t seed) {
    static const char* const WORDS[] = {"mesh ", "texture ", "bone ", "sound ", "map ", "quest ",
                                        "npc ",  "item ",    "skill ", "effect ", "shader ", "anim "};
    Bytes bytes(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (std::size_t done = 0; done < size;) {
        block.clear();
        while (block.size() < (1u << 20) && done + block.size() < size) {
            const std::size_t n = std::min<std::size_t>(4096, size - done - block.size());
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
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        done += block.size();
    }
    if (!out) throw std::runtime_error("cannot write " + utf8_from_path(path));
}

// The next release of an archive: 8 overwrites of 4 KiB, 4 insertions and 4 deletions of
// 2 KiB, at random places of the old one.
void edit_archive(const fs::path& from, const fs::path& to, std::mt19937_64& rng, Bytes& bytes) {
    enum Kind { overwrite, insert, erase };
    const std::string old = read_file(from);
    std::vector<std::pair<std::size_t, Kind>> edits;
    std::uniform_int_distribution<std::size_t> place(0, old.size() > 4096 ? old.size() - 4096 : 0);
    for (int i = 0; i < 16; ++i) edits.emplace_back(place(rng), i < 8 ? overwrite : i < 12 ? insert : erase);
    std::sort(edits.begin(), edits.end());
    std::string out;
    out.reserve(old.size() + 8192);
    std::size_t cursor = 0;
    for (auto [at, kind] : edits) {
        at = std::max(at, cursor);
        out.append(old, cursor, at - cursor);
        cursor = at;
        if (kind == overwrite) {
            bytes.append(out, 4096);
            cursor = std::min(old.size(), at + 4096);
        } else if (kind == insert) {
            bytes.append(out, 2048);
        } else {
            cursor = std::min(old.size(), at + 2048);
        }
    }
    out.append(old, cursor, std::string::npos);
    std::ofstream(to, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
}

std::string archive_rel(int i) { return "pack/archive" + std::to_string(i) + ".epk"; }
std::string small_rel(int i) { return "data/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".dat"; }

void write_small(const fs::path& root, const std::string& rel, std::uint64_t seed, std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> size_of(1024, 16 * 1024);
    const fs::path path = root / path_from_utf8(rel);
    fs::create_directories(path.parent_path());
    const std::string content = make_content(size_of(rng), seed);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The release `behind` releases before 1.6: 1.5, 1.4, ... 1.0, then 0.9, 0.8, ...
std::string version_behind(int behind) {
    return behind <= 6 ? "1." + std::to_string(6 - behind) : "0." + std::to_string(16 - behind);
}

// A game client folder per release, oldest first, 1.6 last; generated once and kept while
// the data folder is.
struct Clients {
    fs::path root;
    std::vector<std::string> versions;
    fs::path of(const std::string& v) const { return root / v; }
};

Clients make_clients(const Options& opt) {
    Clients c{opt.data / "clients", {}};
    const int oldest = *std::max_element(opt.players.begin(), opt.players.end());
    for (int b = oldest; b >= 0; --b) c.versions.push_back(version_behind(b));
    std::ostringstream stamp;
    stamp << opt.archives << ' ' << opt.archive_mib << ' ' << opt.small_files << ' ' << oldest << " v2\n";
    const fs::path stamp_file = c.root / "generated.txt";
    if (fs::exists(stamp_file) && read_file(stamp_file) == stamp.str()) return c;
    fs::remove_all(c.root);
    std::printf("generating releases %s to 1.6: %d archives of %zu MiB, %d small files...\n",
                c.versions.front().c_str(), opt.archives, opt.archive_mib, opt.small_files);
    std::fflush(stdout);
    std::mt19937_64 rng(20261217);
    Bytes edits(77);
    const fs::path first = c.of(c.versions.front());
    fs::create_directories(first / "pack");
    for (int a = 0; a < opt.archives; ++a)
        write_archive(first / archive_rel(a), opt.archive_mib << 20, static_cast<std::uint64_t>(a) + 1000);
    std::set<int> present;
    for (int i = 0; i < opt.small_files; ++i) {
        write_small(first, small_rel(i), static_cast<std::uint64_t>(i) + 1, rng);
        present.insert(i);
    }
    int next_id = opt.small_files;
    std::uint64_t content_seed = 1000000;
    for (std::size_t step = 1; step < c.versions.size(); ++step) {
        const fs::path from = c.of(c.versions[step - 1]), to = c.of(c.versions[step]);
        fs::create_directories(to / "pack");
        for (int a = 0; a < opt.archives; ++a) edit_archive(from / archive_rel(a), to / archive_rel(a), rng, edits);
        // 1 % removed, 5 % of the rest changed, 20 new.
        std::vector<int> ids(present.begin(), present.end());
        std::shuffle(ids.begin(), ids.end(), rng);
        const std::size_t removed = ids.size() / 100, changed = ids.size() * 5 / 100;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::string rel = small_rel(ids[k]);
            if (k < removed) {
                present.erase(ids[k]);
            } else if (k < removed + changed) {
                write_small(to, rel, ++content_seed, rng);
            } else {
                // Unchanged: the same bytes, linked (a player's folder and the releases copy them).
                fs::create_directories((to / path_from_utf8(rel)).parent_path());
                fs::create_hard_link(from / path_from_utf8(rel), to / path_from_utf8(rel));
            }
        }
        for (int n = 0; n < 20; ++n, ++next_id) {
            write_small(to, small_rel(next_id), ++content_seed, rng);
            present.insert(next_id);
        }
    }
    std::ofstream(stamp_file) << stamp.str();
    return c;
}

// Every regular file below `root`, by relative path.
std::map<std::string, fs::path> files_of(const fs::path& root) {
    std::map<std::string, fs::path> out;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file()) out[utf8_from_path(item.path().lexically_relative(root))] = item.path();
    return out;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
            return false;
    }
    return true;
}

// "" when `game` holds exactly the files of `client` with the same bytes; else what differs.
std::string compare_folders(const fs::path& game, const fs::path& client) {
    const auto want = files_of(client), have = files_of(game);
    std::size_t missing = 0, different = 0, extra = 0;
    std::string example;
    for (const auto& [rel, path] : want) {
        const auto it = have.find(rel);
        if (it == have.end()) ++missing;
        else if (!same_bytes(it->second, path)) ++different;
        else continue;
        if (example.empty()) example = rel;
    }
    for (const auto& [rel, path] : have)
        if (want.count(rel) == 0) {
            ++extra;
            if (example.empty()) example = rel;
        }
    if (missing + different + extra == 0) return {};
    return std::to_string(missing) + " missing, " + std::to_string(different) + " different, " +
           std::to_string(extra) + " left over (for example " + example + ")";
}

std::string bytes_text(double b) {
    char out[64];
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
        fs::remove(log_);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(utf8_from_path(log_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
            ::execl(exe.c_str(), exe.c_str(), port.c_str(), "127.0.0.1", up.c_str(), rtt.c_str(), rate.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("the latency proxy did not start (" + exe + ")");
    }
    ~Proxy() { stop(); }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    int port() const { return port_; }
    // Bytes carried up plus down (the port probe above carried none).
    unsigned long long stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::ifstream in(log_);
        std::string line;
        unsigned long long up = 0, down = 0;
        while (std::getline(in, line)) std::sscanf(line.c_str(), "carried %llu bytes up, %llu bytes down", &up, &down);
        return up + down;
    }

private:
    fs::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct PassResult {
    double seconds = 0;
    unsigned long long line_bytes = 0;
    long hwm_kib = 0;
    long anon_kib = 0;
    std::string folder;  // "" when equal to the release
};

struct Server {
    int port = 0;
    std::string scheme;
    std::string ca;
};

// Starts the player's bench_pass_runner for the release `release` (a folder below the
// served root) at `base` on `game`, with its digest cache in work/data.
CommandResult start_pass(const std::string& base, const std::string& release, const fs::path& game,
                         const fs::path& work, const std::string& ca, const fs::path& log) {
    fs::remove(log);
    sync_disk();
    return run_command({utf8_from_path(own_folder() / "bench_pass_runner"),
                        base + "/" + release + "/Kelmora9patcherlist/patchlist.json", base + "/" + release + "/Kelmora9",
                        utf8_from_path(game), utf8_from_path(work / "version.pkl"), ca, utf8_from_path(work / "data")},
                       log);
}

// A player at release `from` (its folder and digest cache in place, as its patcher left them
// after the start before) updating to `to` through the proxy.
PassResult patch_day_pass(const Clients& clients, const std::string& from, const std::string& to,
                          const std::string& to_client, const Server& server, const Options& opt,
                          const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "data");
    const fs::path game = work / "game";
    if (run_command({"cp", "-r", utf8_from_path(clients.of(from)), utf8_from_path(game)}).status != 0)
        throw std::runtime_error("cannot copy release " + from);
    // Past the digest cache's margin for files written just before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string direct = server.scheme + "://127.0.0.1:" + std::to_string(server.port);
    const CommandResult warm = start_pass(direct, from, game, work, server.ca, work / "warm.log");
    if (warm.status != 0) throw std::runtime_error("the pass at release " + from + " failed (see warm.log)");

    Proxy proxy(server.port, opt.rtt_ms, opt.rate_mbit, work / "proxy.log");
    const std::string base = server.scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    const CommandResult r = start_pass(base, to, game, work, server.ca, work / "pass.log");
    PassResult out;
    out.line_bytes = proxy.stop();
    out.seconds = r.seconds;
    std::ifstream log(work / "pass.log");
    std::string line;
    while (std::getline(log, line)) std::sscanf(line.c_str(), "[bench] peak VmHWM %ld kB, peak RssAnon %ld kB", &out.hwm_kib, &out.anon_kib);
    if (r.status != 0) throw std::runtime_error(from + " -> " + to + ": the pass failed (see " +
                                                utf8_from_path(work / "pass.log") + ")");
    out.folder = compare_folders(game, clients.of(to_client));
    return out;
}

struct Floor {
    unsigned long long bytes = 0;
    double zstd_seconds = 0;   // making the deltas
    double apply_seconds = 0;  // applying them (zstd -d --patch-from)
    std::uintmax_t written = 0;  // bytes of the new and changed files
    double disk_seconds = 0;     // dd writing that many bytes, flushed to the disk
};

// The least a player at `from` must download to reach `to`: the zstd CLI's delta of each
// changed archive, the packed form of each new or changed small file, the list.
Floor floor_of(const Clients& clients, const std::string& from, const std::string& to, const fs::path& release,
               const fs::path& work) {
    Floor f;
    fs::create_directories(work);
    // The packed forms lie under the names the list gives them (content-versioned).
    std::map<std::string, std::string> packed_of;
    for (const ListEntry& e : decode_patch_list(read_file(release / "Kelmora9patcherlist" / "patchlist.json")).entries)
        packed_of[e.path] = e.cpath.empty() ? e.path + ".lz" : e.cpath;
    const auto old_files = files_of(clients.of(from)), new_files = files_of(clients.of(to));
    for (const auto& [rel, path] : new_files) {
        const auto it = old_files.find(rel);
        if (it != old_files.end() && same_bytes(it->second, path)) continue;
        f.written += fs::file_size(path);
        if (it != old_files.end() && rel.rfind("pack/", 0) == 0) {
            const std::uintmax_t reach = std::max(fs::file_size(path), fs::file_size(it->second));
            int window = 10;
            while ((std::uintmax_t{1} << window) < reach) ++window;
            const fs::path out = work / "floor.zst";
            const CommandResult z = run_command({"zstd", "-q", "-f", "-3", "--long=" + std::to_string(window),
                                                 "--patch-from=" + utf8_from_path(it->second), utf8_from_path(path),
                                                 "-o", utf8_from_path(out)});
            if (z.status != 0) throw std::runtime_error("zstd --patch-from failed for " + rel);
            f.bytes += fs::file_size(out);
            f.zstd_seconds += z.seconds;
            // The standard tool's own patching of the same change, for the CPU side of a pass.
            sync_disk();
            const CommandResult d = run_command({"zstd", "-q", "-f", "-d", "--long=" + std::to_string(window),
                                                 "--patch-from=" + utf8_from_path(it->second), utf8_from_path(out),
                                                 "-o", utf8_from_path(work / "floor.out")});
            if (d.status != 0) throw std::runtime_error("zstd -d --patch-from failed for " + rel);
            f.apply_seconds += d.seconds;
            fs::remove(out);
            fs::remove(work / "floor.out");
        } else {
            const auto packed = packed_of.find(rel);
            if (packed == packed_of.end()) throw std::runtime_error(rel + " is not in the list of " + to);
            f.bytes += fs::file_size(release / "Kelmora9" / path_from_utf8(packed->second));
        }
    }
    f.bytes += fs::file_size(release / "Kelmora9patcherlist" / "patchlist.json");
    // Every new byte must reach the disk once, whatever brings it: the disk's own floor.
    sync_disk();
    const CommandResult dd = run_command({"dd", "if=/dev/zero", "of=" + utf8_from_path(work / "floor.dd"), "bs=1M",
                                          "count=" + std::to_string((f.written + (1u << 20) - 1) >> 20),
                                          "conv=fdatasync", "status=none"});
    if (dd.status != 0) throw std::runtime_error("dd failed");
    f.disk_seconds = dd.seconds;
    fs::remove(work / "floor.dd");
    return f;
}

// A live release folder keeps the lists of the releases before it as
// Kelmora9patcherlist/releases/<patch_key>.json; the publisher's removed records take the
// versions players on those releases hold from there. Where the publisher did not keep them
// in the new release, this does, as it would: those `before` kept, and the release's own.
void keep_lists(const fs::path& release, const std::string& version, const fs::path& before) {
    const fs::path dir = release / "Kelmora9patcherlist" / "releases";
    const fs::path own = dir / ("patch_" + version + ".json");
    if (fs::exists(own)) return;
    fs::create_directories(dir);
    if (!before.empty() && fs::is_directory(before / "Kelmora9patcherlist" / "releases"))
        for (const auto& kept : fs::directory_iterator(before / "Kelmora9patcherlist" / "releases"))
            if (!fs::exists(dir / kept.path().filename())) fs::copy_file(kept.path(), dir / kept.path().filename());
    fs::copy_file(release / "Kelmora9patcherlist" / "patchlist.json", own);
}

// rsync's literal data (the bytes its delta algorithm must send) for bringing the folder of
// release `from` to `to`, with --delete; nothing is written (--only-write-batch).
unsigned long long rsync_literal(const Clients& clients, const std::string& from, const std::string& to,
                                 const fs::path& work) {
    fs::create_directories(work);
    const fs::path stats = work / "rsync-stats.txt";
    fs::remove(stats);
    const CommandResult r = run_command({"rsync", "-r", "--checksum", "--no-whole-file", "--delete", "--stats",
                                         "--only-write-batch=" + utf8_from_path(work / "rsync.batch"),
                                         utf8_from_path(clients.of(to)) + "/", utf8_from_path(clients.of(from)) + "/"},
                                        stats);
    fs::remove(work / "rsync.batch");
    fs::remove(work / "rsync.batch.sh");
    if (r.status != 0) throw std::runtime_error("rsync failed (status " + std::to_string(r.status) + ")");
    std::ifstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Literal data: ", 0) != 0) continue;
        std::string digits;
        for (char ch : line.substr(14)) {
            if (ch >= '0' && ch <= '9') digits += ch;
            else if (ch != ',') break;
        }
        return std::stoull(digits);
    }
    throw std::runtime_error("rsync --stats printed no literal data (see " + utf8_from_path(stats) + ")");
}

// kelmora9-publish, timed, its peak RSS from wait4; its summary lines are printed.
CommandResult publish(const Clients& clients, const std::string& version, const fs::path& out,
                      const std::vector<std::string>& extra, const fs::path& log) {
    std::vector<std::string> argv{utf8_from_path(own_folder() / "kelmora9-publish"), "--client",
                                  utf8_from_path(clients.of(version)), "--version", version, "--out",
                                  utf8_from_path(out)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::remove(log);
    const CommandResult r = run_command(argv, log);
    if (r.status != 0) throw std::runtime_error("kelmora9-publish " + version + " failed (status " +
                                                std::to_string(r.status) + ", see " + utf8_from_path(log) + ")");
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("deltas:") != std::string::npos || line.rfind("steps:", 0) == 0) std::printf("  %s\n", line.c_str());
    return r;
}

bool report(const std::string& name, const PassResult& p, const Floor& f, unsigned long long rsync, double rate_bytes,
            double bytes_limit, std::uintmax_t largest, const std::optional<PassResult>& today) {
    const double floor_line_s = static_cast<double>(f.bytes) / rate_bytes;
    const double floor_s = floor_line_s + f.disk_seconds;
    const double byte_ratio = static_cast<double>(p.line_bytes) / static_cast<double>(f.bytes);
    const double rsync_ratio = static_cast<double>(p.line_bytes) / static_cast<double>(std::max(1ULL, rsync));
    bool ok = p.folder.empty() && byte_ratio <= bytes_limit;
    std::printf("%s: pass %s on the line in %.2f s | floor %s in %.2f s (line %.2f s + dd writing %s %.2f s) | "
                "rsync literal data %s\n",
                name.c_str(), bytes_text(static_cast<double>(p.line_bytes)).c_str(), p.seconds,
                bytes_text(static_cast<double>(f.bytes)).c_str(), floor_s, floor_line_s,
                bytes_text(static_cast<double>(f.written)).c_str(), f.disk_seconds,
                bytes_text(static_cast<double>(rsync)).c_str());
    std::printf("%s: bytes %.2f x the floor (target <= %.1f: %s), %.2f x rsync's literal data; time %.2f x the floor\n",
                name.c_str(), byte_ratio, bytes_limit, byte_ratio <= bytes_limit ? "OK" : "OVER", rsync_ratio,
                p.seconds / floor_s);
    std::printf("%s: pass / (floor's line time + zstd -d --patch-from %.2f s) = %.2f\n", name.c_str(), f.apply_seconds,
                p.seconds / (floor_line_s + f.apply_seconds));
    if (today) {
        std::printf("%s: %.1f %% of today's time, %.2f %% of today's bytes\n", name.c_str(),
                    100 * p.seconds / today->seconds,
                    100.0 * static_cast<double>(p.line_bytes) / static_cast<double>(today->line_bytes));
    }
    if (largest > 0) {
        const double limit_kib = 3.0 * static_cast<double>(largest) / 1024;
        std::printf("%s: peak RSS %.1f MiB (target < 3 x largest file = %.0f MiB: %s), peak RssAnon %.1f MiB "
                    "(target < 96: %s)\n",
                    name.c_str(), p.hwm_kib / 1024.0, limit_kib / 1024, p.hwm_kib < limit_kib ? "OK" : "OVER",
                    p.anon_kib / 1024.0, p.anon_kib < 96 * 1024 ? "OK" : "OVER");
        ok = ok && p.hwm_kib < limit_kib && p.anon_kib < 96 * 1024;
    }
    std::printf("%s: folder %s\n", name.c_str(),
                p.folder.empty() ? "equal to 1.6, file for file, removed files gone" : ("WRONG: " + p.folder).c_str());
    std::fflush(stdout);
    return ok;
}

int run(const Options& opt) {
    std::printf("load average at start: %s; %s, %d ms, line %.0f Mbit/s\n", load_average().c_str(),
                opt.tls ? "HTTPS" : "plain HTTP", opt.rtt_ms, opt.rate_mbit);
    const Clients clients = make_clients(opt);
    const fs::path rel = opt.data / "releases";
    fs::remove_all(rel);
    fs::create_directories(rel);
    std::printf("publishing %zu releases (load %s)\n", clients.versions.size(), load_average().c_str());
    std::fflush(stdout);
    // Each release from the one before alone; its list serves players as far back as the oldest.
    const std::string keep = std::to_string(clients.versions.size());
    for (std::size_t i = 0; i < clients.versions.size(); ++i) {
        const std::string& v = clients.versions[i];
        std::vector<std::string> args;
        if (i > 0) {
            // As operators publish: over the live release, which keeps the lists and objects
            // of the releases before (a linked copy, so each release stays served on its own).
            if (run_command({"cp", "-al", utf8_from_path(rel / clients.versions[i - 1]), utf8_from_path(rel / v)}).status != 0)
                throw std::runtime_error("cannot copy release " + clients.versions[i - 1]);
            args = {"--previous", utf8_from_path(rel / v), "--keep-releases", keep};
        }
        const CommandResult r = publish(clients, v, rel / v, args, opt.data / ("publish-" + v + ".log"));
        keep_lists(rel / v, v, i > 0 ? rel / clients.versions[i - 1] : fs::path());
        std::printf("publisher, %s%s: %.1f s, peak RSS %.0f MiB, list %s (load %s)\n", v.c_str(),
                    i > 0 ? " with its steps" : "", r.seconds, r.max_rss_kib / 1024.0,
                    bytes_text(static_cast<double>(fs::file_size(rel / v / "Kelmora9patcherlist" / "patchlist.json")))
                        .c_str(),
                    load_average().c_str());
        std::fflush(stdout);
    }
    std::printf("list of 1.6 after %zu releases with steps: %s\n", clients.versions.size() - 1,
                bytes_text(static_cast<double>(fs::file_size(rel / "1.6" / "Kelmora9patcherlist" / "patchlist.json")))
                    .c_str());
    if (opt.today) {
        const CommandResult plain = publish(clients, "1.6", rel / "1.6-today", {}, opt.data / "publish-today.log");
        std::printf("publisher, 1.6 without deltas: %.1f s, peak RSS %.0f MiB, list %s\n", plain.seconds,
                    plain.max_rss_kib / 1024.0,
                    bytes_text(static_cast<double>(
                                   fs::file_size(rel / "1.6-today" / "Kelmora9patcherlist" / "patchlist.json")))
                        .c_str());
    }
    std::fflush(stdout);

    const fs::path work = opt.data / "run";
    std::optional<TlsFiles> tls;
    if (opt.tls) tls = make_tls_files(opt.data / "tls");
    Nginx nginx(rel, opt.data / "nginx", tls ? &*tls : nullptr);
    const Server server{nginx.port(), opt.tls ? "https" : "http", tls ? utf8_from_path(tls->cert) : std::string()};
    const double rate_bytes = opt.rate_mbit * 1e6 / 8;
    std::uintmax_t largest = 0;
    for (const auto& [r, path] : files_of(clients.of("1.6"))) largest = std::max(largest, fs::file_size(path));

    bool ok = true;
    std::optional<PassResult> today;
    if (opt.today) {
        today = patch_day_pass(clients, "1.5", "1.6-today", "1.6", server, opt, work);
        // Without a removed list the dropped files stay: that is today's behaviour, not a fault.
        std::printf("today (no deltas, 1.5 -> 1.6): %s on the line in %.2f s, peak RSS %.1f MiB, peak RssAnon %.1f "
                    "MiB, folder against 1.6: %s (load %s)\n",
                    bytes_text(static_cast<double>(today->line_bytes)).c_str(), today->seconds, today->hwm_kib / 1024.0,
                    today->anon_kib / 1024.0, today->folder.empty() ? "equal to 1.6" : today->folder.c_str(),
                    load_average().c_str());
        std::fflush(stdout);
    }
    for (const int behind : opt.players) {
        const std::string from = version_behind(behind);
        const std::string name = from + " -> 1.6 (" + std::to_string(behind) + " behind)";
        const PassResult pass = patch_day_pass(clients, from, "1.6", "1.6", server, opt, work);
        const Floor floor = floor_of(clients, from, "1.6", rel / "1.6", opt.data / "floor");
        const unsigned long long rsync = rsync_literal(clients, from, "1.6", opt.data / "rsync");
        std::printf("(load %s; zstd --patch-from made the floor's deltas in %.1f s)\n", load_average().c_str(),
                    floor.zstd_seconds);
        ok = report(name, pass, floor, rsync, rate_bytes, behind <= 2 ? 1.2 : 1.5, largest,
                    behind == 1 ? today : std::nullopt) &&
             ok;
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    fs::remove_all(work);
    if (!opt.keep) fs::remove_all(opt.data);
    return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--archives" && has_value) opt.archives = std::max(1, std::atoi(argv[++i]));
        else if (a == "--archive-mib" && has_value) opt.archive_mib = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--small-files" && has_value) opt.small_files = std::max(100, std::atoi(argv[++i]));
        else if (a == "--rtt" && has_value) opt.rtt_ms = std::max(0, std::atoi(argv[++i]));
        else if (a == "--rate" && has_value) opt.rate_mbit = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--data" && has_value) opt.data = path_from_utf8(argv[++i]);
        else if (a == "--http") opt.tls = false;
        else if (a == "--no-today") opt.today = false;
        else if (a == "--players" && has_value) {
            opt.players.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) opt.players.push_back(std::max(1, std::min(16, std::atoi(item.c_str()))));
            if (opt.players.empty()) opt.players.push_back(1);
        }
        else if (a == "--keep-data") opt.keep = true;
        else {
            std::cerr << "bench_patch_day: unknown argument " << a << "\n";
            return 2;
        }
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "bench_patch_day: " << e.what() << std::endl;
        return 1;
    }
}
