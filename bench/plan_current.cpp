// Planning a current installation: every listed file present and matching, all in the page
// cache. Compares the planner's digest throughput with sha256sum and with single-core
// "openssl dgst -sha256" over the same files, and prints the ratios.
//
//   bench_plan_current [folder] [large_files] [small_files]
//   defaults: a fresh folder below the temporary directory, 2000 files of ~1 MiB,
//   20000 files of 1-16 KiB. The folder is removed afterwards unless it was given.

#include "update/job_planner.h"
#include "update/patch_list.h"
#include "update/sha256.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct FileSet {
    std::string label;
    fs::path root;
    std::vector<std::string> rels;
    std::uint64_t bytes = 0;
};

FileSet make_files(const fs::path& root, const std::string& label, int count, std::size_t min_size,
                   std::size_t max_size, unsigned seed) {
    FileSet set{label, root, {}, 0};
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block((max_size + 7) / 8);
    for (int i = 0; i < count; ++i) {
        const std::string rel = "data/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".pak";
        const std::size_t size = min_size + static_cast<std::size_t>(rng() % (max_size - min_size + 1));
        const fs::path file = root / rel;
        if (!fs::exists(file) || fs::file_size(file) != size) {
            fs::create_directories(file.parent_path());
            for (auto& w : block) w = rng();
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        }
        set.rels.push_back(rel);
        set.bytes += size;
    }
    return set;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few runs: the machine is shared, and the best run is the least disturbed.
template <class F>
double best_of(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

std::string tool_command(const FileSet& set, const std::string& tool) {
    const fs::path list = set.root / ("list-" + set.label + ".txt");
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const std::string& rel : set.rels) out << rel << '\0';
    return "cd '" + set.root.string() + "' && xargs -0 -a '" + list.string() + "' " + tool + " > /dev/null";
}

void bench(FileSet& set) {
    // Digests once to write a matching patch list; this also fills the page cache.
    std::string json = "{\"patch_1.0\": [{";
    for (std::size_t i = 0; i < set.rels.size(); ++i) {
        json += (i ? ",\"" : "\"") + set.rels[i] + "\": {\"path\": \"" + set.rels[i] + "\", \"hash\": \"" +
                k9::sha256_file(set.root / set.rels[i]) + "\", \"size\": 1}";
    }
    json += "}]}";
    const rapidjson::Document doc = k9::parse_patchlist(json);
    k9::Context context;
    context.local.game_root = set.root;
    context.settings.protect_globs = std::vector<std::string>{"Kelmora9.cfg", "channel.inf", "channel_info.txt",
                                                              "config.ini",   "loca.cfg",    "locale.cfg",
                                                              "locale_list.txt", "mouse.cfg"};
    const std::string sha256sum_cmd = tool_command(set, "sha256sum");
    const std::string openssl_cmd = tool_command(set, "openssl dgst -sha256");

    // Rounds interleave the three, so a change in the machine's load hits all of them alike;
    // each keeps its best round.
    double planner = 1e30, sha256sum = 1e30, openssl = 1e30;
    for (int round = 0; round < 3; ++round) {
        std::size_t jobs = 0;
        planner = std::min(planner, best_of(1, [&] { jobs = k9::build_jobs(doc, context).size(); }));
        if (jobs != 0) std::cerr << "warning: " << jobs << " jobs planned for a current installation\n";
        sha256sum = std::min(sha256sum, best_of(1, [&] {
                                 if (std::system(sha256sum_cmd.c_str()) != 0) std::cerr << "warning: sha256sum failed\n";
                             }));
        openssl = std::min(openssl, best_of(1, [&] {
                               if (std::system(openssl_cmd.c_str()) != 0) std::cerr << "warning: openssl failed\n";
                           }));
    }

    const double mb = static_cast<double>(set.bytes) / 1e6;
    std::printf("%s: %zu files, %.1f MB\n", set.label.c_str(), set.rels.size(), mb);
    std::printf("  planner (build_jobs)            %8.3f s  %8.1f MB/s\n", planner, mb / planner);
    std::printf("  sha256sum                       %8.3f s  %8.1f MB/s\n", sha256sum, mb / sha256sum);
    std::printf("  openssl dgst -sha256 (one core) %8.3f s  %8.1f MB/s\n", openssl, mb / openssl);
    std::printf("  ratio planner/openssl %.2fx, planner/sha256sum %.2fx\n", openssl / planner, sha256sum / planner);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const fs::path folder = own_folder ? fs::temp_directory_path() / ("k9-bench-plan-" + std::to_string(::getpid()))
                                       : fs::path(argv[1]);
    const int large = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int small = argc > 3 ? std::atoi(argv[3]) : 20000;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("cores: %u, load average: %.2f\n", std::thread::hardware_concurrency(), load[0]);
    try {
        FileSet big = make_files(folder / "large", "large", large, 1000000, 1100000, 1);
        bench(big);
        FileSet little = make_files(folder / "small", "small", small, 1024, 16384, 2);
        bench(little);
    } catch (const std::exception& e) {
        std::cerr << "bench_plan_current: " << e.what() << "\n";
        return 1;
    }
    if (own_folder) fs::remove_all(folder);
    return 0;
}
