// Applies a whole release to an empty game folder from nginx on 127.0.0.1 with the update
// pass (bench_pass_runner, the real UpdateThread in a child process) and compares the wall
// time with curl fetching the same packed files over one connection plus bsdtar unpacking
// one ZIP that holds the same compressed members.
//
//   bench_apply_release [large|small|both] [--reps N] [--files N] [--keep-data] [--data DIR]

#include "bench_support.h"

#include "config/settings.h"
#include "update/net/http_client.h"
#include "update/sha256.h"
#include "update/apply/zip_extract.h"

#include <iostream>
#include <optional>
#include <random>

using namespace k9;
using namespace k9::bench;

namespace {

struct Release {
    const char* name;
    int files;
    std::size_t min_size;
    std::size_t max_size;
    double target;
};

// Packed files under data/www/Kelmora9 and a manifest, reused when they hold enough files;
// the joined ZIP of all of them only when the whole release is made. The first `count` files
// are the same whatever `count` is (same sizes and content).
std::vector<Entry> prepare(const Release& r, const fs::path& data, int count) {
    std::vector<Entry> entries;
    const fs::path manifest = data / "manifest.txt";
    if (fs::exists(manifest)) {
        std::ifstream in(manifest);
        Entry e;
        while (in >> e.rel >> e.size >> e.hash) entries.push_back(e);
        if (static_cast<int>(entries.size()) >= count && (count < r.files || fs::exists(data / "all.zip"))) {
            entries.resize(static_cast<std::size_t>(count));
            return entries;
        }
        entries.clear();
    }
    std::cout << "[" << r.name << "] generating " << count << " files..." << std::endl;
    fs::remove_all(data);
    fs::create_directories(data / "www/Kelmora9");
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> size_of(r.min_size, r.max_size);
    std::optional<ZipJoiner> all;
    if (count == r.files) all.emplace(data / "all.zip");
    std::uint64_t packed = 0, raw = 0;
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.rel = "data/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
        const std::string content = make_content(size_of(rng), static_cast<std::uint64_t>(i) + 1);
        e.size = static_cast<std::int64_t>(content.size());
        e.hash = sha256_hex(content);
        const std::string zip = zip_one(e.rel, content);
        const fs::path lz = data / "www/Kelmora9" / (e.rel + ".lz");
        fs::create_directories(lz.parent_path());
        std::ofstream(lz, std::ios::binary).write(zip.data(), static_cast<std::streamsize>(zip.size()));
        if (all) all->add(zip);
        packed += zip.size();
        raw += content.size();
        entries.push_back(e);
    }
    if (all) all->finish();
    std::ofstream out(manifest);
    for (const auto& e : entries) out << e.rel << ' ' << e.size << ' ' << e.hash << '\n';
    std::cout << "[" << r.name << "] " << raw / 1048576 << " MiB in files, " << packed / 1048576 << " MiB packed"
              << std::endl;
    return entries;
}

