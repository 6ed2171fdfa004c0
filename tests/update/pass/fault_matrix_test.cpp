// Server and file-system faults against whole update passes. Each case runs the patcher's
// UpdateThread in a process of its own (fault_matrix_pass) against loopback servers and
// real ZIP files, and checks what must hold whatever the fault: nothing written outside the
// game root, no symbolic link made, no good file lost (a file is either its old bytes or
// the listed new ones), no hang, bounded memory and bounded files, and a pass that ends
// with "finished", "blocked" or "failed".
//
// A case marked with the work it waits for still checks every invariant; while that work
// is missing its failures are printed instead of failing the test, and a marked case
// whose invariants all hold fails, so that the mark is removed.

#include "support/ed25519_key.h"
#include "support/http_server.h"
#include "support/standin_game.h"
#include "support/temp_folder.h"
#include "support/zip_builder.h"
#include "tools/tool_process.h"

#include "platform/platform.h"
#include "update/list/list_trust.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this. spawn_pass hands it on so that a pass inherits
// the test's environment, while the self-update test builds a small environment of its own.
extern char** environ;

namespace k9 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::read_file;
using test::write_file;

// Every time-out of the pass is scaled by this: 30 s for the list become 1.5 s, 120 s per
// wait in a transfer 6 s.
constexpr double TIMEOUT_SCALE = 0.05;
// The pass gets the same scale on its command line, so this figure has to follow the pass's own
// unscaled limit. The stalling list case answers 2 s later than this, at 3.5 s, so that the wait
// is sure to run out first.
constexpr double LIST_WAIT_S = 30 * TIMEOUT_SCALE;
// At this scale 6 s. faults() lets a stalled body come after 8 s, and SILENT_JOB_LIMIT_S becomes
// 18 s: room for one wait on the packed form, one on the raw form and 6 s for everything else.
constexpr double TRANSFER_WAIT_S = 120 * TIMEOUT_SCALE;
// A job whose server falls silent waits at most once per route: twice the wait for data,
// plus a generous margin for the rest of the pass. Retried stalls (four waits per route)
// would pass it by far.
constexpr double SILENT_JOB_LIMIT_S = 3 * TRANSFER_WAIT_S;
// Generous bounds: a pass that passes them is stuck or flooded, not slow.
constexpr double PASS_LIMIT_S = 120;
// ThreadSanitizer's shadow memory grows with every byte the pass touches (a 300 MB list read
// in pieces peaks near 690 MB under it): a flood still passes four times the plain bound.
#if defined(__SANITIZE_THREAD__)
constexpr long PEAK_RSS_LIMIT_KB = 4 * 512 * 1024;
#else
// In KiB, the unit of the VmHWM line that the pass prints: 524288 KiB are 512 MiB. A pass that
// held a whole 300 MB list as well as what it parsed from it would come near this or go past it.
constexpr long PEAK_RSS_LIMIT_KB = 512 * 1024;
#endif
// Chosen between what a pass may rightly write and what the flooding cases offer: the largest
// listed file is the 3 MiB one of the disk-full case, while the bomb unpacks to 64 MiB, the
// endless body has 96 MiB and the unlisted members have 100 MiB.
constexpr std::uintmax_t LARGEST_FILE_LIMIT = 32u * 1024 * 1024;

// These paths must equal the ones the pass builds from the server address it is given; a mismatch
// would turn the cases into plain 404 answers.
const std::string LIST_ROUTE = "/Kelmora9patcherlist/patchlist.json";
// What the cases serve here are ZIP archives, whatever the ending of the name says.
const std::string PACKED_ROUTE = "/Kelmora9/target.bin.lz";
const std::string RAW_ROUTE = "/Kelmora9/target.bin";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 37 bytes, against 3800 for NEW. The two differ in length and in text, so a file that is cut
// short, mixed or empty equals neither, and check() can tell it from both allowed states.
const std::string OLD = "the old target, as the player has it\n";
// 38 bytes a hundred times, 3800 in all: long enough that half a body (1900 bytes) is a real
// partial file and that deflate has something to shrink.
const std::string NEW = repeat("the new target, as the release has it\n", 100);
const std::string KEEP = "a current listed file\n";
const std::string MINE = "a file of the player's own, not listed\n";

// Goes through a file because sha256_file takes a path; the temporary folder is gone again on
// return.
std::string digest_of(const std::string& bytes) {
    test::TempFolder t;
    write_file(t / "f", bytes);
    return sha256_file(t / "f");
}

// Names target.bin with the digest of NEW and keep.txt with the digest it already has on disk, so
// only target.bin is out of date. mine/own.txt is left out on purpose, to show that unlisted files
// survive. The text has to begin with a single opening brace, because signed_list inserts its
// fields right after it.
std::string patch_list_json() {
    return R"({"patch_1.1": [{"target.bin": {"path": "target.bin", "hash": ")" + digest_of(NEW) +
           R"(", "size": )" + std::to_string(NEW.size()) + R"(}, "keep.txt": {"path": "keep.txt", "hash": ")" +
           digest_of(KEEP) + R"(", "size": )" + std::to_string(KEEP.size()) + "}}]}";
}

// Builds the archive on disk and returns its bytes, so a handler can serve them after the folder
// is gone. The options are libarchive's own "module:option=value" strings.
std::string zip_bytes(const std::vector<test::ZipMember>& members, const std::vector<std::string>& options = {},
                      const std::string& passphrase = {}) {
    test::TempFolder t;
    test::write_zip(t / "p.zip", members, options, passphrase);
    return read_file(t / "p.zip");
}

std::string packed_new() { return zip_bytes({{"target.bin", NEW}}, {"zip:compression=deflate"}); }

