// The everyday start: an up-to-date game folder, the whole start-up check and update pass
// (the list fetched once, handed to the pass, the digest cache and the kept list in the data
// folder) through the latency proxy, against its floor: one list exchange through the same
// proxy plus a stat of every listed file. Cold runs evict the game files, the cache and the
// kept list from the page cache first.
//
//   bench_noop_start [large_files] [small_files] [rtt_ms]
//
// Defaults: 2,000 files of 0.5-2 MiB, then 20,000 files of 1-16 KiB, 40 ms. Needs nginx and
// curl (for the bytes of the unchanged list exchange).

#include "bench_support.h"

#include "config/settings.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/digest_cache.h"
#include "update/http_client.h"
#include "update/kept_list.h"
#include "update/update_thread.h"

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

// One start: the check's fetch, then the pass with the list handed over.
double one_start(const Context& context) {
    const double start = now_s();
    HttpSession session;
    Context c = context;
    c.http = &session;
    auto list = std::make_shared<const PatchList>(fetch_patch_list(session.client(), c.settings, c.local.data_dir));
    UpdateThread pass(c);
    pass.use_patch_list(list);
    bool finished = false;
    QObject::connect(&pass, &UpdateThread::finished, [&] { finished = true; });
    pass.start();
    pass.wait();
    if (!finished) throw std::runtime_error("the pass did not finish");
    return now_s() - start;
}

double floor_start(const std::string& list_url, const fs::path& game, const std::vector<Entry>& entries) {
    const double start = now_s();
    HttpOptions options;
    HttpClient client(options);
    const std::string body = client.get(list_url, 30);
    if (body.empty()) throw std::runtime_error("empty list");
    struct stat st {};
    for (const Entry& e : entries)
        if (::stat((game / e.rel).c_str(), &st) != 0) throw std::runtime_error("missing " + e.rel);
    return now_s() - start;
}

void run_set(const char* name, std::size_t count, std::size_t min_size, std::size_t max_size, int rtt_ms) {
    const fs::path work = fs::temp_directory_path() / ("k9bench-noop-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(work);
    const fs::path site = work / "site";
    const fs::path game = work / "game";
    const fs::path data = work / "data";
    fs::create_directories(game);
    fs::create_directories(data);
    std::vector<Entry> entries;
    std::vector<fs::path> files;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = min_size + (max_size - min_size) * ((i * 7919) % 1000) / 999;
        const std::string content = make_content(size, i + 1);
        Entry e{"d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin", static_cast<std::int64_t>(size),
                sha256_hex(content)};
        fs::create_directories((game / e.rel).parent_path());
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

    std::printf("\n%s: %zu files, %.2f GB, list %.2f MB, %d ms round trip (load %s)\n", name, count, total / 1e9,
                list_bytes / 1e6, rtt_ms, load_average().c_str());
    evict(evicted);
    const double first = one_start(context);
    const double first_rate = static_cast<double>(total) / first / 1e6;
    // Past the racy window of the cache just written, as any later start is.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    one_start(context);  // renews what the first start found racy
    double warm = 1e9, cold = 1e9, floor_cold = 1e9;
    for (int round = 0; round < 3; ++round) {
        warm = std::min(warm, one_start(context));
        evict(evicted);
        cold = std::min(cold, one_start(context));
        evict(evicted);
        floor_cold = std::min(floor_cold, floor_start(*context.settings.patchlist_url, game, entries));
    }
    // openssl over the same files, cold, for the first start's hashing rate.
    evict(evicted);
    std::vector<std::string> argv{"openssl", "dgst", "-sha256"};
    for (const fs::path& f : files) argv.push_back(utf8_from_path(f));
    const CommandResult openssl = run_command(argv, work / "openssl.out");
    const double openssl_rate = static_cast<double>(total) / openssl.seconds / 1e6;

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

    std::printf("  first start (cold, full hash): %.2f s, %.0f MB/s; openssl dgst (1 process, cold): %.2f s, %.0f MB/s: %.2fx its rate\n",
                first, first_rate, openssl.seconds, openssl_rate, first_rate / openssl_rate);
    std::printf("  later start, warm:  %.3f s = %.2fx the floor\n", warm, warm / floor_cold);
    std::printf("  later start, cold:  %.3f s = %.2fx the floor\n", cold, cold / floor_cold);
    std::printf("  floor (list exchange + stat of every file, cold): %.3f s\n", floor_cold);
    std::printf("  list bytes per unchanged start: %lld (request, 304 headers, body); the whole list: %lld\n",
                static_cast<long long>(exchange), static_cast<long long>(list_bytes));
    std::fflush(stdout);
    fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    set_lang("en");
    const std::size_t large = argc > 1 ? std::stoul(argv[1]) : 2000;
    const std::size_t small = argc > 2 ? std::stoul(argv[2]) : 20000;
    const int rtt = argc > 3 ? std::stoi(argv[3]) : 40;
    g_drop_caches_writable = ::access("/proc/sys/vm/drop_caches", W_OK) == 0 &&
                             static_cast<bool>(std::ofstream("/proc/sys/vm/drop_caches") << "3\n");
    std::printf("page cache: %s\n", g_drop_caches_writable ? "dropped through /proc/sys/vm/drop_caches"
                                                           : "/proc/sys/vm/drop_caches is not writable here; "
                                                             "posix_fadvise(POSIX_FADV_DONTNEED) on every file instead");
    try {
        if (large > 0) run_set("large", large, 512 * 1024, 2 * 1024 * 1024, rtt);
        if (small > 0) run_set("small", small, 1024, 16 * 1024, rtt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_noop_start: %s\n", e.what());
        return 1;
    }
    return 0;
}