void run(const Release& r, const fs::path& data, bool keep, int reps, std::size_t limit) {
    const int count = limit > 0 && limit < static_cast<std::size_t>(r.files) ? static_cast<int>(limit) : r.files;
    std::vector<Entry> entries = prepare(r, data, count);
    const fs::path work = data / "run";
    fs::remove_all(work);
    fs::create_directories(work);
    // bsdtar must unpack exactly the files the patcher applies: with a limit, a ZIP of those.
    fs::path zip = data / "all.zip";
    if (count < r.files) {
        zip = work / "subset.zip";
        std::vector<fs::path> parts;
        for (const auto& e : entries) parts.push_back(data / "www/Kelmora9" / path_from_utf8(e.rel + ".lz"));
        join_zip_files(parts, zip);
    }
    Nginx nginx(data / "www", work / "nginx");
    const std::string pack_url = nginx.base() + "/Kelmora9";

    // Reference: curl over one connection, then bsdtar on the joined archive.
    {
        std::ofstream list(work / "curl.txt");
        list << "create-dirs\nsilent\nshow-error\nfail\n";
        for (const auto& e : entries)
            list << "url = \"" << pack_url << "/" << e.rel << ".lz\"\noutput = \""
                 << utf8_from_path(work / "curl" / path_from_utf8(e.rel + ".lz")) << "\"\n";
    }
    double ref_cpu = 1e9, ours_cpu = 1e9;
    auto reference_run = [&](double& curl_s, double& tar_s) {
        fs::create_directories(work / "bsdtar");
        sync_disk();
        const CommandResult curl = run_command({"curl", "-K", utf8_from_path(work / "curl.txt")});
        sync_disk();
        const CommandResult tar =
            run_command({"bsdtar", "-xf", utf8_from_path(zip), "-C", utf8_from_path(work / "bsdtar")});
        if (curl.status != 0 || tar.status != 0) throw std::runtime_error("curl or bsdtar failed");
        fs::remove_all(work / "curl");
        fs::remove_all(work / "bsdtar");
        curl_s = curl.seconds;
        tar_s = tar.seconds;
        ref_cpu = std::min(ref_cpu, curl.cpu_seconds + tar.cpu_seconds);
    };

    // The patcher: one update pass into an empty game folder, in a process of its own.
    write_patch_list(entries, true, data / "www/Kelmora9patcherlist/patchlist.json");
    long ours_rss = 0;
    auto patcher_run = [&] {
        const CommandResult pass = run_pass(nginx.base() + "/Kelmora9patcherlist/patchlist.json", pack_url,
                                            work / "game", work, entries.size());
        ours_cpu = std::min(ours_cpu, pass.cpu_seconds);
        ours_rss = std::max(ours_rss, pass.max_rss_kib);
        return pass.seconds;
    };

    // Interleaved repetitions; the best of each counts (the machine is shared).
    double curl_best = 1e9, tar_best = 1e9, ours = 1e9;
    for (int rep = 0; rep < reps; ++rep) {
        double c = 0, b = 0;
        reference_run(c, b);
        const double o = patcher_run();
        std::printf("[%s] run %d: patcher %.2f s, curl %.2f s, bsdtar %.2f s\n", r.name, rep + 1, o, c, b);
        std::fflush(stdout);
        curl_best = std::min(curl_best, c);
        tar_best = std::min(tar_best, b);
        ours = std::min(ours, o);
    }

    // Where the time goes: each stage alone, on the same files, one after another.
    fs::create_directories(work / "stage");
    sync_disk();
    HttpClient client;
    double t = now_s();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::ofstream out(work / "stage" / path_from_utf8(std::to_string(i) + ".lz"), std::ios::binary);
        client.get_stream(pack_url + "/" + entries[i].rel + ".lz", 60.0, {},
                                 [&](const char* bytes, std::size_t size) {
                                     out.write(bytes, static_cast<std::streamsize>(size));
                                     return static_cast<bool>(out);
                                 });
    }
    const double transfer = now_s() - t;
    fs::remove_all(work / "stage");
    fs::create_directories(work / "stage");
    sync_disk();
    t = now_s();
    for (const auto& e : entries)
        safe_extract_zip(data / "www/Kelmora9" / path_from_utf8(e.rel + ".lz"), work / "stage");
    const double inflate = now_s() - t;
    t = now_s();
    for (const auto& e : entries) sha256_file(work / "stage" / path_from_utf8(e.rel));
    const double digest = now_s() - t;

    const double reference = curl_best + tar_best;
    const double ratio = ours / reference;
    std::printf("[%s] %d files: patcher %.2f s | curl %.2f s + bsdtar %.2f s = %.2f s | ratio %.2f (target <= %.2f) %s\n",
                r.name, static_cast<int>(entries.size()), ours, curl_best, tar_best, reference, ratio, r.target,
                ratio <= r.target ? "OK" : "OVER");
    std::printf("[%s] CPU time (user+system, nginx not counted): patcher %.2f s | curl + bsdtar %.2f s | ratio %.2f\n",
                r.name, ours_cpu, ref_cpu, ours_cpu / ref_cpu);
    std::printf("[%s] peak RSS of the pass: %.1f MiB (target < 64) %s\n", r.name, ours_rss / 1024.0,
                ours_rss < 64 * 1024 ? "OK" : "OVER");
    std::printf("[%s] stages alone, one file after another: transfer %.2f s (%.0f%%), inflate+write %.2f s (%.0f%%), "
                "digest %.2f s (%.0f%%); load %s\n",
                r.name, transfer, 100 * transfer / ours, inflate, 100 * inflate / ours, digest, 100 * digest / ours,
                load_average().c_str());
    std::fflush(stdout);
    fs::remove_all(work);
    if (!keep) fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "both";
    bool keep = false;
    int reps = 2;
    std::size_t limit = 0;
    fs::path base = fs::temp_directory_path() / "k9bench";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--keep-data") keep = true;
        else if (a == "--data" && i + 1 < argc) base = argv[++i];
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--files" && i + 1 < argc) limit = static_cast<std::size_t>(std::atol(argv[++i]));
        else which = a;
    }
    const Release releases[] = {
        {"large", 2000, 768 * 1024, 1280 * 1024, 1.0},
        {"small", 20000, 1024, 16 * 1024, 1.0},
    };
    try {
        for (const auto& r : releases)
            if (which == "both" || which == r.name) run(r, base / r.name, keep, reps, limit);
    } catch (const std::exception& e) {
        std::cerr << "bench_apply_release: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