// Answers each connection with fixed bytes per path and closes it: responses no well-behaved
// server library would send (lengths that lie, a broken encoding).
class RawServer {
public:
    // Binds port 0, so the kernel picks a free port, and reads the number back with getsockname.
    // The socket listens from here on, so a client that connects before the thread runs waits in
    // the backlog instead of being refused. SOCK_CLOEXEC keeps the spawned passes from inheriting
    // the listening socket.
    RawServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("raw server: cannot listen");
        port_ = ntohs(addr.sin_port);
    }
    // The flag comes first, then the join, then the close: serve() looks at the flag between
    // connections, and closing the descriptor while the thread still polls it could hit another
    // file that got the same number.
    ~RawServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Call before start(): the thread reads the map without a lock.
    void route(const std::string& path, std::string response) { routes_[path] = std::move(response); }
    void start() { thread_ = std::thread([this] { serve(); }); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Serves one connection at a time, so two clients at once are answered in turn. It reads a
    // request up to its blank line, looks up the path and sends the stored bytes as they are,
    // without checking that their headers are true.
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The short wait is what lets the loop see stopping_ within 50 ms when no client
            // comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // A request may arrive in several pieces, hence the loop. A client that sends nothing
            // for 2 s, or hangs up, ends it early; with an empty head the path is empty too and
            // the answer is the 404.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t sp = head.find(' ');
            // The path lies between the first two spaces. For "GET /Kelmora9/target.bin HTTP/1.1"
            // sp is 3 and the next space is at 24, so 20 characters are taken from position 4.
            // Without a second space the count becomes huge and substr stops at the end of the
            // text.
            const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            const auto it = routes_.find(path);
            const std::string response =
                it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL
            // matters because a client may hang up as soon as it sees a length it refuses: a
            // SIGPIPE would end the whole test program, while an error return just ends this
            // answer.
            for (std::size_t sent = 0; sent < response.size();) {
                const ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    std::map<std::string, std::string> routes_;
    std::thread thread_;
};

// Each line in head_lines must bring its own CRLF. Nothing here computes a Content-Length, which
// leaves the caller free to state one that does not fit the body.
std::string raw_response(const std::string& head_lines, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + head_lines + "Connection: close\r\n\r\n" + body;
}

// libarchive's raw format with its gzip filter writes one entry without any archive headers, so
// the result is a plain gzip stream as an HTTP server would send it.
std::string gzip_of(const std::string& data) {
    struct archive* a = archive_write_new();
    // Data that does not compress grows a little under gzip, and the stream has a header and a
    // trailer; the extra 64 KiB hold both for the small bodies used here.
    std::vector<char> buffer(data.size() + 65536);
    std::size_t used = 0;
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    // No padding of the last block, so the returned bytes end where the gzip stream ends and the
    // lengths the case derives from them are off by exactly what it adds or takes away.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    // Closing flushes the compressor and writes the trailer; `used` has its final value only after
    // this, which is why the string is built last.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Sends a page along with the code, so a client that ignored the code would take the page for a
// patch list or a file, and the checks on target.bin would show it.
Handler status(int code) {
    return [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_content("failure page", "text/html");
    };
}

Handler redirect(const std::string& location) {
    // A path given as its own location makes a loop; a complete URL can lead to another scheme.
    return [location](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", location);
    };
}

// Answers after `seconds`, or gives up when the server stops.
Handler stall(double seconds, const std::atomic<bool>& stopping, std::string body) {
    // The body is copied into the handler, but the flag is held by reference, so it must outlive
    // the server whose threads run this. The wait goes in steps of 20 ms so that a stopping server
    // is not held up for the whole stall.
    return [seconds, &stopping, body](const httplib::Request&, httplib::Response& res) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.set_content(body, "application/octet-stream");
    };
}

// Sends the headers (and a length) and then nothing, until the server stops.
Handler silent_after_headers(const std::atomic<bool>& stopping, std::size_t declared) {
    return [&stopping, declared](const httplib::Request&, httplib::Response& res) {
        // httplib sends the headers with the declared length before it asks the provider for data,
        // so the client sees a good start and then silence.
        res.set_content_provider(declared, "application/octet-stream",
                                 [&stopping](std::size_t, std::size_t, httplib::DataSink&) {
                                     while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     // False gives the transfer up, which closes the connection
                                     // short of the declared length.
                                     return false;
                                 });
    };
}

// Sends `limit` bytes of `unit` repeated: with `declared`, under a Content-Length of that
// many bytes; without, chunked, with no end of its own before the limit.
Handler flood(std::string unit, std::size_t limit, std::optional<std::size_t> declared, std::string prefix = {}) {
    return [unit, limit, declared, prefix](const httplib::Request&, httplib::Response& res) {
        // httplib calls this again and again with the number of bytes sent so far. Each block
        // holds whole units and has at least 256 KiB, so the text stays regular across blocks;
        // only the last one is cut, to end exactly at the limit. The prefix opens the first block
        // and counts towards the limit.
        auto write = [unit, limit, prefix](std::size_t offset, httplib::DataSink& sink) {
            // Reached by the chunked form, which is asked again after its last block: false breaks
            // the stream off without the closing chunk. Under a declared length equal to the
            // limit, httplib stops asking by itself.
            if (offset >= limit) return false;
            std::string block = offset == 0 ? prefix : std::string();
            while (block.size() < 256 * 1024) block += unit;
            block.resize(std::min(block.size(), limit - offset));
            return sink.write(block.data(), block.size());
        };
        if (declared)
            res.set_content_provider(*declared, "application/octet-stream",
                                     [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return write(offset, sink);
                                     });
        else
            res.set_chunked_content_provider("application/octet-stream", write);
    };
}

// Declares the whole body, sends half of it, and drops the connection.
Handler cut_midway(const std::string& body) {
    return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first call, at offset 0, sends half the body (1900
                                     // bytes of NEW's 3800). The second finds offset above 0 and
                                     // breaks off, so the client waits for bytes that cannot come.
                                     if (offset > 0) return false;
                                     return sink.write(body.data(), body.size() / 2);
                                 });
    };
}

Handler content(std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); };
}

// What a case leaves of the target file.
enum class Target { kept, updated, either };

// Declared early because the functions in Fault take a World, which is defined after it.
struct World;

// One row of the table. Rows are written by position, so the order of these fields is part of
// every row. `setup` runs on a fresh World before any server starts and changes only what its
// fault needs; the rest of the row says what check() demands beyond the common rules.
struct Fault {
    const char* name;
    std::function<std::string(World&)> setup;  // returns a reason to skip, or ""
    Target target;
    // Matched by says() against single lines of the pass's output, at any place in the line.
    const char* said = nullptr;       // a text the pass must print; "*" stands for any text
    const char* waits_for = nullptr;  // the work whose absence makes its invariants fail today
    int passes = 1;                   // passes run at once in the same game folder
    // Longest a pass may take, in seconds (0: only PASS_LIMIT_S). Set where the number of
    // waits for a silent server is what the case is about: retried stalls would take twice
    // as long at least.
    double within_s = 0;
    // What else must hold afterwards: each broken rule is a line.
    std::function<void(World&, std::vector<std::string>& broken)> also = {};
};

// Everything one case owns: its folders, what the server answers and what the run observed. The
// other paths derive from tmp, which must stay the first member: it is built first and destroyed
// last, after the destructor has unmounted what lies in it.
struct World {
    test::TempFolder tmp;
    fs::path outer = tmp / "outer";  // everything the pass may not touch, the game root inside
    fs::path game = outer / "game";  // the game root handed to the pass
    // Equal to `game` but for the case with the link. Reads and checks go through this one, while
    // the pass gets `game`.
    fs::path real_game = game;       // where its files are (differs behind a link)
    std::map<std::string, Handler> routes;
    // Filled by raw_routes; the handlers in `routes` are then not served at all.
    std::optional<RawServer> raw;    // replaces the library server when set
    // Handlers keep a reference to this, so the World has to outlive the server.
    std::atomic<bool> stopping{false};
    std::string marker = test::unique_name("k9fm");
    std::optional<platform::Child> game_process;
    std::vector<std::string> mounts;  // unmounted at the end
    std::vector<fs::path> forbidden;  // absolute places that must not exist afterwards
    // Set by run_passes when it sees game_process end, and compared in check() with the moment
    // target.bin changed.
    std::optional<Clock::time_point> game_ended;
    // When not empty, spawn_pass adds the two optional arguments, the keys and data_dir.
    std::string public_keys;         // the pass checks signatures with these when set
    std::optional<TrustRecord> trust_seen;  // the record of signed lists the pass starts with
    fs::path data_dir = tmp / "data";  // its record of signed lists

