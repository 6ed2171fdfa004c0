// Parse and plan a large patch list whose files are all missing: 50,000 entries, then
// 100,000, printing both times and their ratio (linear work gives about 2).
//
//   bench_plan_missing [entries]   (default 50000; the second run doubles it)

#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string patch_list(int entries) {
    std::string json = "{\"patcher\": {\"hash\": \"\"}, \"patch_1.4\": [{}], \"patch_1.5\": [{";
    for (int i = 0; i < entries; ++i) {
        const std::string name = "file_" + std::to_string(i);
        const std::string path = "data\\\\pack" + std::to_string(i % 500) + "\\\\" + name + ".pak";
        json += (i ? ",\"" : "\"") + name + "\": {\"path\": \"" + path +
                "\", \"hash\": \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\", \"size\": " +
                std::to_string(1000 + i) + "}";
    }
    json += "}], \"exe\": {\"launcher\": {\"path\": \"Kelmora9DX11.bin\", \"cpath\": \"bin/game.zip\"}}}";
    return json;
}

struct Timing {
    double total = 1e30, parse = 0, plan = 0, cpu = 0;
    std::size_t jobs = 0;
};

// CPU time of the process (all threads): on a shared, busy machine it shows the work itself.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Best of five: the machine is shared, and the best run is the least disturbed.
Timing plan_seconds(const std::string& json, const k9::Context& context) {
    using clock = std::chrono::steady_clock;
    Timing best;
    for (int run = 0; run < 5; ++run) {
        const double c0 = cpu_seconds();
        const auto t0 = clock::now();
        const k9::PatchList doc = k9::decode_patch_list(json);
        const auto t1 = clock::now();
        const std::size_t jobs = k9::build_jobs(doc, context).size();
        const auto t2 = clock::now();
        const double cpu = cpu_seconds() - c0;
        const double total = std::chrono::duration<double>(t2 - t0).count();
        if (total < best.total)
            best = {total, std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                    cpu, jobs};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
    const fs::path root = fs::temp_directory_path() / ("k9-bench-missing-" + std::to_string(::getpid()));
    fs::create_directories(root);
    k9::Context context;
    context.local.game_root = root;
    context.settings.protect_globs = std::vector<std::string>{"loca.cfg", "*.ini"};

    const std::string one = patch_list(entries), two = patch_list(2 * entries);
    const Timing t_one = plan_seconds(one, context);
    const Timing t_two = plan_seconds(two, context);
    fs::remove_all(root);

    std::printf("%d entries (%.1f MB of JSON): %.3f s (parse %.3f, plan %.3f; CPU %.3f s), %zu jobs  [target: under 0.5 s]\n",
                entries, static_cast<double>(one.size()) / 1e6, t_one.total, t_one.parse, t_one.plan, t_one.cpu, t_one.jobs);
    std::printf("%d entries (%.1f MB of JSON): %.3f s (parse %.3f, plan %.3f; CPU %.3f s), %zu jobs\n", 2 * entries,
                static_cast<double>(two.size()) / 1e6, t_two.total, t_two.parse, t_two.plan, t_two.cpu, t_two.jobs);
    std::printf("ratio %d/%d entries: %.2f  [linear: about 2]\n", 2 * entries, entries, t_two.total / t_one.total);
    return 0;
}
