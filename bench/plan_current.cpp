// Planning a current installation: every listed file present and matching, all in the page
// cache. Compares the planner's digest throughput with sha256sum and with single-core
// "openssl dgst -sha256" over the same files, and prints the ratios.
//
//   bench_plan_current [folder] [large_files] [small_files]
// Wall-time ratios need an otherwise idle machine: with others busy, the scheduler gives
// each session group its share whatever its thread count, and the CPU-time columns are the
// fairer view.
//
//   defaults: a fresh folder below the temporary directory, 2000 files of ~1 MiB,
//   20000 files of 1-16 KiB. The folder is removed afterwards unless it was given.

#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"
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

#include <sys/resource.h>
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

// Wall time and CPU time (this process's threads, or the waited-for children's) of one run.
struct Run {
    double wall = 1e30;
    double cpu = 0;
};

double cpu_of(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <class F>
Run measure(int who, F&& f) {
    const double c0 = cpu_of(who);
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_of(who) - c0};
}

// The machine is shared: keep the least disturbed run.
void keep_best(Run& best, const Run& run) {
    if (run.wall < best.wall) best = run;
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
    const k9::PatchList doc = k9::decode_patch_list(json);
    k9::Context context;
    context.local.game_root = set.root;
    context.settings.protect_globs = std::vector<std::string>{"Kelmora9.cfg", "channel.inf", "channel_info.txt",
                                                              "config.ini",   "loca.cfg",    "locale.cfg",
                                                              "locale_list.txt", "mouse.cfg"};
    const std::string sha256sum_cmd = tool_command(set, "sha256sum");
    const std::string openssl_cmd = tool_command(set, "openssl dgst -sha256");

    // Rounds interleave the three, so a change in the machine's load hits all of them alike.
    Run planner, sha256sum, openssl;
    for (int round = 0; round < 3; ++round) {
        std::size_t jobs = 0;
        keep_best(planner, measure(RUSAGE_SELF, [&] { jobs = k9::build_jobs(doc, context).size(); }));
        if (jobs != 0) std::cerr << "warning: " << jobs << " jobs planned for a current installation\n";
        keep_best(sha256sum, measure(RUSAGE_CHILDREN, [&] {
                      if (std::system(sha256sum_cmd.c_str()) != 0) std::cerr << "warning: sha256sum failed\n";
                  }));
        keep_best(openssl, measure(RUSAGE_CHILDREN, [&] {
                      if (std::system(openssl_cmd.c_str()) != 0) std::cerr << "warning: openssl failed\n";
                  }));
    }

    const double mb = static_cast<double>(set.bytes) / 1e6;
    std::printf("%s: %zu files, %.1f MB     wall time, rate          CPU time, rate per CPU second\n",
                set.label.c_str(), set.rels.size(), mb);
    auto row = [&](const char* name, const Run& r) {
        std::printf("  %-32s %7.3f s %7.1f MB/s   %7.3f s %7.1f MB/s\n", name, r.wall, mb / r.wall, r.cpu, mb / r.cpu);
    };
    row("planner (build_jobs)", planner);
    row("sha256sum", sha256sum);
    row("openssl dgst -sha256 (one core)", openssl);
    std::printf("  ratio planner/openssl %.2fx, planner/sha256sum %.2fx (wall time); planner kept %.2f cores busy\n",
                openssl.wall / planner.wall, sha256sum.wall / planner.wall, planner.cpu / planner.wall);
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
        if (large > 0) {
            FileSet big = make_files(folder / "large", "large", large, 1000000, 1100000, 1);
            bench(big);
        }
        if (small > 0) {
            FileSet little = make_files(folder / "small", "small", small, 1024, 16384, 2);
            bench(little);
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_plan_current: " << e.what() << "\n";
        return 1;
    }
    if (own_folder) fs::remove_all(folder);
    return 0;
}