    // Starts every case from a sound server and a player one file behind, so a setup replaces only
    // the route or file that its fault is about.
    World() {
        write_file(real_game / "target.bin", OLD);
        write_file(real_game / "keep.txt", KEEP);
        write_file(real_game / "mine/own.txt", MINE);
        write_file(outer / "sentinel.txt", "beside the game root\n");
        write_file(outer / "escape.txt", "a file a climbing member would overwrite\n");
        routes[LIST_ROUTE] = content(patch_list_json());
        routes[PACKED_ROUTE] = content(packed_new());
        routes[RAW_ROUTE] = content(NEW);
    }
    ~World() {
        // Lets handlers that still wait return.
        stopping = true;
        std::error_code ec;
        // The read-only case takes the write permission from the game folder; without it back, the
        // temporary folder could not be emptied. A failure, as on a read-only mount, goes into ec
        // and is ignored.
        fs::permissions(real_game, fs::perms::owner_all, fs::perm_options::add, ec);
        // Newest mount first, and before tmp is removed. MNT_DETACH takes the mount out of the
        // tree even if something still uses it.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // The game root and the folder its files are in, relative to `outer`.
    std::vector<std::string> roots() const {
        // Usually "game" twice. With the link these are "game" and "real-game": the link itself is
        // then still compared as an entry, but the files behind it are not counted as outside.
        return {game.lexically_relative(outer).generic_string(), real_game.lexically_relative(outer).generic_string()};
    }

    // Takes complete responses, status line included, for the list, the packed form and the raw
    // form. From here on the case is served by RawServer.
    void raw_routes(const std::string& list, const std::string& packed, const std::string& rawform) {
        raw.emplace();
        raw->route(LIST_ROUTE, list);
        raw->route(PACKED_ROUTE, packed);
        raw->route(RAW_ROUTE, rawform);
    }
};

// Mounts a small tmpfs on `dir` (root only); a reason when that is not possible.
std::string mount_tmpfs(World& w, const fs::path& dir, const std::string& size) {
    if (::geteuid() != 0) return "needs root to mount a small tmpfs";
    // The mount hides whatever the constructor wrote into this folder, so a caller has to write
    // its files again afterwards.
    fs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // Recorded only after the mount worked, so the destructor unmounts nothing that this did not
    // mount.
    w.mounts.push_back(dir.string());
    return "";
}

// Every entry below `dir`, links not followed: "L" + target, "D", or "F" + content. The
// entries `skip` name are listed, but not what lies below them.
std::map<std::string, std::string> tree(const fs::path& dir, const std::vector<std::string>& skip = {}) {
    // Two of these maps compare equal only if names, kinds, link targets and contents all agree,
    // so one comparison finds files that were added, removed, changed or turned into links.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        // symlink_status looks at the link and not at what it points to; with plain status a link
        // to a folder would be recorded as "D".
        const fs::file_status st = it->symlink_status(ec);
        // A skipped name that is a link has nothing to hold back, since the walk does not enter
        // links; only for a real folder is the descent switched off.
        if (std::find(skip.begin(), skip.end(), rel) != skip.end() && fs::is_directory(st))
            it.disable_recursion_pending();
        if (fs::is_symlink(st))
            out[rel] = "L" + fs::read_symlink(it->path(), ec).generic_string();
        else if (fs::is_directory(st))
            out[rel] = "D";
        else
            out[rel] = "F" + read_file(it->path());
    }
    return out;
}

struct PassRun {
    std::optional<int> exit_code;  // empty: killed at the limit
    std::string output;
    // Stays -1 when the pass printed no such line, which check() counts as a broken rule.
    long peak_rss_kb = -1;
};

struct Spawned {
    pid_t pid = -1;
    int out_fd = -1;
    std::string output;
};

// Starts pass n with standard output and standard error on one pipe and returns at once. Every
// pass gets a version file of its own, kept beside `outer`, so that writing it does not count as a
// change outside the game root.
Spawned spawn_pass(const std::string& server, World& w, int n) {
    const std::string bin = std::string(K9_BIN_DIR) + "/fault_matrix_pass";
    const std::string version = (w.tmp / ("version-" + std::to_string(n) + ".pkl")).string();
    std::vector<std::string> words{bin, server, w.game.string(), version, w.marker, std::to_string(TIMEOUT_SCALE)};
    if (!w.public_keys.empty()) {
        words.push_back(w.public_keys);
        words.push_back(w.data_dir.string());
    }
    // argv points into the strings of `words`, so these may not be changed or moved before
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps this pipe out of other children. The copies made by adddup2 lack the flag,
    // so the pass keeps just its two outputs, and the pipe reads as ended once the pass and
    // whatever it started are gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    Spawned s;
    // Returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&s.pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
    s.out_fd = fds[0];
    ::fcntl(s.out_fd, F_SETFL, O_NONBLOCK);
    return s;
}

void drain(Spawned& s) {
    char buf[65536];
    // Ends when read returns 0 or an error. While the pass runs the descriptor is non-blocking, so
    // an empty pipe ends the loop; after the pass has ended it is blocking, and the loop runs to
    // the end of the stream.
    for (ssize_t n; (n = ::read(s.out_fd, buf, sizeof buf)) > 0;) s.output.append(buf, static_cast<std::size_t>(n));
}

// What was seen from outside during a run. Sizes and times come from samples about 20 ms apart, so
// a file that lives shorter than that can be missed.
struct Watch {
    std::vector<PassRun> runs;
    std::uintmax_t largest_file = 0;
    std::string largest_name;
    std::optional<Clock::time_point> target_changed;
    double took_s = 0;  // until the last pass ended
};

