// The update pass behind a real-looking link: nginx (HTTPS, HTTP/2) on 127.0.0.1 behind
// bench_latency_proxy at several round-trip times, the real UpdateThread in a child process
// (bench_pass_runner) installing a release into an empty folder. Reference in the same run:
// curl --parallel --parallel-max 32 (--curl-max) fetching the same files through the same
// proxy, plus bsdtar extracting one ZIP that holds the same compressed members.
//
//   bench_real_link [--sets small,large,big] [--rtts 0,40,100] [--reps N] [--files N]
//                   [--curl-max N] [--http] [--keep-data] [--data DIR]
//
// Sets: small = 2,000 files of 1-16 KiB; large = 200 files of 0.75-1.25 MiB; big = one
// 256 MiB file placed as downloaded with its digest checked (reference: curl alone).

#include "bench_support.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

using namespace k9;
using namespace k9::bench;

namespace {

// One workload. `packed` decides the served name, whether a reference ZIP and bsdtar take part,
// and which summary formula applies; a count of 1 selects the fixed name big.bin.
struct Set {
    std::string name;
    int files;
    // Sizes are of the content before compression, and both ends are included in the draw.
    std::size_t min_size;
    std::size_t max_size;
    bool packed;  // .lz ZIP per file; otherwise the file itself, placed as downloaded
};

std::string remote_rel(const Set& set, const Entry& e) { return set.packed ? e.rel + ".lz" : e.rel; }

// The served files under data/www/Kelmora9 and a manifest; reused when the manifest matches.
std::vector<Entry> prepare(const Set& set, const fs::path& data) {
    std::vector<Entry> entries;
    const fs::path manifest = data / "manifest.txt";
    if (fs::exists(manifest)) {
        std::ifstream in(manifest);
        // Fields are read up to whitespace, which works because the generated names hold no
        // spaces. Reading stops at the first line that does not parse, and the count check then
        // rejects a short manifest.
        Entry e;
        while (in >> e.rel >> e.size >> e.hash) entries.push_back(e);
        if (static_cast<int>(entries.size()) == set.files) return entries;
        entries.clear();
    }
    std::cout << "[" << set.name << "] generating " << set.files << " files..." << std::endl;
    // Clears whatever an interrupted or differently sized run left, so the folder holds just the
    // files the new manifest will list.
    fs::remove_all(data);
    fs::create_directories(data / "www/Kelmora9");
    // A fixed seed repeats the same sequence of sizes on each generation with the same standard
    // library, which keeps runs comparable.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> size_of(set.min_size, set.max_size);
    for (int i = 0; i < set.files; ++i) {
        Entry e;
        // Spreads the files over 50 folders: file 123 becomes data/d23/f123.bin, and the 2,000
        // small files give 40 per folder.
        e.rel = set.files == 1 ? "big.bin" : "data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
        const std::size_t size = size_of(rng);
        const fs::path out = data / "www/Kelmora9" / path_from_utf8(remote_rel(set, e));
        fs::create_directories(out.parent_path());
        std::ofstream file(out, std::ios::binary);
        if (set.packed) {
            // The seed differs per file, so files do not share one content stream. Hash and size
            // describe the unpacked content, not the ZIP that is sent.
            const std::string content = make_content(size, static_cast<std::uint64_t>(i) + 1);
            e.hash = sha256_hex(content);
            const std::string zip = zip_one(e.rel, content);
            file.write(zip.data(), static_cast<std::streamsize>(zip.size()));
        } else {
            // In 1 MiB blocks, so that no process holds the whole file.
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            // The last block is cut to what remains; 256 MiB makes 256 full blocks. The offset
            // goes into the seed (7, then 1048583, and so on), so blocks differ, and feeding each
            // one to the digest gives the hash of the whole file.
            for (std::size_t done = 0; done < size; done += 1 << 20) {
                const std::string block = make_content(std::min<std::size_t>(1 << 20, size - done), done + 7);
                file.write(block.data(), static_cast<std::streamsize>(block.size()));
                EVP_DigestUpdate(ctx, block.data(), block.size());
            }
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(ctx, md, &len);
            EVP_MD_CTX_free(ctx);
            e.hash = hex_of(md, len);
        }
        if (!file) throw std::runtime_error("cannot write " + utf8_from_path(out));
        e.size = static_cast<std::int64_t>(size);
        entries.push_back(e);
    }
    // Written after the last data file, so a generation that stops early leaves no manifest and
    // the next run starts over instead of serving a partial set.
    std::ofstream list(manifest);
    for (const auto& e : entries) list << e.rel << ' ' << e.size << ' ' << e.hash << '\n';
    return entries;
}

// bench_latency_proxy in front of `upstream_port`, for the life of the object.
class Proxy {
public:
    // Forks the proxy on a free local port and returns once that port accepts connections, so the
    // first timed transfer does not race the proxy's start.
    Proxy(int upstream_port, int rtt_ms) {
        port_ = free_port();
        const std::string exe = utf8_from_path(own_folder() / "bench_latency_proxy");
        // Every argument is turned into a string before the fork, leaving the child with nothing
        // but system calls between fork and exec.
        const std::string port = std::to_string(port_), up = std::to_string(upstream_port),
                          rtt = std::to_string(rtt_ms);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Keeps the proxy's output out of the result lines; its stderr stays visible. If exec
            // fails, _exit leaves without flushing the stdio buffers copied from the parent, which
            // would print their text twice.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl(exe.c_str(), exe.c_str(), port.c_str(), "127.0.0.1", up.c_str(), rtt.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 500 tries with 10 ms between them, so about 5 s plus the time of the probes. The
        // check after the loop tells a timeout from success.
        for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!port_open(port_)) throw std::runtime_error("the latency proxy did not start (" + exe + ")");
    }
    // Waiting after the signal reaps the child and makes sure this proxy is gone before the next
    // round-trip time starts its own.
    ~Proxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same process a second time.
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

// Results over the rounds of one round-trip time. Times keep the minimum, so they start at a value
// any real run beats; memory keeps the maximum in KiB, so the worst round is what gets judged.
struct Best {
    double pass = 1e9, curl = 1e9, tar = 1e9;
    double curl_flushed = 1e9;  // curl, then its file flushed to the disk as the pass does
    long pass_rss = 0, curl_rss = 0;
};

struct Options {
    std::vector<std::string> sets{"small", "large", "big"};
    std::vector<int> rtts{0, 40, 100};
    int reps = 3;
    // 0 means the whole set.
    std::size_t limit = 0;
    int curl_max = 32;  // curl's transfers in flight (streams on one HTTP/2 connection)
    bool tls = true;
    bool keep = false;
    fs::path base = fs::temp_directory_path() / "k9bench";
};

// Runs one set at each round-trip time. One nginx serves them all, while each time gets its own
// proxy, curl list and Best; one line per setting is appended to `summary`.
void run_set(const Set& set, const Options& opt, const fs::path& data, std::vector<std::string>& summary) {
    std::vector<Entry> entries = prepare(set, data);
    // Shortened after prepare(), so the manifest on disk still lists the full set and the data
    // stays reusable with another --files value.
    if (opt.limit > 0 && opt.limit < entries.size()) entries.resize(opt.limit);
    const fs::path work = data / "run";
    fs::remove_all(work);
    fs::create_directories(work);
    // Rewritten on each run, since the files it lists depend on --files even when the data is
    // reused.
    write_patch_list(entries, set.packed, data / "www/Kelmora9patcherlist/patchlist.json");

    // The reference archive holds exactly the files of this run, compressed as served.
    const fs::path zip = work / "reference.zip";
    if (set.packed) {
        std::vector<fs::path> parts;
        for (const auto& e : entries) parts.push_back(data / "www/Kelmora9" / path_from_utf8(remote_rel(set, e)));
        join_zip_files(parts, zip);
    }
    std::optional<TlsFiles> tls;
    if (opt.tls) tls = make_tls_files(work / "tls");
    Nginx nginx(data / "www", work / "nginx", tls ? &*tls : nullptr);
    const std::string scheme = opt.tls ? "https" : "http";
    // Empty without TLS, which makes the reference leave out --cacert.
    const std::string ca = tls ? utf8_from_path(tls->cert) : std::string();

    for (const int rtt : opt.rtts) {
        // Lives for one turn of the loop, including one that ends in `continue`. The port changes
        // with each proxy, so the URLs and curl's list have to be built again.
        Proxy proxy(nginx.port(), rtt);
        const std::string base = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
        {
            // The enclosing block closes the file, so its content is flushed before curl reads it.
            // `fail` turns an HTTP error into a failed transfer instead of a saved error page, and
            // create-dirs makes the data/dN folders.
            std::ofstream list(work / "curl.txt");
            list << "create-dirs\nsilent\nshow-error\nfail\n";
            for (const auto& e : entries)
                list << "url = \"" << base << "/Kelmora9/" << remote_rel(set, e) << "\"\noutput = \""
                     << utf8_from_path(work / "curl" / path_from_utf8(remote_rel(set, e))) << "\"\n";
        }
        Best best;
        double last_ref_cpu = 0, last_pass_cpu = 0;  // CPU time (user + system) of the latest round
        // Runs curl, then bsdtar for packed sets, and returns their summed seconds. It starts from
        // empty output folders and a synced disk, so writes pending from the previous side are not
        // charged to curl.
        auto reference = [&] {
            fs::remove_all(work / "curl");
            fs::remove_all(work / "bsdtar");
            fs::create_directories(work / "bsdtar");
            sync_disk();
            std::vector<std::string> argv{"curl", "-s", "-S", "--no-progress-meter", "--parallel", "--parallel-max", std::to_string(opt.curl_max),
                                          "-K", utf8_from_path(work / "curl.txt")};
            // Goes in right after the program name, ahead of the other options.
            if (!ca.empty()) argv.insert(argv.begin() + 1, {"--cacert", ca});
            const CommandResult curl = run_command(argv);
            if (curl.status != 0) throw std::runtime_error("curl failed with status " + std::to_string(curl.status));
            double tar_s = 0;
            double tar_cpu = 0;
            if (!set.packed) {
                // The pass makes what it placed durable before it records the version; curl
                // alone does not. `sync -f` flushes the same file system (syncfs).
                const CommandResult flush = run_command({"sync", "-f", utf8_from_path(work / "curl")});
                if (flush.status != 0) throw std::runtime_error("sync -f failed");
                // Adds two times of the same round, whereas best.curl and best.tar are minimised
                // separately and may come from different rounds.
                best.curl_flushed = std::min(best.curl_flushed, curl.seconds + flush.seconds);
            }
            if (set.packed) {
                // Flushes what curl wrote, so bsdtar is not slowed by it.
                sync_disk();
                const CommandResult tar =
                    run_command({"bsdtar", "-xf", utf8_from_path(zip), "-C", utf8_from_path(work / "bsdtar")});
                if (tar.status != 0) throw std::runtime_error("bsdtar failed");
                tar_s = tar.seconds;
                tar_cpu = tar.cpu_seconds;
            }
            last_ref_cpu = curl.cpu_seconds + (set.packed ? tar_cpu : 0);
            best.curl = std::min(best.curl, curl.seconds);
            // Becomes 0 for the unpacked set, whose summary line does not use it.
            best.tar = std::min(best.tar, tar_s);
            best.curl_rss = std::max(best.curl_rss, curl.max_rss_kib);
            fs::remove_all(work / "curl");
            fs::remove_all(work / "bsdtar");
            return curl.seconds + tar_s;
        };
        // One run of the update through the current proxy. It returns the seconds, and hands the
        // peak memory of this round back through `rss` for the round's line.
        auto pass = [&](long& rss) {
            const CommandResult r = run_pass(base + "/Kelmora9patcherlist/patchlist.json", base + "/Kelmora9",
                                             work / "game", work, entries.size(), ca);
            rss = r.max_rss_kib;
            last_pass_cpu = r.cpu_seconds;
            best.pass = std::min(best.pass, r.seconds);
            best.pass_rss = std::max(best.pass_rss, r.max_rss_kib);
            return r.seconds;
        };
        // Interleaved rounds, each side first in turn; the best round of each side counts.
        // A failed pass is reported and the next setting runs: one fault should not hide the rest.
        std::string failure;
        for (int rep = 0; rep < opt.reps && failure.empty(); ++rep) {
            try {
                double ref = 0, ours = 0;
                long rss = 0;
                // With the default three rounds the reference goes first in rounds 1 and 3 and the
                // pass in round 2, so neither side always benefits from following the other.
                if (rep % 2 == 0) {
                    ref = reference();
                    ours = pass(rss);
                } else {
                    ours = pass(rss);
                    ref = reference();
                }
                std::printf("[%s %d ms] round %d: pass %.2f s (CPU %.2f s, peak RSS %.1f MiB) | reference %.2f s (CPU %.2f s) | load %s\n",
                            set.name.c_str(), rtt, rep + 1, ours, last_pass_cpu, rss / 1024.0, ref, last_ref_cpu,
                            load_average().c_str());
            } catch (const std::exception& e) {
                // Also catches a failing curl, sync or bsdtar. A non-empty text ends the loop, and
                // the setting is then reported as failed even if earlier rounds succeeded.
                failure = e.what();
                std::printf("[%s %d ms] round %d: %s\n", set.name.c_str(), rtt, rep + 1, e.what());
            }
            std::fflush(stdout);
        }
        // snprintf cuts a long failure text to fit and still terminates the line.
        char line[400];
        if (!failure.empty()) {
            std::snprintf(line, sizeof line, "%-5s %4zu files %3d ms: FAILED: %s", set.name.c_str(), entries.size(), rtt,
                          failure.c_str());
            summary.push_back(line);
            continue;
        }
        if (set.packed) {
            // Lower is better here: curl 2.0 s plus bsdtar 0.5 s is 2.5 s, and a pass of 2.0 s
            // gives 0.80, which meets the target.
            const double sum = best.curl + best.tar;
            const double ratio = best.pass / sum;
            // Of the default round-trip times, 40 and 100 ms are held to the target and 0 ms is
            // shown without a verdict.
            const bool judged = rtt >= 40;
            std::snprintf(line, sizeof line,
                          "%-5s %4zu files %3d ms: pass %7.2f s, peak RSS %5.1f MiB %s | curl -Z %d %6.2f s + "
                          "bsdtar %5.2f s = %6.2f s | ratio %5.2f %s | pass / curl alone %5.2f",
                          set.name.c_str(), entries.size(), rtt, best.pass, best.pass_rss / 1024.0,
                          best.pass_rss < 64 * 1024 ? "(<64 OK)" : "(OVER 64)", opt.curl_max, best.curl, best.tar, sum,
                          ratio, judged ? (ratio <= 1.0 ? "(target <= 1.0: OK)" : "(target <= 1.0: OVER)") : "(no target)",
                          best.pass / best.curl);
        } else {
            const double mib = static_cast<double>(entries[0].size) / 1048576;
            // Both sides move the same bytes, so the throughput ratio is the inverse of the time
            // ratio and higher is better: curl 3.0 s against a pass of 2.5 s gives 1.20.
            const double ratio = best.curl / best.pass;
            std::snprintf(line, sizeof line,
                          "%-5s %4.0f MiB    %3d ms: pass %7.2f s, peak RSS %5.1f MiB %s | curl %6.2f s (RSS %.1f MiB) "
                          "| throughput pass/curl %5.2f %s | curl + sync -f %6.2f s: pass/that %5.2f",
                          set.name.c_str(), mib, rtt, best.pass, best.pass_rss / 1024.0,
                          best.pass_rss < 64 * 1024 ? "(<64 OK)" : "(OVER 64)", best.curl, best.curl_rss / 1024.0,
                          ratio, ratio >= 1.0 ? "(target >= 1.0: OK)" : "(target >= 1.0: UNDER)", best.curl_flushed,
                          best.curl_flushed / best.pass);
        }
        std::printf("%s\n", line);
        std::fflush(stdout);
        summary.push_back(line);
    }
    // The work folder goes in either case; the generated files and their manifest survive this
    // point only with --keep-data, which is what lets a later run reuse them.
    fs::remove_all(work);
    if (!opt.keep) fs::remove_all(data);
}

// Splits at commas and drops empty items: "0,,40" gives "0" and "40", and an empty text gives an
// empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

// Exits with 2 for a bad argument and 1 for an error that stops the run. A failed setting or a
// missed target shows in the summary but still ends with 0.
int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches no branch and is reported as
        // unknown.
        const bool has_value = i + 1 < argc;
        if (a == "--sets" && has_value) opt.sets = split(argv[++i]);
        else if (a == "--rtts" && has_value) {
            // The given list replaces the default times instead of adding to them.
            opt.rtts.clear();
            for (const auto& r : split(argv[++i])) opt.rtts.push_back(std::atoi(r.c_str()));
        } else if (a == "--reps" && has_value) opt.reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--files" && has_value) opt.limit = static_cast<std::size_t>(std::atol(argv[++i]));
        else if (a == "--curl-max" && has_value) opt.curl_max = std::max(1, std::atoi(argv[++i]));
        else if (a == "--data" && has_value) opt.base = path_from_utf8(argv[++i]);
        else if (a == "--http") opt.tls = false;
        else if (a == "--keep-data") opt.keep = true;
        else {
            std::cerr << "bench_real_link: unknown argument " << a << "\n";
            return 2;
        }
    }
    const std::map<std::string, Set> sets{
        {"small", {"small", 2000, 1024, 16 * 1024, true}},
        {"large", {"large", 200, 768 * 1024, 1280 * 1024, true}},
        {"big", {"big", 1, 256u << 20, 256u << 20, false}},
    };
    std::vector<std::string> summary;
    std::printf("load average at start: %s; %s through the latency proxy\n", load_average().c_str(),
                opt.tls ? "HTTPS (TLS 1.3, HTTP/2 offered)" : "plain HTTP/1.1");
    try {
        for (const auto& name : opt.sets) {
            const auto it = sets.find(name);
            if (it == sets.end()) throw std::runtime_error("unknown set " + name);
            // Each set has its own folder, such as link-small, so generating one does not delete
            // another's files or manifest.
            run_set(it->second, opt, opt.base / path_from_utf8("link-" + name), summary);
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_real_link: " << e.what() << std::endl;
        return 1;
    }
    std::printf("\nbest of %d rounds (load average at end: %s)\n", opt.reps, load_average().c_str());
    // Repeats the result lines together, since in the output above they are scattered among the
    // lines of the single rounds.
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
