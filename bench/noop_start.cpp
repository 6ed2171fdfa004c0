// The everyday start: an up-to-date game folder, the whole start-up check and update pass
// (the list fetched once, handed to the pass, the digest cache and the kept list in the data
// folder) through the latency proxy, against its floor: one list exchange through the same
// proxy plus a stat of every listed file. Cold runs evict the game files, the cache and the
// kept list from the page cache first. The first start and Verify hash every file; they are
// compared with two openssl processes over the two halves of the same files, at once.
//
//   bench_noop_start [--large N] [--small N] [--many N] [--rtt MS] [--no-verify]
//
// Defaults: 2,000 files of 0.5-2 MiB, then 20,000 files of 1-16 KiB, no set of many tiny files
// (--many 200000: that many files of 64-512 bytes in folders of 400), 40 ms. Needs nginx,
// curl (for the bytes of the unchanged list exchange), openssl and xargs.

#include "bench_support.h"

#include "config/settings.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/plan/digest_cache.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/kept_list.h"
#include "update/pass/update_thread.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

using namespace k9;
using namespace k9::bench;

namespace {

class Proxy {
public:
    Proxy(int upstream_port, int rtt_ms) {
        port_ = free_port();
        const std::string exe = utf8_from_path(own_folder() / "bench_latency_proxy");
        const std::string port = std::to_string(port_), up = std::to_string(upstream_port),
                          rtt = std::to_string(rtt_ms);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl(exe.c_str(), exe.c_str(), port.c_str(), "127.0.0.1", up.c_str(), rtt.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("the latency proxy did not start (" + exe + ")");
    }
    ~Proxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

// Drops the page cache: the kernel's own switch when this process may write it (root, not in
// a container that hides it), else posix_fadvise(DONTNEED) on every file that takes part.
bool g_drop_caches_writable = false;
void evict(const std::vector<fs::path>& files) {
    ::sync();
    if (g_drop_caches_writable) {
        std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
        return;
    }
    for (const fs::path& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct StartTimes {
    double total = 0;
    double list = 0;  // the check's fetch of the list
    double pass = 0;  // the pass with the list handed over
    double cpu = 0;   // CPU time of this process over the start (user + system, every thread)
    long blocks_in = 0;  // blocks the process read from the disk: files and code pages alike
    long major_faults = 0;
};

struct Usage {
    double cpu;
    long blocks_in;
    long major_faults;
};

Usage usage_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return Usage{cpu_of(u), u.ru_inblock, u.ru_majflt};
}

void take_usage(StartTimes& times, const Usage& before) {
    const Usage after = usage_now();
    times.cpu = after.cpu - before.cpu;
    times.blocks_in = after.blocks_in - before.blocks_in;
    times.major_faults = after.major_faults - before.major_faults;
}

// One start: the check's fetch, then the pass with the list handed over. `verify` hashes
// every file, as the menu's Verify game files does.
StartTimes one_start(const Context& context, bool verify = false) {
    StartTimes times;
    const double start = now_s();
    const Usage usage_start = usage_now();
    HttpSession session;
    Context c = context;
    c.http = &session;
    auto list = std::make_shared<const PatchList>(fetch_patch_list(session.client(), c.settings, c.local.data_dir));
    const double fetched = now_s();
    UpdateThread pass(c);
    pass.use_patch_list(list);
    pass.set_full_check(verify);
    bool finished = false;
    QObject::connect(&pass, &UpdateThread::finished, [&] { finished = true; });
    pass.start();
    pass.wait();
    if (!finished) throw std::runtime_error("the pass did not finish");
    const double end = now_s();
    times.total = end - start;
    times.list = fetched - start;
    times.pass = end - fetched;
    take_usage(times, usage_start);
    return times;
}

StartTimes best(const StartTimes& a, const StartTimes& b) { return a.total <= b.total ? a : b; }

// The floor: `list` is the whole list exchange, `pass` the stat of every listed file.
StartTimes floor_start(const std::string& list_url, const fs::path& game, const std::vector<Entry>& entries) {
    StartTimes times;
    const double start = now_s();
    const Usage usage_start = usage_now();
    HttpOptions options;
    HttpClient client(options);
    const std::string body = client.get(list_url, 30);
    if (body.empty()) throw std::runtime_error("empty list");
    const double fetched = now_s();
    struct stat st {};
    for (const Entry& e : entries)
        if (::stat((game / e.rel).c_str(), &st) != 0) throw std::runtime_error("missing " + e.rel);
    const double end = now_s();
    times.total = end - start;
    times.list = fetched - start;
    times.pass = end - fetched;
    take_usage(times, usage_start);
    return times;
}

// Two `openssl dgst -sha256` processes at once (through xargs, as many files per call as fit),
// each over one half of the files: the standard tool on two cores.
struct Timed {
    double seconds = 0;
    double cpu = 0;
};

Timed openssl_two_cores(const std::vector<fs::path>& files, const fs::path& work) {
    std::vector<pid_t> pids;
    const double start = now_s();
    for (int half = 0; half < 2; ++half) {
        const fs::path names = work / ("openssl-" + std::to_string(half) + ".names");
        {
            std::ofstream out(names, std::ios::binary);
            for (std::size_t i = static_cast<std::size_t>(half); i < files.size(); i += 2)
                out << utf8_from_path(files[i]) << '\0';
        }
        const std::string list = utf8_from_path(names);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execlp("xargs", "xargs", "-0", "-a", list.c_str(), "openssl", "dgst", "-sha256",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    Timed timed;
    for (const pid_t pid : pids) {
        int status = 0;
        rusage u{};
        ::wait4(pid, &status, 0, &u);  // xargs with the openssl processes it waited for
        timed.cpu += cpu_of(u);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) throw std::runtime_error("openssl dgst failed");
    timed.seconds = now_s() - start;
    return timed;
}

struct Set {
    const char* name;
    std::size_t count;
    std::size_t min_size;
    std::size_t max_size;
    std::size_t files_per_folder;
};

void run_set(const Set& set, int rtt_ms, bool verify_rounds) {
    const fs::path work =
        fs::temp_directory_path() / ("k9bench-noop-" + std::to_string(::getpid()) + "-" + set.name);
    fs::remove_all(work);
    const fs::path site = work / "site";
    const fs::path game = work / "game";
    const fs::path data = work / "data";
    fs::create_directories(game);
    fs::create_directories(data);
    std::vector<Entry> entries;
    std::vector<fs::path> files;
    std::int64_t total = 0;
    const std::size_t folders = std::max<std::size_t>(50, set.count / set.files_per_folder);
    const double made = now_s();
    for (std::size_t i = 0; i < set.count; ++i) {
        const std::size_t size = set.min_size + (set.max_size - set.min_size) * ((i * 7919) % 1000) / 999;
        const std::string content = make_content(size, i + 1);
        Entry e{"d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".bin",
                static_cast<std::int64_t>(size), sha256_hex(content)};
        if (i < folders) fs::create_directories((game / e.rel).parent_path());
        std::ofstream(game / e.rel, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
        files.push_back(game / e.rel);
        total += static_cast<std::int64_t>(size);
        entries.push_back(std::move(e));
    }
    write_patch_list(entries, true, site / "Kelmora9patcherlist" / "patchlist.json");
    const std::int64_t list_bytes = static_cast<std::int64_t>(fs::file_size(site / "Kelmora9patcherlist" / "patchlist.json"));
    Nginx nginx(site, work / "nginx");
    Proxy proxy(nginx.port(), rtt_ms);
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port());

    Context context;
    context.settings.patchlist_url = base + "/Kelmora9patcherlist/patchlist.json";
    context.settings.pack_url = base + "/Kelmora9/";
    context.settings.protect_globs = std::vector<std::string>{};
    context.settings.exe_name = "k9bench-none.bin";
    context.local.game_root = game;
    context.local.data_dir = data;
    context.local.version_file = data / "version.pkl";
    context.local.game_mutex_name = "k9bench-noop-" + std::to_string(::getpid());

    std::vector<fs::path> evicted = files;
    evicted.push_back(DigestCache::file_for(data, game));
    evicted.push_back(kept_list_file(data));

    std::printf("\n%s: %zu files in %zu folders, %.2f GB, list %.2f MB, %d ms round trip (made in %.0f s; load %s)\n",
                set.name, set.count, folders, total / 1e9, list_bytes / 1e6, rtt_ms, now_s() - made,
                load_average().c_str());
    std::fflush(stdout);
    evict(evicted);
    const StartTimes first_start = one_start(context);
    const double first = first_start.total;
    const double first_rate = static_cast<double>(total) / first / 1e6;
    // Past the racy window of the cache just written, as any later start is.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    one_start(context);  // renews what the first start found racy
    StartTimes warm{1e9}, cold{1e9}, floor_cold{1e9};
    for (int round = 0; round < 3; ++round) {
        warm = best(warm, one_start(context));
        evict(evicted);
        cold = best(cold, one_start(context));
        evict(evicted);
        floor_cold = best(floor_cold, floor_start(*context.settings.patchlist_url, game, entries));
    }
    // The standard tool on two cores over the same files, cold like the first start, then
    // Verify and the tool again, both warm (the files in the page cache: the hashing alone).
    evict(evicted);
    const Timed openssl_cold = openssl_two_cores(files, work);
    StartTimes verify{1e9};
    Timed openssl_warm{1e9, 0};
    if (verify_rounds) {
        for (int round = 0; round < 2; ++round) {
            const Timed o = openssl_two_cores(files, work);
            if (o.seconds < openssl_warm.seconds) openssl_warm = o;
            verify = best(verify, one_start(context, true));
        }
    }

    // The bytes of an unchanged start's list exchange, as curl counts them.
    const std::optional<KeptList> kept = load_kept_list(data, *context.settings.patchlist_url);
    std::int64_t exchange = -1;
    if (kept) {
        const fs::path out = work / "curl.out";
        run_command(std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "--compressed", "-w",
                                             "%{size_header} %{size_download} %{size_request}", "-H",
                                             "If-None-Match: " + kept->etag, *context.settings.patchlist_url},
                    out);
        std::ifstream in(out);
        std::int64_t header = 0, body = 0, request = 0;
        if (in >> header >> body >> request) exchange = header + body + request;
    }

    const auto rate = [&](double seconds) { return static_cast<double>(total) / seconds / 1e6; };
    std::printf("  first start (cold, full hash): %.2f s, %.0f MB/s, CPU %.2f s; openssl dgst (2 processes, cold): "
                "%.2f s, %.0f MB/s, CPU %.2f s: %.2fx its rate\n",
                first, first_rate, first_start.cpu, openssl_cold.seconds, rate(openssl_cold.seconds),
                openssl_cold.cpu, first_rate / rate(openssl_cold.seconds));
    if (verify_rounds)
        std::printf("  Verify (warm, full hash): %.2f s (list %.3f s, pass %.2f s: %.0f MB/s), CPU %.2f s; openssl dgst "
                    "(2 processes, warm): %.2f s, %.0f MB/s, CPU %.2f s: the pass at %.2fx its rate (%.2fx per CPU "
                    "second), the whole start at %.2fx\n",
                    verify.total, verify.list, verify.pass, rate(verify.pass), verify.cpu, openssl_warm.seconds,
                    rate(openssl_warm.seconds), openssl_warm.cpu, rate(verify.pass) / rate(openssl_warm.seconds),
                    openssl_warm.cpu / verify.cpu, rate(verify.total) / rate(openssl_warm.seconds));
    const auto line = [&](const char* what, const StartTimes& t, const char* parts) {
        std::printf("  %s %.3f s = %.2fx the floor (%s %.3f s / %.3f s; CPU %.3f s; %ld blocks read, %ld major faults)\n",
                    what, t.total, t.total / floor_cold.total, parts, t.list, t.pass, t.cpu, t.blocks_in,
                    t.major_faults);
    };
    line("later start, warm:", warm, "list / pass");
    line("later start, cold:", cold, "list / pass");
    line("floor, cold:       ", floor_cold, "exchange / stats");
    std::printf("  list bytes per unchanged start: %lld (request, 304 headers, body); the whole list: %lld\n",
                static_cast<long long>(exchange), static_cast<long long>(list_bytes));
    std::printf("  load average now: %s\n", load_average().c_str());
    std::fflush(stdout);
    fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    set_lang("en");
    std::size_t large = 2000, small = 20000, many = 0;
    int rtt = 40;
    bool verify = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--large" && has_value) large = std::stoul(argv[++i]);
        else if (arg == "--small" && has_value) small = std::stoul(argv[++i]);
        else if (arg == "--many" && has_value) many = std::stoul(argv[++i]);
        else if (arg == "--rtt" && has_value) rtt = std::stoi(argv[++i]);
        else if (arg == "--no-verify") verify = false;
        else {
            std::fprintf(stderr, "usage: bench_noop_start [--large N] [--small N] [--many N] [--rtt MS] [--no-verify]\n");
            return 2;
        }
    }
    g_drop_caches_writable = ::access("/proc/sys/vm/drop_caches", W_OK) == 0 &&
                             static_cast<bool>(std::ofstream("/proc/sys/vm/drop_caches") << "3\n");
    std::printf("page cache: %s\n", g_drop_caches_writable ? "dropped through /proc/sys/vm/drop_caches"
                                                           : "/proc/sys/vm/drop_caches is not writable here; "
                                                             "posix_fadvise(POSIX_FADV_DONTNEED) on every file instead");
    try {
        if (large > 0) run_set(Set{"large", large, 512 * 1024, 2 * 1024 * 1024, 40}, rtt, verify);
        if (small > 0) run_set(Set{"small", small, 1024, 16 * 1024, 400}, rtt, verify);
        if (many > 0) run_set(Set{"many", many, 64, 512, 400}, rtt, verify);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_noop_start: %s\n", e.what());
        return 1;
    }
    return 0;
}