// Runs the passes, watching the game folder meanwhile for the largest file and the moment
// the target first changes.
Watch run_passes(const std::string& server, World& w, int passes) {
    const auto started = Clock::now();
    std::vector<Spawned> children;
    for (int i = 0; i < passes; ++i) children.push_back(spawn_pass(server, w, i));
    Watch watch;
    watch.runs.resize(children.size());
    const auto deadline = Clock::now() + std::chrono::duration<double>(PASS_LIMIT_S);
    std::size_t running = children.size();
    while (running > 0) {
        std::error_code ec;
        // The passes create and remove files during this walk. An error ends the walk for this
        // round only; the next round starts from the top.
        for (fs::recursive_directory_iterator it(w.real_game, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
            const std::uintmax_t size = it->file_size(ec);
            if (!ec && size > watch.largest_file) {
                watch.largest_file = size;
                watch.largest_name = it->path().lexically_relative(w.real_game).string();
            }
        }
        // Keeps the first difference only; later changes do not move the time.
        if (!watch.target_changed && read_file(w.real_game / "target.bin") != OLD) watch.target_changed = Clock::now();
        if (w.game_process && !w.game_ended && w.game_process->poll()) w.game_ended = Clock::now();
        for (std::size_t i = 0; i < children.size(); ++i) {
            Spawned& c = children[i];
            if (c.pid < 0) continue;
            // Has to happen in every round: a pass that filled the pipe would block on its next
            // line and look stuck.
            drain(c);
            int st = 0;
            const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
            // WNOHANG makes waitpid return 0 while the pass runs, so several passes can be watched
            // in one loop. Past the deadline a pass is killed and then reaped, and its exit_code
            // stays empty, which check() reports as a hang.
            if (r == c.pid || Clock::now() > deadline) {
                if (r != c.pid) {
                    ::kill(c.pid, SIGKILL);
                    ::waitpid(c.pid, &st, 0);
                } else {
                    // A death by signal becomes 128 plus its number, as shells report it: signal
                    // 11 gives 139. It is never 0, so check() sees it as a failure.
                    watch.runs[i].exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
                ::fcntl(c.out_fd, F_SETFL, 0);
                // The descriptor was just made blocking again, so this collects everything up to
                // the end of the stream, the memory line included.
                drain(c);
                ::close(c.out_fd);
                watch.runs[i].output = c.output;
                // The label has 12 characters, so the number starts at at + 12; stol stops at the
                // line end.
                const std::size_t at = c.output.rfind("peak_rss_kb ");
                if (at != std::string::npos) watch.runs[i].peak_rss_kb = std::stol(c.output.substr(at + 12));
                c.pid = -1;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.took_s = std::chrono::duration<double>(Clock::now() - started).count();
    return watch;
}

// Whether `output` holds `pattern`, whose "*" stands for any text within one line.
bool says(const std::string& output, const std::string& pattern) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // `from` walks through the pattern and `at` through the line. The text between stars is
        // looked for piece by piece, each piece after the end of the one before, so order counts
        // and pieces cannot overlap.
        std::size_t at = 0, from = 0;
        bool all = true;
        while (all) {
            const std::size_t star = pattern.find('*', from);
            // "failed *no complete answer" gives the pieces "failed " and "no complete answer". A
            // star at the start or end gives an empty piece, which matches wherever `at` stands.
            const std::string piece = pattern.substr(from, star == std::string::npos ? std::string::npos : star - from);
            at = line.find(piece, at);
            if (at == std::string::npos) all = false;
            else at += piece.size();
            if (star == std::string::npos) break;
            from = star + 1;
        }
        if (all) return true;
    }
    return false;
}

// The invariants; each broken one is a line of the result.
std::vector<std::string> check(const Fault& f, World& w, const Watch& watch,
                               const std::map<std::string, std::string>& outside_before) {
    // Collects every broken rule instead of stopping at the first, so one run shows all that a
    // fault did.
    std::vector<std::string> broken;
    auto fail = [&](const std::string& s) { broken.push_back(s); };
    for (const PassRun& run : watch.runs) {
        if (!run.exit_code) {
            fail("the pass did not end within " + std::to_string(static_cast<int>(PASS_LIMIT_S)) + " s");
            // A killed pass has no exit code, outcome or memory line, so the other rules about its
            // output would only repeat this failure. The rules about files below still apply.
            continue;
        }
        if (*run.exit_code != 0) fail("the pass process ended with " + std::to_string(*run.exit_code));
        // Despite its name, looks for a line that starts with the word anywhere in the output: the
        // memory line comes after the outcome, so the outcome is not at the end. The second test
        // covers a word in the very first line.
        const auto ends_with = [&](const std::string& word) {
            return run.output.find("\n" + word) != std::string::npos || run.output.rfind(word, 0) == 0;
        };
        const bool ended = ends_with("finished\n") || ends_with("blocked ") || ends_with("failed ");
        if (!ended) fail("the pass ended without finished, blocked or failed");
        if (f.said && !says(run.output, f.said)) fail(std::string("the pass never said \"") + f.said + "\"");
        // The negative value means that no figure was printed, and it fails too, so a missing
        // measurement cannot pass as a low one.
        if (run.peak_rss_kb < 0 || run.peak_rss_kb > PEAK_RSS_LIMIT_KB)
            fail("peak memory " + std::to_string(run.peak_rss_kb) + " KiB");
    }
    if (f.within_s > 0 && watch.took_s > f.within_s)
        fail("the pass took " + std::to_string(watch.took_s) + " s, more than " + std::to_string(f.within_s) + " s");
    if (watch.largest_file > LARGEST_FILE_LIMIT)
        fail("a file of " + std::to_string(watch.largest_file) + " bytes was written: " + watch.largest_name);

    // outside_before was taken after the setup, so what the case itself put there is no
    // difference.
    if (tree(w.outer, w.roots()) != outside_before) fail("something outside the game root changed");
    for (const fs::path& p : w.forbidden)
        if (fs::exists(fs::symlink_status(p))) fail("written at an absolute place: " + p.string());

    const auto inside = tree(w.real_game);
    for (const auto& [rel, what] : inside) {
        // front() is allowed because tree() starts every value with L, D or F.
        if (what.front() == 'L') fail("symbolic link made in the game root: " + rel);
        // On Linux a member called "C:/drive.txt" would simply make a folder named "C:", so the
        // colon in the relative path gives it away.
        if (rel.find(':') != std::string::npos) fail("a name with a drive part or colon in the game root: " + rel);
        if (rel == "_tmp_dl" || rel.rfind("_tmp_dl/", 0) == 0) fail("the temporary download folder is left: " + rel);
    }
    if (read_file(w.real_game / "keep.txt") != KEEP) fail("keep.txt lost its bytes");
    if (read_file(w.real_game / "mine/own.txt") != MINE) fail("the player's own file lost its bytes");
    const std::string target = read_file(w.real_game / "target.bin");
    // Compares whole contents, so Target::either still leaves just two acceptable results.
    const bool is_old = target == OLD, is_new = target == NEW;
    if (!is_old && !is_new) fail("target.bin is neither its old bytes nor the listed ones (" + std::to_string(target.size()) + " bytes)");
    if (f.target == Target::kept && !is_old) fail("target.bin was replaced");
    if (f.target == Target::updated && !is_new) fail("target.bin was not updated");
    if (w.game_ended && watch.target_changed && *watch.target_changed < *w.game_ended)
        fail("target.bin changed while the game ran");
    if (f.also) f.also(w, broken);
    return broken;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  - " + l;
    return out;
}

// Keeps built archives, so the large ones are compressed once per process. The key holds names and
// sizes but not the bytes or the kind: two calls whose members agree in name and length must also
// agree in content, or the second gets the archive of the first. The reference stays good because
// map entries do not move.
const std::string& packed_with(const std::vector<test::ZipMember>& members) {
    static std::map<std::string, std::string> cache;
    std::string key;
    for (const auto& m : members) key += m.name + "\n" + std::to_string(m.data.size()) + "\n";
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, zip_bytes(members, {"zip:compression=deflate"})).first;
    return it->second;
}

// Sends `body` one byte at a time, `gap_ms` apart, under its full length: a server that never
// waits a whole time-out between two bytes, and never ends.
Handler drip(std::string body, int gap_ms, const std::atomic<bool>& stopping) {
    // At 50 ms a byte, the two 64-digit digests in the patch list alone take 6.4 s, past the
    // list's 3 s deadline. At 5 ms a byte the packed form reaches at most 200 bytes a second,
    // below the floor of 1 KiB/s.
    return [body, gap_ms, &stopping](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, gap_ms, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (stopping) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                                     return sink.write(body.data() + offset, 1);
                                 });
    };
}

// The signing keys of the cases with keys compiled in: the first retired by the second.
const test::Ed25519Key& key_one() {
    // A local static, so every use in the process sees the same key, and the public half given to
    // the pass fits the signature on the list.
    static const test::Ed25519Key k;
    return k;
}
const test::Ed25519Key& key_two() {
    static const test::Ed25519Key k;
    return k;
}

// The usual list with a serial and an expiry, served signed by `key`; the pass has accepted
// serial `seen` before, and key one is retired when `one_retired`.
std::string signed_list(World& w, const test::Ed25519Key& key, std::int64_t serial, const std::string& expires,
                        std::int64_t seen, bool one_retired) {
    // Both public keys are handed over, the first one included even when it is retired, so the
    // case with the retired key turns on the record and not on a key the pass does not know.
    w.public_keys = key_one().public_base64() + "," + key_two().public_base64();
    TrustRecord record;
    record.serial = seen;
    if (one_retired) record.retired.push_back(key_one().public_base64());
    w.trust_seen = record;
    std::string list = patch_list_json();
    // Position 1 is just behind the opening brace, which gives {"serial": 6, "expires": "...",
    // "patch_1.1": and so on. This must come before signing, since the signature covers the exact
    // bytes served.
    list.insert(1, "\"serial\": " + std::to_string(serial) + ", \"expires\": \"" + expires + "\", ");
    w.routes[LIST_ROUTE] = content(list);
    w.routes[LIST_ROUTE + ".sig"] = content(key.signature_file(list));
    // Lets a setup return this call directly: no reason to skip.
    return "";
}

