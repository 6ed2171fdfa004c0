// One 256 MiB file from nginx on 127.0.0.1: throughput of download_and_apply against curl
// writing the same file, and the patcher's peak resident memory.
//
//   bench_large_file [--reps N] [--mib N] [--data DIR]

#include "bench_support.h"

#include "config/settings.h"
#include "update/apply/job_pipeline.h"
#include "update/net/http_client.h"
#include "update/plan/job_planner.h"

#include <iostream>

using namespace k9;
using namespace k9::bench;

// Writes a test file and its digest, serves it through nginx, and in each round fetches it with
// curl, then with download_and_apply without a digest, then with one. The context, reporter and
// HTTP session are set up once and shared by all rounds. Times are kept as the best of all rounds
// and printed at the end as rates, ratios and memory peaks. The targets change only the printed
// words, while the exit status reports whether the runs succeeded.
int main(int argc, char** argv) {
    int reps = 3;
    std::size_t mib = 256;
    fs::path data = fs::temp_directory_path() / "k9bench/large_file";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mib" && i + 1 < argc) mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--data" && i + 1 < argc) data = argv[++i];
    }
    try {
        // Starts from an empty folder. Whatever --data names is deleted here and again on both
        // ways out, so it must be a scratch folder.
        fs::remove_all(data);
        fs::create_directories(data / "www/Kelmora9");
        // Made in 1 MiB blocks, so this process never holds the file.
        std::string hash;
        {
            // The enclosing block closes the stream, and so flushes it, before nginx is started on
            // the folder.
            std::ofstream out(data / "www/Kelmora9/big.bin", std::ios::binary);
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
            for (std::size_t i = 0; i < mib; ++i) {
                const std::string block = make_content(1 << 20, i + 7);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
                EVP_DigestUpdate(ctx, block.data(), block.size());
            }
            unsigned char md[32];
            unsigned len = 0;
            EVP_DigestFinal_ex(ctx, md, &len);
            EVP_MD_CTX_free(ctx);
            static const char* hex = "0123456789abcdef";
            // Each byte gives two hex digits, high half first: 0xa7 yields index 10, 'a', then
            // index 7, '7'. The 32 bytes become 64 characters.
            for (unsigned i = 0; i < len; ++i) {
                hash += hex[md[i] >> 4];
                hash += hex[md[i] & 15];
            }
        }
        const double bytes = static_cast<double>(mib) * 1048576;
        Nginx nginx(data / "www", data / "nginx");
        const std::string url = nginx.base() + "/Kelmora9/big.bin";

        Context context;
        context.settings.pack_url = nginx.base() + "/Kelmora9";
        context.local.game_root = data / "game";
        fs::create_directories(context.local.game_root);
        // The reporter keeps a pointer to this flag, so the flag must outlive every download. It
        // stays true throughout.
        std::atomic<bool> running{true};
        JobReporter reporter;
        reporter.running = &running;
        // The callbacks do nothing, so no progress output adds to the measured time.
        reporter.transfer_sampled = [](std::int64_t, std::int64_t, const std::string&) {};
        reporter.job_done = [](const std::string&) {};
        HttpSession http;
        context.http = &http;
        // Called once ahead of the rounds, so that whatever the first call sets up is not charged
        // to the first timed download.
        http.client();
        const std::int64_t size = static_cast<std::int64_t>(bytes);
        // The two jobs differ in the hash alone, and the lambda below tells them apart by it.
        const Job plain{"big", "big.bin", "big.bin", "", "", size};
        const Job verified{"big", "big.bin", "big.bin", "", hash, size};

        double cpu_plain = 1e9, cpu_curl = 1e9;
        // Removes the previous result, runs one job and returns its wall time. CPU time is kept
        // for the plain job only, since curl, its counterpart in the CPU line, computes no digest
        // either.
        auto patcher = [&](const Job& job) {
            fs::remove(context.local.game_root / "big.bin");
            sync_disk();
            const double c0 = self_cpu_s();
            const double t0 = now_s();
            if (!download_and_apply(job, context, reporter)) throw std::runtime_error("download_and_apply failed");
            const double seconds = now_s() - t0;
            if (job.hash.empty()) cpu_plain = std::min(cpu_plain, self_cpu_s() - c0);
            return seconds;
        };
        double curl_best = 1e9, plain_best = 1e9, verified_best = 1e9;
        long curl_rss = 0;
        for (int rep = 0; rep < reps; ++rep) {
            fs::remove(data / "curl.bin");
            sync_disk();
            // --fail turns an HTTP error into a non-zero status; without it a short error page
            // would count as a very fast download.
            const CommandResult curl = run_command({"curl", "-s", "-S", "--fail", "-o", (data / "curl.bin").string(), url});
            if (curl.status != 0) throw std::runtime_error("curl failed");
            const double p = patcher(plain);
            const double v = patcher(verified);
            std::printf("run %d: curl %.3f s, patcher %.3f s, patcher with digest check %.3f s\n", rep + 1,
                        curl.seconds, p, v);
            std::fflush(stdout);
            curl_best = std::min(curl_best, curl.seconds);
            plain_best = std::min(plain_best, p);
            verified_best = std::min(verified_best, v);
            // Memory takes the highest value of the rounds, where the times take the lowest.
            curl_rss = std::max(curl_rss, curl.max_rss_kib);
            cpu_curl = std::min(cpu_curl, curl.cpu_seconds);
        }
        // Rates divide by seconds, so the ratio of rates is curl's time over the patcher's: for
        // 256 MiB, 0.50 s against 0.40 s is 512 against 640 MiB/s, or 1.25.
        const double mibs = bytes / 1048576;
        // Read after the last round, the peak covers the making of the file as well as all
        // downloads.
        const long rss = self_max_rss_kib();
        // The digest-checked placement is what the patcher does with a listed file; it is the
        // one with a target.
        std::printf("%zu MiB: curl %.0f MiB/s | patcher with digest check %.0f MiB/s, ratio %.2f (target >= 1.0) %s | "
                    "without digest %.0f MiB/s, ratio %.2f\n",
                    mib, mibs / curl_best, mibs / verified_best, curl_best / verified_best,
                    curl_best / verified_best >= 1.0 ? "OK" : "UNDER", mibs / plain_best, curl_best / plain_best);
        std::printf("CPU time (user+system): curl %.3f s | patcher %.3f s\n", cpu_curl, cpu_plain);
        // The values are in KiB, so the limit is 64 * 1024 = 65,536, and dividing by 1024 prints
        // MiB.
        std::printf("peak RSS: patcher process %.1f MiB (target < 64) %s | curl %.1f MiB\n", rss / 1024.0,
                    rss < 64 * 1024 ? "OK" : "OVER", curl_rss / 1024.0);
    } catch (const std::exception& e) {
        std::cerr << "bench_large_file: " << e.what() << std::endl;
        fs::remove_all(data);
        return 1;
    }
    // The server object belongs to the try block, so it is already destroyed when its folder is
    // deleted.
    fs::remove_all(data);
    return 0;
}
