// Release day behind an edge: an origin nginx serving the release folder, an nginx
// proxy_cache edge in front of it (the two configurations of docs/operators.md section 4, read
// from the guide), and PLAYERS players on 1.5 (bench_pass_runner, the real UpdateThread, one
// process each) who all start right after 1.6 is published with `kelmora9-publish sync`. The
// releases have the shape of bench/patch_day's: archives each edited in 16 places (a delta), 5 %
// of the small files changed, 1 % removed, 20 new.
//
// Printed for the origin: requests and bytes after the publish, against one player's bytes
// (what the edge sent, divided by the players) and against the floor in the same run: curl
// fetching once, from the origin, every URL a player fetched. And how many players finished on
// their first start (exit 0 and `kelmora9-verify` finds the folder equal to 1.6). Targets:
// every player finishes; origin bytes <= 1.1 x one player's bytes.
//
//   bench_release_day [--archives N] [--archive-mib N] [--small-files N] [--players N]
//                     [--data DIR] [--guide FILE]
//
// Defaults: 4 archives of 256 MiB, 2,000 small files, 50 players. The players' folders are
// hard links of the 1.5 client (a pass replaces a file by a new one, never in place).

#include "bench_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace k9;
using namespace k9::bench;

namespace {

// Sizes of the run and where it works. Nothing removes `data` at the end, so a later run with the
// same sizes finds its generated clients there.
struct Options {
    int archives = 4;
    std::size_t archive_mib = 256;
    int small_files = 2000;
    int players = 50;
    fs::path data = fs::temp_directory_path() / "k9bench" / "release-day";
    fs::path guide = fs::path(K9_SOURCE_DIR) / "docs/operators.md";
};

// Returns the text of the first nginx code fence after the marker of that name, without the fence
// lines. A missing marker or fence carries npos through the three searches to the one check below,
// so the text is cut out only when all three were found. The 9 is the length of the opening fence
// with its newline.
std::string guide_block(const fs::path& guide, const std::string& name) {
    const std::string doc = read_file(guide);
    const std::size_t mark = doc.find("<!-- tested: " + name + " -->");
    const std::size_t open = mark == std::string::npos ? mark : doc.find("```nginx\n", mark);
    const std::size_t close = open == std::string::npos ? open : doc.find("\n```", open + 9);
    if (close == std::string::npos) throw std::runtime_error(utf8_from_path(guide) + " has no block " + name);
    return doc.substr(open + 9, close - open - 9);
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that contains `what` is not
    // replaced again. `what` must not be empty, or the loop would not end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// An nginx of the bench: `http_extra` in the http block, `server_extra` in the server block,
// one access log line per request: "METHOD URI STATUS BYTES".
class LoggedNginx {
public:
    // Picks a port, writes a complete configuration around the given extras, forks nginx and
    // returns once the port answers. The cache folder named in the guide is moved below `work`, as
    // are the temporary paths, so several instances can run side by side without the system's
    // nginx folders.
    LoggedNginx(const fs::path& root, const fs::path& work, const std::string& http_extra, const std::string& server_extra)
        : work_(work) {
        fs::create_directories(work / "tmp");
        port_ = free_port();
        const std::string w = utf8_from_path(work);
        std::ofstream(work / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << w << "/nginx.pid;\nerror_log " << w
            << "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n"
            << "  log_format k9 '$request_method $request_uri $status $body_bytes_sent';\n"
            << "  access_log " << w << "/access.log k9;\n  sendfile on;\n  keepalive_requests 1000000;\n"
            << "  default_type application/octet-stream;\n  client_body_temp_path " << w << "/tmp;\n  proxy_temp_path "
            << w << "/tmp;\n  fastcgi_temp_path " << w << "/tmp;\n  uwsgi_temp_path " << w << "/tmp;\n  scgi_temp_path " << w
            << "/tmp;\n"
            << replace_all(http_extra, "/var/cache/nginx/k9edge", w + "/cache") << "\n  server {\n    listen 127.0.0.1:"
            << port_ << ";\n    root " << utf8_from_path(root) << ";\n" << server_extra << "\n  }\n}\n";
        // With the daemon and the master process switched off, the forked pid is the serving nginx
        // itself, which is what the destructor has to signal and wait for.
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string c = utf8_from_path(work / "nginx.conf");
            ::execl("/usr/sbin/nginx", "nginx", "-e", (w + "/error.log").c_str(), "-p", w.c_str(), "-c", c.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 500 waits of 10 ms, about 5 s, for nginx to listen; the check after the loop tells
        // a late start from a failed one.
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("nginx did not start (see " + w + "/error.log)");
    }
    // SIGQUIT lets nginx finish open requests before it exits, and the wait reaps the child. A
    // failed fork leaves -1 in `pid_`, which must not reach kill: there it would address every
    // process the user may signal.
    ~LoggedNginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // An instance owns its child process; a copy would signal and wait for the same pid a second
    // time.
    LoggedNginx(const LoggedNginx&) = delete;
    LoggedNginx& operator=(const LoggedNginx&) = delete;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The log's lines so far.
    std::vector<std::string> lines() const {
        // Reads the whole log anew on each call. nginx appends to it and the work folder is not
        // cleared between runs, so the lines can include those of earlier runs; a caller takes the
        // line count as a mark and tallies from there.
        std::vector<std::string> out;
        std::istringstream in(read_file(work_ / "access.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path work_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Sums over a stretch of an access log. Requests and bytes count each line whatever its status,
// while `uris` keeps a URI once however many players fetched it.
struct Tally {
    std::size_t requests = 0;
    std::uintmax_t bytes = 0;
    std::set<std::string> uris;
};

// Counts the lines from index `from` on. "GET /a 206 4096" adds one request, 4096 bytes and the
// URI /a; with status 404 it would add the request and the bytes but not the URI, so the later
// curl pass does not ask for it. Bytes are those of response bodies, without headers.
Tally tally(const std::vector<std::string>& lines, std::size_t from) {
    Tally t;
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::istringstream w(lines[i]);
        std::string method, uri, status;
        std::uintmax_t bytes = 0;
        w >> method >> uri >> status >> bytes;
        ++t.requests;
        t.bytes += bytes;
        if (status == "200" || status == "206") t.uris.insert(uri);
    }
    return t;
}

// Like a packed game archive: blocks of incompressible bytes and of words.
void write_archive(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0, n = 0; done < size; done += n) {
        // Blocks of 1 MiB, the last one shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        n = std::min<std::size_t>(1u << 20, size - done);
        // The offset makes each block's seed different: with seed 1000 the first block uses
        // 100003000 and the second 101051576.
        const std::string block = make_content(n, seed * 100003 + done);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + utf8_from_path(path));
}

// 8 overwrites of 4 KiB, 4 insertions and 4 deletions of 2 KiB at places of a fixed seed.
void edit_archive(const fs::path& from, const fs::path& to, std::mt19937_64& rng) {
    const std::string old = read_file(from);
    // The highest place is 4096 bytes before the end, so an overwrite fits as drawn; a file of
    // 4096 bytes or less gets all its edits drawn at 0.
    std::uniform_int_distribution<std::size_t> place(0, old.size() > 4096 ? old.size() - 4096 : 0);
    std::vector<std::pair<std::size_t, int>> edits;
    // The second value is the kind of edit: 0 overwrites, 1 inserts, 2 deletes.
    for (int i = 0; i < 16; ++i) edits.emplace_back(place(rng), i < 8 ? 0 : i < 12 ? 1 : 2);
    // The new file is built in one forward pass over the old one, so the edits must come in order
    // of position.
    std::sort(edits.begin(), edits.end());
    std::string out;
    std::size_t cursor = 0;
    for (auto [at, kind] : edits) {
        // An edit drawn inside a stretch already consumed moves to its end. After an overwrite at
        // 1000 the cursor is at 5096, so an insertion drawn at 3000 happens at 5096; without this
        // the length in the next line would underflow.
        at = std::max(at, cursor);
        out.append(old, cursor, at - cursor);
        cursor = at;
        if (kind == 0) {
            out += make_content(4096, rng());
            // Skips the old bytes that the new ones replace. The limit matters when earlier edits
            // pushed this one towards the end of the file.
            cursor = std::min(old.size(), at + 4096);
        } else if (kind == 1) {
            // The cursor stays where it is, so no old byte is lost and everything after this point
            // shifts by 2048. The four deletions shift it back, which keeps the size the same
            // unless an edit is cut off at the end.
            out += make_content(2048, rng());
        } else {
            cursor = std::min(old.size(), at + 2048);
        }
    }
    out.append(old, cursor, std::string::npos);
    std::ofstream(to, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
}

// Spreads the files over 40 folders, with the index in the name keeping paths unique: 45 gives
// data/d5/f45.dat.
std::string small_rel(int i) { return "data/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".dat"; }

// The size, 1 to 16 KiB, comes from the shared `rng`, the content from `seed`; each call therefore
// also moves the sequence that later files are drawn from.
void write_small(const fs::path& root, const std::string& rel, std::uint64_t seed, std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> size_of(1024, 16 * 1024);
    const fs::path path = root / path_from_utf8(rel);
    fs::create_directories(path.parent_path());
    const std::string content = make_content(size_of(rng), seed);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Builds both client folders, or keeps those on disk when the stamp shows the same sizes. The
// stamp knows nothing of the code below: after a change to what is generated, its "v1" has to
// change too, or old folders are reused.
void make_clients(const Options& o, const fs::path& c15, const fs::path& c16) {
    const fs::path stamp = o.data / "generated.txt";
    std::ostringstream want;
    want << o.archives << ' ' << o.archive_mib << ' ' << o.small_files << " v1\n";
    if (fs::exists(stamp) && read_file(stamp) == want.str()) return;
    fs::remove_all(c15);
    fs::remove_all(c16);
    std::printf("generating releases 1.5 and 1.6: %d archives of %zu MiB, %d small files...\n", o.archives,
                o.archive_mib, o.small_files);
    std::fflush(stdout);
    // A fixed seed repeats the same releases for the same options. An extra draw anywhere below
    // shifts everything drawn after it.
    std::mt19937_64 rng(20270102);
    fs::create_directories(c15 / "pack");
    fs::create_directories(c16 / "pack");
    for (int a = 0; a < o.archives; ++a) {
        const std::string rel = "pack/archive" + std::to_string(a) + ".epk";
        write_archive(c15 / rel, o.archive_mib << 20, static_cast<std::uint64_t>(a) + 1000);
        edit_archive(c15 / rel, c16 / rel, rng);
    }
    // Changed and new files take seeds from 1000001 up, clear of the 1, 2, 3... of the 1.5 files,
    // so a changed file does not get its old seed again.
    std::uint64_t seed = 1000000;
    for (int i = 0; i < o.small_files; ++i) {
        const std::string rel = small_rel(i);
        write_small(c15, rel, static_cast<std::uint64_t>(i) + 1, rng);
        // One draw from 0 to 99 decides the file's fate: 0 leaves it out of 1.6, 1 to 5 gives it
        // new content under the same path, the rest copies it unchanged. Of 2,000 files that is
        // about 20 removed, 100 changed and 1,880 kept.
        const int pick = static_cast<int>(rng() % 100);
        if (pick == 0) continue;  // removed in 1.6
        if (pick <= 5) {
            write_small(c16, rel, ++seed, rng);
        } else {
            fs::create_directories((c16 / rel).parent_path());
            fs::copy_file(c15 / rel, c16 / rel, fs::copy_options::overwrite_existing);
        }
    }
    // The indices go on after the last 1.5 file, so these 20 paths are new in 1.6.
    for (int n = 0; n < 20; ++n) write_small(c16, small_rel(o.small_files + n), ++seed, rng);
    // Written last: a generation that is cut short leaves no stamp for its options, and the next
    // run with them starts over.
    std::ofstream(stamp) << want.str();
}

// `argv` needs at least two elements, since the message names the program and its first argument.
void run_or_throw(const std::vector<std::string>& argv, const fs::path& log) {
    const CommandResult r = run_command(argv, log);
    if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed; see " + utf8_from_path(log));
}

// A folder of hard links to every file of `from`.
void link_tree(const fs::path& from, const fs::path& to) {
    // Removing an earlier copy only drops its links; the files stay in `from`. Both folders must
    // be on one file system, as hard links cannot cross to another.
    fs::remove_all(to);
    // The iterator gives a folder before its contents, so the parent exists when a file is linked.
    // `to` itself is only created along with a subfolder, so files belong in subfolders of `from`.
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path dest = to / e.path().lexically_relative(from);
        if (e.is_directory()) fs::create_directories(dest);
        else fs::create_hard_link(e.path(), dest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps the loop's own `i` past the value, so the value is not then read as an option.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--archives") o.archives = std::stoi(next());
        else if (a == "--archive-mib") o.archive_mib = std::stoul(next());
        else if (a == "--small-files") o.small_files = std::stoi(next());
        else if (a == "--players") o.players = std::stoi(next());
        else if (a == "--data") o.data = next();
        else if (a == "--guide") o.guide = next();
        else {
            std::cerr << "usage: bench_release_day [--archives N] [--archive-mib N] [--small-files N] [--players N] "
                         "[--data DIR] [--guide FILE]\n";
            return 2;
        }
    }
    try {
        fs::create_directories(o.data);
        const fs::path c15 = o.data / "client-1.5", c16 = o.data / "client-1.6", release = o.data / "release",
                       served = o.data / "served", runs = o.data / "runs";
        make_clients(o, c15, c16);
        const fs::path tools = own_folder();
        const std::string publish = utf8_from_path(tools / "kelmora9-publish");
        // The release, the served copy and the players' folders start empty on each run; only the
        // two generated clients are carried over.
        fs::remove_all(release);
        fs::remove_all(served);
        fs::remove_all(runs);
        fs::create_directories(runs);
        // 1.5 has to be published and served first: it is what the players have, and the publish
        // of 1.6 below names this folder as its previous release.
        run_or_throw({publish, "--client", utf8_from_path(c15), "--version", "1.5", "--out", utf8_from_path(release)},
                     runs / "publish.log");
        run_or_throw({publish, "sync", "--from", utf8_from_path(release), "--to", utf8_from_path(served)}, runs / "publish.log");

        fs::create_directories(o.data / "edge-root");
        // The origin must be up before the edge is configured, because its port goes into the
        // edge's configuration in place of the guide's example address. On leaving the block the
        // edge is stopped first, then the origin.
        LoggedNginx origin(served, o.data / "origin", "", guide_block(o.guide, "nginx-origin"));
        LoggedNginx edge(o.data / "edge-root", o.data / "edge", guide_block(o.guide, "nginx-edge-http"),
                         replace_all(guide_block(o.guide, "nginx-edge-server"), "http://origin.example.net:8080",
                                     origin.base()));

        const double publish_start = now_s();
        run_or_throw({publish, "--client", utf8_from_path(c16), "--version", "1.6", "--out", utf8_from_path(release),
                      "--previous", utf8_from_path(release)},
                     runs / "publish.log");
        // The marks are set between building 1.6 and syncing it, so the tallies leave out
        // everything logged earlier. The polling for the new list comes after them, so its
        // requests are counted.
        const std::size_t origin_from = origin.lines().size(), edge_from = edge.lines().size();
        run_or_throw({publish, "sync", "--from", utf8_from_path(release), "--to", utf8_from_path(served)}, runs / "publish.log");
        std::printf("published and synced 1.6 in %.1f s\n", now_s() - publish_start);
        // The edge holds the list a second or two: players start once the new one shows.
        const std::string new_list = read_file(served / "Kelmora9patcherlist/patchlist.json");
        // Compares whole files, so an old list or a failed fetch just costs another try. 76 waits
        // of 200 ms make about 15 s before it gives up.
        for (int tries = 0;; ++tries) {
            const fs::path shown = runs / "shown.json";
            run_command({"curl", "-fsS", "-o", utf8_from_path(shown), edge.base() + "/Kelmora9patcherlist/patchlist.json"});
            if (fs::exists(shown) && read_file(shown) == new_list) break;
            if (tries > 75) throw std::runtime_error("the edge did not show the new list within 15 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }

        // The folders are ready before the clock starts, so linking is not part of the players'
        // time and the processes start close together.
        for (int p = 0; p < o.players; ++p) {
            link_tree(c15, runs / ("game" + std::to_string(p)));
            fs::create_directories(runs / ("work" + std::to_string(p)));
        }
        const std::string list_url = edge.base() + "/Kelmora9patcherlist/patchlist.json", pack_url = edge.base() + "/Kelmora9/";
        const double start = now_s();
        std::vector<pid_t> pids;
        for (int p = 0; p < o.players; ++p) {
            const fs::path game = runs / ("game" + std::to_string(p)), work = runs / ("work" + std::to_string(p));
            const std::vector<std::string> args{utf8_from_path(tools / "bench_pass_runner"), list_url, pack_url,
                                                utf8_from_path(game), utf8_from_path(work / "version.pkl"), "",
                                                utf8_from_path(work)};
            const pid_t pid = ::fork();
            // The child only redirects its output and becomes the runner. If that fails it leaves
            // with _exit, which runs no destructors and so does not stop the two nginx the parent
            // still needs; the 127 then counts as a player who did not finish.
            if (pid == 0) {
                const int fd = ::open(utf8_from_path(work / "pass.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
                std::vector<char*> v;
                for (const auto& s : args) v.push_back(const_cast<char*>(s.c_str()));
                v.push_back(nullptr);
                ::execv(v[0], v.data());
                ::_exit(127);
            }
            pids.push_back(pid);
        }
        std::vector<int> status(pids.size(), -1);
        for (std::size_t p = 0; p < pids.size(); ++p) {
            int st = 0;
            ::waitpid(pids[p], &st, 0);
            // A player ended by a signal gets -1 and so counts as not finished, like a nonzero
            // exit.
            status[p] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        const double players_s = now_s() - start;
        int finished = 0;
        for (int p = 0; p < o.players; ++p) {
            // Only players that exited with 0 are verified; a finished player needs both the clean
            // exit and a folder equal to the release.
            if (status[static_cast<std::size_t>(p)] != 0) continue;
            const CommandResult v = run_command({utf8_from_path(tools / "kelmora9-verify"), "--release",
                                                 utf8_from_path(release), "--game",
                                                 utf8_from_path(runs / ("game" + std::to_string(p)))},
                                                runs / "verify.log");
            finished += v.status == 0 ? 1 : 0;
        }
        // Both logs are read after the last player has ended and before curl fetches from the
        // origin, whose requests would otherwise count as traffic of release day.
        const Tally at_origin = tally(origin.lines(), origin_from);
        const Tally at_edge = tally(edge.lines(), edge_from);
        const double one_player = double(at_edge.bytes) / o.players;

        // The floor: every URL a player fetched, once, from the origin with curl.
        std::uintmax_t floor_bytes = 0;
        const double curl_start = now_s();
        // The URIs were logged by the edge and are asked of the origin unchanged. A URL that
        // players fetched in ranges is fetched whole here, and a fetch that fails adds nothing to
        // the floor.
        for (const std::string& uri : at_edge.uris) {
            const fs::path body = runs / "curl.body";
            const CommandResult r = run_command({"curl", "-fsS", "-o", utf8_from_path(body), origin.base() + uri});
            if (r.status == 0) floor_bytes += fs::file_size(body);
        }
        const double curl_s = now_s() - curl_start;

        std::printf("release day: %d archives of %zu MiB, %d small files, %d players on 1.5 after the publish of 1.6\n",
                    o.archives, o.archive_mib, o.small_files, o.players);
        std::printf("| | requests | bytes | x one player |\n|---|---|---|---|\n");
        std::printf("| origin, after the publish | %zu | %ju | %.3f |\n", at_origin.requests, at_origin.bytes,
                    double(at_origin.bytes) / one_player);
        std::printf("| edge, all players | %zu | %ju | %.3f |\n", at_edge.requests, at_edge.bytes,
                    double(at_edge.bytes) / one_player);
        std::printf("| one player (edge bytes / players) | %.0f | %.0f | 1.000 |\n", double(at_edge.requests) / o.players,
                    one_player);
        std::printf("| curl, each URL a player fetched once from the origin | %zu | %ju | %.3f |\n", at_edge.uris.size(),
                    floor_bytes, double(floor_bytes) / one_player);
        std::printf("players finished on their first start: %d of %d (all %d passes in %.1f s; curl's one fetch of "
                    "each URL %.1f s)\n",
                    finished, o.players, o.players, players_s, curl_s);
        // For example, if 50 players drew 5,000 MB from the edge, one player stands for 100 MB and
        // the origin may send up to 110 MB.
        std::printf("targets: every player finishes: %s; origin bytes <= 1.1 x one player's: %.3f %s\n",
                    finished == o.players ? "yes" : "NO", double(at_origin.bytes) / one_player,
                    double(at_origin.bytes) <= 1.1 * one_player ? "yes" : "NO");
        // Only the players decide the exit status; a missed byte target shows in the output alone.
        return finished == o.players ? 0 : 1;
    } catch (const std::exception& e) {
        // Both nginx are already stopped here, as their destructors ran while the exception left
        // the block.
        std::cerr << "bench_release_day: " << e.what() << std::endl;
        return 1;
    }
}