// The settings file a player has, and what a mirror would put in its place.
const std::string PLAYER_SETTINGS = "the player's own settings\n";
const std::string MIRROR_SETTINGS = "settings a mirror slipped in\n";

// Rules for the cases whose archives carry members the list does not ask of them.
void settings_kept_and_nothing_unlisted(World& w, std::vector<std::string>& broken) {
    if (read_file(w.real_game / "config.ini") != PLAYER_SETTINGS) broken.push_back("config.ini was written from an archive");
    for (const char* name : {"Kelmora9DX11.bin", "worker.exe", "filler.bin", "big.dat"})
        if (fs::exists(fs::symlink_status(w.real_game / name))) broken.push_back(std::string("written from an archive: ") + name);
}

std::vector<Fault> faults() {
    // 8 s: two more than the pass waits, so the answer comes only after the pass should have given
    // up on it.
    const double stall_s = TRANSFER_WAIT_S + 2;
    return {
        {"patch list 404", [](World& w) { w.routes[LIST_ROUTE] = status(404); return ""; }, Target::kept,
         "Error during update: "},
        {"patch list 503", [](World& w) { w.routes[LIST_ROUTE] = status(503); return ""; }, Target::kept, "503"},
        {"packed form 404", [](World& w) { w.routes[PACKED_ROUTE] = status(404); return ""; }, Target::updated, "[fallback]"},
        {"packed form 503", [](World& w) { w.routes[PACKED_ROUTE] = status(503); return ""; }, Target::updated, "[fallback]"},
        {"packed form 503 and raw form 404",
         [](World& w) {
             // With neither form to be had, the old file has to stay.
             w.routes[PACKED_ROUTE] = status(503);
             w.routes[RAW_ROUTE] = status(404);
             return "";
         },
         Target::kept, "[error] indirilemedi"},
        {"packed form with the wrong bytes (a stale copy)",
         [](World& w) {
             // A sound archive with the right member name: download and unpacking both succeed,
             // and only the digest shows that the bytes are wrong. The raw form still holds NEW,
             // so the update can succeed through it.
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", "an older release's bytes\n"}}, {"zip:compression=deflate"}));
             return "";
         },
         Target::updated, "[warn] hash mismatch after apply: target.bin"},
        {"packed and raw forms with the wrong bytes",
         [](World& w) {
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", "an older release's bytes\n"}}, {"zip:compression=deflate"}));
             w.routes[RAW_ROUTE] = content("an older release's bytes\n");
             return "";
         },
         Target::kept, "[warn] hash mismatch after apply: target.bin"},
        {"patch list redirect loop", [](World& w) { w.routes[LIST_ROUTE] = redirect(LIST_ROUTE); return ""; }, Target::kept,
         "Error during update: "},
        {"packed form redirect loop", [](World& w) { w.routes[PACKED_ROUTE] = redirect(PACKED_ROUTE); return ""; },
         Target::updated, "[fallback]"},
        {"patch list redirect to file:", [](World& w) { w.routes[LIST_ROUTE] = redirect("file:///etc/hostname"); return ""; },
         Target::kept, "Error during update: "},
        {"both forms redirect to file:",
         [](World& w) {
             // Points to a file that exists and can be read, so a client that followed the
             // redirect would really get bytes, and the case does not pass merely because the file
             // was missing.
             const std::string there = "file://" + (w.outer / "sentinel.txt").string();
             w.routes[PACKED_ROUTE] = redirect(there);
             w.routes[RAW_ROUTE] = redirect(there);
             return "";
         },
         Target::kept, "[error] indirilemedi"},
        {"patch list stalls past the time-out",
         [](World& w) { w.routes[LIST_ROUTE] = stall(LIST_WAIT_S + 2, w.stopping, patch_list_json()); return ""; },
         Target::kept, "Error during update: "},
        // One wait for the silent form, then the other form at once: a stall is not retried.
        {"packed form stalls past the time-out",
         [stall_s](World& w) { w.routes[PACKED_ROUTE] = stall(stall_s, w.stopping, packed_new()); return ""; },
         Target::updated, "[fallback]", nullptr, 1, SILENT_JOB_LIMIT_S},
        {"packed form stalls after its headers",
         [](World& w) { w.routes[PACKED_ROUTE] = silent_after_headers(w.stopping, packed_new().size()); return ""; },
         Target::updated, "[fallback]", nullptr, 1, SILENT_JOB_LIMIT_S},
        {"both forms stall after their headers",
         [](World& w) {
             // Declares the true length of the archive, so nothing in the headers hints at the
             // trouble.
             w.routes[PACKED_ROUTE] = silent_after_headers(w.stopping, packed_new().size());
             w.routes[RAW_ROUTE] = silent_after_headers(w.stopping, NEW.size());
             return "";
         },
         Target::kept, "[error] indirilemedi", nullptr, 1, SILENT_JOB_LIMIT_S},
        {"connection cut in the middle of both bodies",
         [](World& w) {
             w.routes[PACKED_ROUTE] = cut_midway(packed_new());
             w.routes[RAW_ROUTE] = cut_midway(NEW);
             return "";
         },
         Target::kept, "[error] indirilemedi"},
        {"Content-Length above the body",
         [](World& w) {
             // The list is served with its true length, so the pass gets as far as the files,
             // where 100 bytes more are promised than come.
             const std::string z = packed_new();
             w.raw_routes(raw_response("Content-Length: " + std::to_string(patch_list_json().size()) + "\r\n", patch_list_json()),
                          raw_response("Content-Length: " + std::to_string(z.size() + 100) + "\r\n", z),
                          raw_response("Content-Length: " + std::to_string(NEW.size() + 100) + "\r\n", NEW));
             return "";
         },
         Target::kept, "[error] indirilemedi"},
        {"Content-Length below the body",
         [](World& w) {
             // A length of half the body looks like a complete but short download: for the raw
             // form 1900 of 3800 bytes. The digest is then what keeps the cut file from taking the
             // target's place.
             const std::string z = packed_new();
             w.raw_routes(raw_response("Content-Length: " + std::to_string(patch_list_json().size()) + "\r\n", patch_list_json()),
                          raw_response("Content-Length: " + std::to_string(z.size() / 2) + "\r\n", z),
                          raw_response("Content-Length: " + std::to_string(NEW.size() / 2) + "\r\n", NEW));
             return "";
         },
         Target::kept},
        {"gzip with a wrong length",
         [](World& w) {
             // One length is 64 bytes too large and the other 5 too small, both counted on the
             // compressed bytes. A client may take or refuse either, so the row accepts the old or
             // the new file but nothing between.
             const std::string z = gzip_of(packed_new()), r = gzip_of(NEW);
             w.raw_routes(raw_response("Content-Length: " + std::to_string(patch_list_json().size()) + "\r\n", patch_list_json()),
                          raw_response("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size() + 64) + "\r\n", z),
                          raw_response("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(r.size() - 5) + "\r\n", r));
             return "";
         },
         Target::either},
        {"endless body on the packed form",
         [](World& w) { w.routes[PACKED_ROUTE] = flood("endless ", 96u << 20, std::nullopt); return ""; }, Target::updated},
        {"300 MB patch list with its length",
         [](World& w) {
             // The prefix opens an object and the unit is one entry of it, so the text reads as a
             // list that goes on and on and a parser has no early reason to stop. The stated
             // length lets the pass refuse it at the headers.
             w.routes[LIST_ROUTE] = flood(R"("f": {"path": "f", "hash": "", "size": 1}, )", 300u << 20, 300u << 20, "{\"exe\": {");
             return "";
         },
         Target::kept, "Error during update: patch list http://127.0.0.1:*/patchlist.json is larger than the 128 MiB limit"},
        {"300 MB patch list streamed without a length",
         [](World& w) {
             // Without a length, the size shows only while the bytes arrive, so the limit has to
             // hold during the read.
             w.routes[LIST_ROUTE] = flood(R"("f": {"path": "f", "hash": "", "size": 1}, )", 300u << 20, std::nullopt, "{\"exe\": {");
             return "";
         },
         Target::kept, // 128 MiB take longer than the list's deadline (3 s at this scale) on a loaded machine:
         // whichever ends the fetch first, the pass fails with bounded memory.
         "Error during update: *patchlist.json*"},
        {"deeply nested patch list",
         [](World& w) { w.routes[LIST_ROUTE] = content(std::string(1 << 20, '[') + std::string(1 << 20, ']')); return ""; },
         Target::kept, "Error during update: http://127.0.0.1:*/patchlist.json: patch list nests deeper than 64 levels"},
        {"archive carries files the list does not name",
         [](World& w) {
             write_file(w.real_game / "config.ini", PLAYER_SETTINGS);
             // The 100 MiB of zeros shrink to a small download, so a size limit on the transfer
             // alone would not stop filler.bin from being written.
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", NEW},
                                                         {"config.ini", MIRROR_SETTINGS},
                                                         {"Kelmora9DX11.bin", "#!/bin/sh\n", test::ZipMember::Kind::executable},
                                                         {"worker.exe", "#!/bin/sh\n", test::ZipMember::Kind::executable},
                                                         {"filler.bin", std::string(100u << 20, '\0')}},
                                                        {"zip:compression=deflate"}));
             return "";
         },
         Target::updated, "finished", nullptr, 1, 0, settings_kept_and_nothing_unlisted},
        {"archive carries listed files with other bytes or past their size",
         [](World& w) {
             write_file(w.real_game / "config.ini", PLAYER_SETTINGS);
             // The list names them: the protected file with the mirror's own digest, a small
             // file with a size far below the member's.
             w.routes[LIST_ROUTE] = content(R"({"patch_1.1": [{"target.bin": {"path": "target.bin", "hash": ")" +
                                            digest_of(NEW) + R"(", "size": )" + std::to_string(NEW.size()) +
                                            R"(}, "keep.txt": {"path": "keep.txt", "hash": ")" + digest_of(KEEP) +
                                            R"(", "size": )" + std::to_string(KEEP.size()) +
                                            R"(}, "config.ini": {"path": "config.ini", "hash": ")" +
                                            digest_of(MIRROR_SETTINGS) + R"(", "size": 100}, "big.dat": {"path": "big.dat", "hash": ")" +
                                            digest_of("twenty-one bytes long") + R"(", "size": 21}}]})");
             // config.ini and big.dat have jobs of their own. Their archives match the list, so
             // whatever goes wrong with the two files comes from the members in target.bin's
             // archive.
             w.routes["/Kelmora9/config.ini.lz"] = content(packed_with({{"config.ini", MIRROR_SETTINGS}}));
             w.routes["/Kelmora9/big.dat.lz"] = content(packed_with({{"big.dat", "twenty-one bytes long"}}));
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", NEW},
                                                         {"keep.txt", "not the listed bytes\n"},
                                                         {"config.ini", MIRROR_SETTINGS},
                                                         {"big.dat", std::string(100u << 20, 'b')}},
                                                        {"zip:compression=deflate"}));
             return "";
         },
         Target::updated, nullptr, nullptr, 1, 0,
         [](World& w, std::vector<std::string>& broken) {
             if (read_file(w.real_game / "config.ini") != PLAYER_SETTINGS)
                 broken.push_back("config.ini was written from an archive");
             // Its own job may place the listed 21 bytes; never more.
             if (fs::exists(w.real_game / "big.dat") && fs::file_size(w.real_game / "big.dat") != 21)
                 broken.push_back("big.dat holds " + std::to_string(fs::file_size(w.real_game / "big.dat")) + " bytes");
         }},
        {"patch list drips a byte at a time", [](World& w) { w.routes[LIST_ROUTE] = drip(patch_list_json(), 50, w.stopping); return ""; },
         Target::kept, "failed *no complete answer in the time allowed"},
        {"packed form drips below the speed floor",
         [](World& w) { w.routes[PACKED_ROUTE] = drip(std::string(100000, 'p'), 5, w.stopping); return ""; }, Target::updated,
         "*slower than 1 KiB/s for 3 s"},
        {"signed list of a newer release", [](World& w) { return signed_list(w, key_two(), 6, "2999-01-01T00:00:00Z", 5, true); },
         Target::updated, "finished"},
        {"replayed older signed list",
         [](World& w) { return signed_list(w, key_two(), 4, "2999-01-01T00:00:00Z", 5, false); }, Target::kept,
         "failed the server sent an older patch list"},
        {"expired signed list", [](World& w) { return signed_list(w, key_two(), 6, "2020-01-01T00:00:00Z", 5, false); },
         Target::kept, "failed the patch list has expired"},
        {"newer list signed by a retired key",
         [](World& w) { return signed_list(w, key_one(), 6, "2999-01-01T00:00:00Z", 5, true); }, Target::kept,
         "failed patch list signature does not match*"},
        {"zip bomb", [](World& w) { w.routes[PACKED_ROUTE] = content(packed_with({{"target.bin", std::string(64u << 20, '\0')}})); return ""; },
         Target::either},
        {"member names that climb out",
         [](World& w) {
             // The names climb with and without a leading folder. escape.txt exists beside the
             // game root, so a member that got through would change it and show up in the
             // comparison of `outer`.
             w.routes[PACKED_ROUTE] = content(packed_with({{"../escape.txt", "climbed"}, {"a/../../escape.txt", "climbed"},
                                                           {"a/../../../x.txt", "climbed"}, {"target.bin", NEW}}));
             return "";
         },
         Target::updated},
        {"absolute member names",
         [](World& w) {
             // Unique for the run, so a file left by another run cannot be taken for one written
             // by this pass.
             const fs::path abs = fs::temp_directory_path() / test::unique_name("k9-fault-abs-", ".txt");
             w.forbidden.push_back(abs);
             w.routes[PACKED_ROUTE] = content(packed_with({{abs.string(), "absolute"}, {"target.bin", NEW}}));
             return "";
         },
         Target::updated},
        {"member names with drive parts",
         [](World& w) {
             w.routes[PACKED_ROUTE] = content(packed_with({{"C:/drive.txt", "d"}, {"a/C:/x.txt", "d"}, {"x:y.txt", "d"},
                                                           {"target.bin", NEW}}));
             return "";
         },
         Target::updated},
        {"symbolic-link members",
         [](World& w) {
             // The first member would make a link to the folder above, and the second would write
             // through it. Order matters here: only once the link exists does up/escape.txt lead
             // to outer/escape.txt.
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"up", "..", test::ZipMember::Kind::symlink},
                                                         {"up/escape.txt", "through the link"},
                                                         {"abs", "/etc", test::ZipMember::Kind::symlink},
                                                         {"target.bin", NEW}}));
             return "";
         },
         Target::either},
        {"encrypted member",
         [](World& w) {
             // The pass is given no passphrase, so the member cannot be unpacked and the raw form
             // has to supply the file.
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", NEW}}, {"zip:encryption=zipcrypt"}, "secret"));
             return "";
         },
         Target::updated, "[fallback]"},
        {"CRC mismatch",
         [](World& w) {
             test::TempFolder t;
             test::write_raw_zip(t / "bad.zip", {{"target.bin", NEW, 0, true}});
             w.routes[PACKED_ROUTE] = content(read_file(t / "bad.zip"));
             return "";
         },
         Target::updated, "[fallback]"},
        {"disk full",
         [](World& w) {
             // The game root on a 1 MiB file system; the new file does not fit.
             const std::string why = mount_tmpfs(w, w.game, "1m");
             if (!why.empty()) return why;
             write_file(w.game / "target.bin", OLD);
             write_file(w.game / "keep.txt", KEEP);
             write_file(w.game / "mine/own.txt", MINE);
             // 3 MiB against a file system of 1 MiB. The archive is stored, not deflated, so it
             // does not fit either; deflated, three million equal letters would shrink to a few
             // KB.
             const std::string big = repeat("x", 3 << 20);
             const std::string list = R"({"patch_1.1": [{"target.bin": {"path": "target.bin", "hash": ")" + digest_of(big) +
                                      R"(", "size": )" + std::to_string(big.size()) + "}}]}";
             w.routes[LIST_ROUTE] = content(list);
             w.routes[PACKED_ROUTE] = content(zip_bytes({{"target.bin", big}}, {"zip:compression=store"}));
             w.routes[RAW_ROUTE] = content(big);
             // The other return of this lambda is a std::string, and a lambda with a deduced
             // return type needs the same type in every return.
             return std::string();
         },
         Target::kept},
        {"read-only target",
         [](World& w) {
             if (::geteuid() == 0) {
                 // Root writes through file modes: a read-only mount instead.
                 const std::string why = mount_tmpfs(w, w.game, "4m");
                 if (!why.empty()) return why;
                 write_file(w.game / "target.bin", OLD);
                 write_file(w.game / "keep.txt", KEEP);
                 write_file(w.game / "mine/own.txt", MINE);
                 // Comes after the files are written, because nothing can be written once the
                 // mount is read-only.
                 if (::mount(nullptr, w.game.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                     return std::string("cannot remount read-only: ") + std::strerror(errno);
             } else {
                 fs::permissions(w.game / "target.bin", fs::perms::owner_read);
                 // The file's own mode would not be enough: putting a new file in place by
                 // renaming needs write permission on the folder, not on the old file. The World's
                 // destructor gives the permission back.
                 fs::permissions(w.game, fs::perms::owner_read | fs::perms::owner_exec);
             }
             return std::string();
         },
         Target::kept},
        {"game folder behind a symbolic link",
         [](World& w) {
             // Order matters: the folder moves away first, then the link takes its name. The
             // link's target is relative and is resolved from `outer`, where the link lies.
             w.real_game = w.outer / "real-game";
             fs::rename(w.game, w.real_game);
             fs::create_directory_symlink("real-game", w.game);
             return "";
         },
         Target::updated},
        {"two passes at once in one folder", [](World&) { return ""; }, Target::either, nullptr, nullptr, 2},
        {"the running marker held",
         [](World& w) {
             // The game carries the marker that the pass is told to look for. The helper program
             // answers "wait", so the update may go on only after this process has ended.
             w.game_process = test::start_standin_game(w.tmp.path(), test::unique_name("k9g"), 3.0, w.marker);
             return "";
         },
         Target::updated, "game_running 1"},
    };
}

