/*
 * Generates repeatable test data, packs it into ZIP archives, serves folders from a child nginx
 * and runs other programs as timed children. Content from make_content goes through zip_one to
 * disk, while an Entry keeps the path, size and hash that write_patch_list later puts into the
 * JSON list. ZipJoiner takes its archives one by one and yields a readable file only after finish.
 * run_pass builds on run_command: it clears the game folder, times the child and then checks what
 * was placed. The helpers share no global state, so callers must pass the same folders and URLs to
 * the steps that belong together.
 */
#pragma once
// Shared pieces of the benchmarks: data generation, ZIP building, an nginx child serving a
// folder on 127.0.0.1, timing of outside commands.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/utf8_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace k9::bench {

namespace fs = std::filesystem;

// The steady clock has an arbitrary zero point, so only differences between two calls mean
// anything; in return, changes of the system time cannot disturb a measurement.
inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Game-like content: 4 KiB blocks, about half random and half repeated words, so deflate
// shrinks it to roughly 60 %.
inline std::string make_content(std::size_t size, std::uint64_t seed) {
    // The short list makes word blocks repeat within a few dozen bytes, which deflate shrinks
    // strongly.
    static const char* const WORDS[] = {"mesh ", "texture ", "bone ", "sound ", "map ", "quest ", "npc ",
                                        "item ", "skill ", "effect ", "shader ", "anim "};
    // An xorshift state of 0 would stay 0 forever, so the added 1 keeps seed 0 usable. The odd
    // multiplier gives different seeds different states and moves neighbouring seeds far apart.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    // The sequence depends on the seed alone, so the same size and seed give the same bytes in
    // every run.
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // The last block takes what is left: a size of 10000 gives blocks of 4096, 4096 and 1808
        // bytes.
        const std::size_t block = std::min<std::size_t>(4096, size - out.size());
        // One bit picks the kind of a whole block, not of single bytes, so that deflate meets long
        // stretches of each kind.
        if (next() & 1) {
            for (std::size_t i = 0; i < block; i += 8) {
                std::uint64_t v = next();
                // The final piece may be shorter than 8 bytes: in a block of 1809 bytes, i = 1808
                // appends only 1.
                out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, block - i));
            }
        } else {
            std::size_t end = out.size() + block;
            while (out.size() < end) {
                const char* w = WORDS[next() % 12];
                // The last word is cut at the block's end: with 3 bytes left, "texture " adds just
                // "tex". The result therefore has exactly the requested size.
                out.append(w, std::min(std::strlen(w), end - out.size()));
            }
        }
    }
    return out;
}

// A file of a generated release.
struct Entry {
    // Path relative to the game folder, with forward slashes; it also becomes part of download
    // URLs.
    std::string rel;
    // Size in bytes of the unpacked file, not of its ZIP; the hash below also covers the unpacked
    // content.
    std::int64_t size;
    std::string hash;
};

inline std::string hex_of(const unsigned char* md, unsigned len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The patch list of one release ("patch_1.0"): packed files are found at <path>.lz, the
// others are listed with their own path as cpath and placed as downloaded.
inline void write_patch_list(const std::vector<Entry>& entries, bool packed, const fs::path& file) {
    // Paths go into the JSON and are not escaped, so they must hold no quotes, backslashes or
    // control characters.
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << "{\"patch_1.0\": [{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // The comma is written in front of each entry but the first, which keeps the JSON free of
        // a trailing one and leaves an empty list valid.
        out << (i ? ",\n" : "\n") << "\"" << e.rel << "\": {\"path\": \"" << e.rel << "\", \"hash\": \"" << e.hash
            << "\", \"size\": " << e.size;
        if (!packed) out << ", \"cpath\": \"" << e.rel << "\"";
        out << "}";
    }
    out << "}]}\n";
}

// The folder of this executable, where its sibling programs are.
inline fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Takes the first three fields of the line, the averages over 1, 5 and 15 minutes, as text.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Counts at any depth but skips the folders themselves, so the result can be compared with a
// number of entries. A missing root throws.
inline std::size_t count_files(const fs::path& root) {
    std::size_t n = 0;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file()) ++n;
    return n;
}