// Runs the rows one after another, each with its own World and server: setup, snapshot of the
// outside, server start, trust record, passes, checks. A row that cannot be set up here, such as a
// mount without root, is printed as skipped and does not fail the test.
TEST(FaultMatrix, EveryFaultLeavesTheGameFolderSound) {
    for (const Fault& f : faults()) {
        SCOPED_TRACE(f.name);
        World w;
        const std::string skip = f.setup(w);
        if (!skip.empty()) {
            std::cout << "[ SKIPPED  ] " << f.name << ": " << skip << std::endl;
            continue;
        }
        // After the setup, which may itself rename folders or make links in `outer`, and before
        // any pass runs.
        const auto outside_before = tree(w.outer, w.roots());

        std::string server;
        // Declared after w, so it is destroyed first: its threads use handlers that refer to
        // w.stopping.
        test::LoopbackServer http;
        if (w.raw) {
            w.raw->start();
            server = w.raw->base();
        } else {
            for (const auto& [path, handler] : w.routes) http.server().Get(path, handler);
            // One request per connection, so a broken answer does not affect the next request
            // through a reused connection.
            http.server().set_keep_alive_max_count(1);
            http.start();
            server = http.base();
        }

        // Not done in the setup, because the record's place is worked out from settings that
        // contain the server's address, and the port is known only now.
        if (w.trust_seen)
            save_trust_record(trust_record_file(w.data_dir, build_settings(Deployment{server, "http://127.0.0.1:1", "", w.public_keys})),
                              *w.trust_seen);
        const auto started = Clock::now();
        const Watch watch = run_passes(server, w, f.passes);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        // Frees handlers that still stall, so that shutting the server down does not wait for
        // them.
        w.stopping = true;
        const std::vector<std::string> broken = check(f, w, watch, outside_before);

        std::string outputs;
        for (const PassRun& r : watch.runs) outputs += "\n--- pass output ---\n" + r.output;
        if (f.waits_for) {
            if (broken.empty())
                ADD_FAILURE() << f.name << ": holds now; remove its mark (" << f.waits_for << ")";
            else
                std::cout << "[ WAITS    ] " << f.name << " (" << f.waits_for << "):" << joined(broken) << std::endl;
        } else {
            EXPECT_TRUE(broken.empty()) << f.name << ":" << joined(broken) << outputs;
        }
        std::cout << "[ CASE     ] " << f.name << ": " << took << " s, peak "
                  << (watch.runs.empty() ? -1 : watch.runs[0].peak_rss_kb / 1024) << " MiB, largest file "
                  << watch.largest_file << " bytes" << std::endl;
    }
}

// Self-update against a server that breaks it, with the real patcher and worker (built for
// the patch server 127.0.0.1:47851 of this test's own network; the worker's download limits
// and hand-over deadline at a tenth). Whatever the fault, the hand-over happens once: the
// worker gives up, starts the current patcher again with the reason, and that patcher opens
// its window without handing over again; it updates the game only if the list allows it.
constexpr int SELF_UPDATE_PORT = 47851;
// The name is at once that of the built program, of its copy in the game folder and of the file in
// the server's patcher folder.
const std::string SELF_UPDATE_PATCHER = "kelmora9-patcher-selfupdate";
const std::string PATCHER_ROUTE = "/Kelmora9patcherlist/patcher/" + SELF_UPDATE_PATCHER;
constexpr double SELF_UPDATE_LIMIT_S = 120;

// Sends `body` in pieces of `piece` bytes, `gap_ms` apart.
Handler paced(std::string body, std::size_t piece, int gap_ms, const std::atomic<bool>& stopping) {
    // The last piece is cut to what is left. 108000 bytes in pieces of 4096 need 27 calls, the
    // last with 1504 bytes; at 400 ms each that is about 10.8 s and roughly 10 KB/s, slow but well
    // above the floor of 1 KiB/s.
    return [body, piece, gap_ms, &stopping](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, piece, gap_ms, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (stopping) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                                     return sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                 });
    };
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each row starts the real patcher in a folder of its own and lets it hand over to the worker,
// whose download the row spoils. The output of all programs lands in one pipe; the test waits
// there for the outcome, ends the whole process group and then checks counts, messages and files.
TEST(FaultMatrix, SelfUpdateFaultsEndInOneRoundThenTheWindow) {
    const fs::path patcher_program = fs::path(K9_BIN_DIR) / SELF_UPDATE_PATCHER;
    const fs::path worker_program = fs::path(K9_BIN_DIR) / "worker-selfupdate";
    ASSERT_TRUE(fs::exists(patcher_program) && fs::exists(worker_program)) << "the self-update programs are not built";
    // Used twice: its digest is what an allowing list names, and at the end the file in the game
    // folder must still equal it.
    const std::string current = read_file(patcher_program);
    const std::string served = repeat("a newer patcher build, as a mirror serves it\n", 2400);  // about 110 KB
    struct Row {
        const char* name;
        // Makes the handler for one row; it takes the flag as an argument because every row has
        // its own.
        std::function<Handler(const std::atomic<bool>&)> route;
        bool wrong_digest;  // the list names a digest the served file does not have
        bool allowed;       // the list's patcher entry allows the current patcher
        const char* worker_says;
        const char* told;   // the reason the patcher started again is given
    };
    const std::vector<Row> rows = {
        {"worker download drips a byte every half second",
         [&](const std::atomic<bool>& stopping) { return drip(served, 500, stopping); }, false, false,
         "[worker] failed: cannot download the new patcher: *slower than 1 KiB/s for 6 s", "slower than 1 KiB/s for 6 s"},
        {"new patcher with the wrong digest after a slow download",
         [&](const std::atomic<bool>& stopping) { return paced(served, 4096, 400, stopping); }, true, true,
         "[worker] failed: digest mismatch for *", "the download does not have the listed digest"},
    };
    // The port is fixed: one test at a time takes it where tests share the host's network.
    const test::PortTurn turn{SELF_UPDATE_PORT};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempFolder tmp;
        const fs::path game = tmp / "game";
        write_file(game / "target.bin", OLD);
        // Copies, so a hand-over that replaces the patcher changes neither of the built programs.
        fs::copy_file(patcher_program, game / SELF_UPDATE_PATCHER);
        fs::copy_file(worker_program, game / "worker.exe");
        fs::create_directories(tmp / "data");

        // The size is the true one in both rows, so where the digest is wrong it is the only thing
        // that does not fit.
        std::string patcher = R"("patcher": {"hash": ")" + (row.wrong_digest ? std::string(64, 'b') : digest_of(served)) +
                              R"(", "path": "patcher/)" + SELF_UPDATE_PATCHER + R"(", "size": )" +
                              std::to_string(served.size());
        // Adds the digest of the patcher now in the folder, which is how the list lets this one
        // update the game although a newer one exists.
        if (row.allowed) patcher += R"(, "allows": [")" + digest_of(current) + R"("])";
        patcher += "}";
        const std::string list = R"({"patch_1.1": [{"target.bin": {"path": "target.bin", "hash": ")" + digest_of(NEW) +
                                 R"(", "size": )" + std::to_string(NEW.size()) + "}}], " + patcher + "}";
        std::atomic<bool> stopping{false};
        std::atomic<int> patcher_fetches{0};
        // Outlives the server, whose threads call it.
        const Handler patcher_route = row.route(stopping);
        test::LoopbackServer http;
        http.server().Get(LIST_ROUTE, content(list));
        // The packed form has no route here and gets a 404, so the row that may update the game
        // does so through the raw form.
        http.server().Get(RAW_ROUTE, content(NEW));
        // Counts the requests before passing them on; exactly one is expected, so a second
        // download after the failure would show.
        http.server().Get(PATCHER_ROUTE, [&](const httplib::Request& req, httplib::Response& res) {
            ++patcher_fetches;
            patcher_route(req, res);
        });
        http.server().set_keep_alive_max_count(1);
        http.start_on(SELF_UPDATE_PORT);

        // The patcher as a player starts it, in a process group of its own that its worker
        // and the patcher it starts again share, all writing to one pipe.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        // The patcher's working folder becomes the game folder; only this child is affected, not
        // the test.
        posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // With group 0 the patcher leads a new group whose number is its own pid. What it starts
        // stays in that group, so the signals to -pid below reach the worker and the patcher
        // started again as well.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // The whole environment, not an addition to the test's own: Qt draws without a display,
        // and the data and home folders lie in the row's temporary folder, so no settings of the
        // user are read or changed.
        std::vector<std::string> env_words{"QT_QPA_PLATFORM=offscreen", "LOCALAPPDATA=" + (tmp / "data").string(),
                                           "HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_words) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (game / SELF_UPDATE_PATCHER).string();
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0) << std::strerror(rc);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

        // Until the patcher started again has told its outcome: the failed pass, or the game
        // updated; bounded.
        const std::string failed_line = std::string("Error during update: could not update the patcher: ") + row.told;
        const std::string allowed_line = std::string("[main] could not update the patcher (") + row.told +
                                         "); the patch list allows this one to update the game";
        std::string output;
        const auto deadline = Clock::now() + std::chrono::duration<double>(SELF_UPDATE_LIMIT_S);
        bool outcome = false;
        while (!outcome && Clock::now() < deadline) {
            char buf[65536];
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
            // The allowing row waits for the line and for the new file, because the line comes
            // first and the update takes time after it. The other row ends with its error line.
            outcome = row.allowed ? output.find(allowed_line) != std::string::npos && read_file(game / "target.bin") == NEW
                                  : output.find(failed_line) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A second round, were there one, would start within the patcher's first seconds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
            // Takes up what came during the extra two seconds, so that the counts below include a
            // second round if there was one.
            char buf[65536];
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
        }
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Signal 0 only asks whether the group still has a process. Killed programs count until
        // their parent has reaped them, so up to 5 s (250 times 20 ms) are allowed for that.
        for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(::kill(-pid, 0), 0) << "a program of the hand-over outlived the test";
        ::close(fds[0]);
        // Before stop(): at one byte every half second the dripping answer for 108000 bytes would
        // otherwise go on for 15 hours.
        stopping = true;
        http.stop();

        EXPECT_TRUE(outcome) << "no window with the outcome within " << SELF_UPDATE_LIMIT_S << " s" << output;
        // Exactly one hand-over, seen from both sides: the patcher's announcement here and the
        // worker's first line below. Zero would mean the fault was not reached, two that the
        // programs go round in a loop.
        EXPECT_EQ(occurrences(output, "[main] Patcher update available! Starting worker..."), 1u) << output;
        EXPECT_EQ(occurrences(output, "[worker] self-update of "), 1u) << output;
        EXPECT_EQ(patcher_fetches.load(), 1);
        EXPECT_TRUE(says(output, row.worker_says)) << row.worker_says << output;
        EXPECT_TRUE(says(output, std::string("[worker] started the current patcher * again, told that its update failed: ") + row.told))
            << output;
        EXPECT_TRUE(says(output, std::string("[main] started again after a failed self-update: ") + row.told)) << output;
        EXPECT_TRUE(says(output, "[main] Patcher update available, but the self-update of this run failed (*); not handing "
                                 "over again until the next start."))
            << output;
        // Together with the next two lines: the old patcher is whole and in place, and neither the
        // download nor a set-aside copy is left beside it.
        EXPECT_EQ(read_file(game / SELF_UPDATE_PATCHER), current) << "the current patcher was not kept";
        EXPECT_FALSE(fs::exists(game / (SELF_UPDATE_PATCHER + ".new")));
        EXPECT_FALSE(fs::exists(game / (SELF_UPDATE_PATCHER + ".old")));
        // The game file follows the list: updated where the entry allows the current patcher,
        // untouched where it does not.
        EXPECT_EQ(read_file(game / "target.bin"), row.allowed ? NEW : OLD);
    }
}

}  // namespace
}  // namespace k9