// SHA-256 fills 32 bytes of the buffer, so the result is 64 lowercase digits, high half of each
// byte first: byte 0x0A becomes "0a".
inline std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A ZIP archive (deflate) with one member, built in memory by libarchive.
inline std::string zip_one(const std::string& name, const std::string& data) {
    // The archive is written into a fixed buffer that cannot grow. Random data hardly shrinks
    // under deflate, so there is an eighth more plus 64 KiB for headers: 1 MiB of data gets
    // 1245184 bytes.
    std::string buffer(data.size() + data.size() / 8 + 65536, '\0');
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size is set before the header is written, and the single data call below must deliver
    // exactly that many bytes.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
        throw std::runtime_error(std::string("zip: ") + archive_error_string(a));
    archive_entry_free(e);
    // Closing writes the central directory and brings `used` to its final value, so the buffer may
    // be cut only afterwards.
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

// memcpy allows any alignment of p. The bytes are taken in host order, which matches the
// little-endian ZIP fields on a little-endian machine.
inline std::uint32_t le32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint16_t le16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Joins one-member ZIP archives into one archive with the very same compressed members:
// local sections copied as they are, central directory rebuilt with the new offsets.
class ZipJoiner {
public:
    explicit ZipJoiner(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}

    // Expects an archive as zip_one makes it: one local section from byte 0, then the central
    // directory, then the end record. Only the directory entry is kept in memory; the local
    // section goes straight to the file.
    void add(const std::string& zip) {
        // Searched from the back because the end record comes last, and compressed data could hold
        // the same four bytes by chance.
        const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
        if (eocd == std::string::npos) throw std::runtime_error("zip join: no end record");
        // In the end record, byte 10 holds the number of entries, 12 the size of the central
        // directory and 16 its offset.
        const std::uint32_t cd_size = le32(zip.data() + eocd + 12);
        const std::uint32_t cd_offset = le32(zip.data() + eocd + 16);
        std::string entry = zip.substr(cd_offset, cd_size);
        // Byte 42 of a directory entry is the offset of its local header. It must be 0, since
        // everything before the directory is copied as one section that starts with that header.
        if (le16(zip.data() + eocd + 10) != 1 || le32(entry.data() + 42) != 0)
            throw std::runtime_error("zip join: unexpected layout");
        // If the first archive's section is 1000 bytes long, its entry keeps offset 0 and the
        // second one gets 1000. The narrowing can wrap for huge output; finish then throws on the
        // 64-bit total.
        const std::uint32_t offset = static_cast<std::uint32_t>(offset_);
        std::memcpy(entry.data() + 42, &offset, 4);
        out_.write(zip.data(), cd_offset);
        offset_ += cd_offset;
        directory_ += entry;
        ++count_;
    }

    // Must be called once, after the last add. By then offset_ is both the length of all local
    // sections and the place where the directory starts.
    void finish() {
        out_.write(directory_.data(), static_cast<std::streamsize>(directory_.size()));
        // The end record is 22 bytes without an archive comment; the bytes left at zero are the
        // disk numbers and the comment length.
        char end[22] = {'P', 'K', 5, 6};
        const std::uint16_t n = static_cast<std::uint16_t>(count_);
        const std::uint32_t size = static_cast<std::uint32_t>(directory_.size());
        const std::uint32_t offset = static_cast<std::uint32_t>(offset_);
        // The count is stored twice, for this disk and for the whole archive, which are the same
        // in a single file.
        std::memcpy(end + 8, &n, 2);
        std::memcpy(end + 10, &n, 2);
        std::memcpy(end + 12, &size, 4);
        std::memcpy(end + 16, &offset, 4);
        out_.write(end, sizeof end);
        out_.close();
        // Tested after close, so that a failed final flush is noticed too. A count above 65535
        // would not fit its two-byte field.
        if (!out_ || offset_ > 0xFFFFFFF0ULL || count_ > 0xFFFF) throw std::runtime_error("zip join: too large");
    }

private:
    std::ofstream out_;
    // Kept in 64 bits so that passing the 32-bit limit can still be seen at the end.
    std::uint64_t offset_ = 0;
    std::string directory_;
    std::size_t count_ = 0;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + utf8_from_path(path));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One ZIP holding the members of the given one-member archives, compressed as they are.
inline void join_zip_files(const std::vector<fs::path>& parts, const fs::path& out) {
    // Parts are read one at a time, so memory holds one archive plus the growing directory, and
    // members keep the order of `parts`.
    ZipJoiner joined(out);
    for (const auto& part : parts) joined.add(read_file(part));
    joined.finish();
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname tells which. The socket
// is closed again so that the server can bind it; nothing reserves the number after that.
inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// True only if something accepts a connection on the loopback address; the probe connection is
// closed at once.
inline bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// A certificate for 127.0.0.1 that is its own authority (give it to clients as CA file).
struct TlsFiles {
    fs::path cert;
    fs::path key;
};

inline TlsFiles make_tls_files(const fs::path& dir) {
    fs::create_directories(dir);
    TlsFiles files{dir / "cert.pem", dir / "key.pem"};
    // -nodes leaves the key without a passphrase, so nginx can start unattended. The address is
    // also given as subjectAltName, where clients look when they connect to an IP. Paths stand in
    // single quotes for the shell and must not contain one.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            utf8_from_path(files.key) + "' -out '" + utf8_from_path(files.cert) + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return files;
}

// nginx in the foreground, one process, serving `root` on 127.0.0.1: plain HTTP/1.1, or
// HTTPS offering HTTP/2 and TLS 1.3 when given a certificate.
class Nginx {
public:
    // Returns only when the server accepts connections, so callers can send requests right away.
    // `tls` is read only here and need not outlive the call.
    Nginx(const fs::path& root, const fs::path& work, const TlsFiles* tls = nullptr) : tls_(tls != nullptr) {
        fs::create_directories(work / "tmp");
        port_ = free_port();
        const fs::path conf = work / "nginx.conf";
        const std::string w = utf8_from_path(work);
        std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
        if (tls)
            listen += " ssl http2;\n    ssl_certificate " + utf8_from_path(tls->cert) + ";\n    ssl_certificate_key " +
                      utf8_from_path(tls->key) + ";\n    ssl_protocols TLSv1.2 TLSv1.3";
        // The temporary stream closes the file at the end of this statement, before the child
        // reads it. "daemon off" makes pid_ the server itself, which the destructor relies on. The
        // high request limit lets one connection fetch a whole release, and the temp paths stay
        // inside `work`.
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            << "pid " << w << "/nginx.pid;\nerror_log " << w << "/error.log warn;\n"
                            << "events { worker_connections 1024; }\n"
                            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                            << "  keepalive_requests 1000000;\n  keepalive_timeout 120;\n"
                            << "  default_type application/octet-stream;\n"
                            << "  client_body_temp_path " << w << "/tmp;\n  proxy_temp_path " << w << "/tmp;\n"
                            << "  fastcgi_temp_path " << w << "/tmp;\n  uwsgi_temp_path " << w << "/tmp;\n"
                            << "  scgi_temp_path " << w << "/tmp;\n"
                            << "  server {\n    " << listen << ";\n    root " << utf8_from_path(root)
                            << ";\n  }\n}\n";
        pid_ = ::fork();
        // The second exec is reached only if the first fails, for a PATH without /usr/sbin. _exit
        // ends the child and skips the parent's destructors and buffered output.
        if (pid_ == 0) {
            const std::string c = utf8_from_path(conf);
            ::execlp("nginx", "nginx", "-e", (w + "/error.log").c_str(), "-p", w.c_str(), "-c", c.c_str(),
                     static_cast<char*>(nullptr));
            ::execl("/usr/sbin/nginx", "nginx", "-e", (w + "/error.log").c_str(), "-p", w.c_str(), "-c", c.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls every 10 ms, up to 500 times, so a normal start costs little and a failed one is
        // given up after about 5 seconds.
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("nginx did not start (see " + w + "/error.log)");
    }
    // SIGQUIT asks for a graceful stop; waiting for the exit means the folders can be removed
    // afterwards.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same child a second time.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    bool tls_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Status is the exit code, or -1 if the program was ended by a signal; times are in seconds.
struct CommandResult {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    int status = -1;
    long max_rss_kib = 0;
};

// Seconds and microseconds are added separately: 1.7 s user and 0.6 s system give 1 + 1300000 /
// 1e6 = 2.3.
inline double cpu_of(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time (user + system) of this process so far; the shared machine makes wall times
// noisy, CPU times much less so.
inline double self_cpu_s() {
    // Covers all threads of this process but not its children; those are measured by run_command.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_of(usage);
}

// Runs a program (no shell), waits for it, and times it. Its standard output goes to
// `out` when given (appended).
inline CommandResult run_command(const std::vector<std::string>& argv, const fs::path& out = {}) {
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which live until the call returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork, so the wall time includes starting the program.
    const double start = now_s();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Runs in the child, so the parent's output is untouched. Standard error is not
        // redirected.
        if (!out.empty()) {
            const int fd = ::open(utf8_from_path(out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up all children
    // so far.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    CommandResult r;
    r.seconds = now_s() - start;
    // A program that could not be started shows up as 127, from the _exit above.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kib = usage.ru_maxrss;
    r.cpu_seconds = cpu_of(usage);
    return r;
}

// Called before a measurement, so that writes left over from earlier steps are not charged to it.
inline void sync_disk() { ::sync(); }

// The highest value since the process started; it does not fall when memory is released.
inline long self_max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One update pass (bench_pass_runner: the real UpdateThread in a child process) into an
// emptied `game` folder, with its log in work/pass.log and its version file in `work`.
// Throws unless it finished with all `expected` files placed.
inline CommandResult run_pass(const std::string& list_url, const std::string& pack_url, const fs::path& game,
                              const fs::path& work, std::size_t expected, const std::string& ca_file = {}) {
    // Each pass starts without files, version file or log from the one before, so repetitions do
    // equal work.
    fs::remove_all(game);
    fs::create_directories(game);
    fs::remove(work / "version.pkl");
    fs::remove(work / "pass.log");
    sync_disk();
    // The runner takes its arguments by position; the CA file comes last because it is optional.
    std::vector<std::string> argv{utf8_from_path(own_folder() / "bench_pass_runner"), list_url, pack_url,
                                  utf8_from_path(game), utf8_from_path(work / "version.pkl")};
    if (!ca_file.empty()) argv.push_back(ca_file);
    const CommandResult r = run_command(argv, work / "pass.log");
    // Counted after the timed run, so walking the folder is not part of the result.
    const std::size_t placed = count_files(game);
    if (r.status != 0 || placed != expected)
        throw std::runtime_error("the pass failed (status " + std::to_string(r.status) + ", " +
                                 std::to_string(placed) + " of " + std::to_string(expected) + " files placed; see " +
                                 utf8_from_path(work / "pass.log") + ")");
    // Reached only on success; after a failure the folder and the log stay for inspection.
    fs::remove_all(game);
    return r;
}

}  // namespace k9::bench
