// One update pass in a process of its own, so that a benchmark can read the pass's peak
// resident memory (wait4) apart from its own: the real UpdateThread with a settings record
// pointing at the given server, into the given game folder.
//
//   bench_pass_runner LIST_URL PACK_URL GAME_ROOT VERSION_FILE [CA_FILE [DATA_DIR]]
//
// An empty CA_FILE means none. With DATA_DIR the pass keeps its digest cache there, as the
// patcher does between starts. The pass's log lines go to standard output, then one line
// "[bench] peak VmHWM N kB, peak RssAnon M kB" (RssAnon sampled every 10 ms during the
// pass, since the kernel keeps no peak of it). Exit status 0 when the pass finished with
// every job applied, 1 when it reported failed jobs or did not finish, 2 on bad usage.

#include "config/settings.h"
#include "i18n/i18n.h"
#include "util/utf8_path.h"
#include "update/net/http_client.h"
#include "update/pass/update_thread.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A field of /proc/self/status in kB (0 when absent).
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: %s LIST_URL PACK_URL GAME_ROOT VERSION_FILE [CA_FILE [DATA_DIR]]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    k9::set_lang("en");
    k9::HttpOptions options;
    if (argc >= 6 && argv[5][0] != '\0') options.ca_file = argv[5];
    k9::HttpSession http(options);
    k9::Context context;
    context.http = &http;
    context.settings.patchlist_url = argv[1];
    context.settings.pack_url = argv[2];
    // No game runs here: names nothing on this machine carries.
    context.settings.exe_name = "k9bench-no-game-" + std::to_string(::getpid()) + ".bin";
    context.local.game_mutex_name = "k9bench-no-marker-" + std::to_string(::getpid());
    context.local.game_root = k9::path_from_utf8(argv[3]);
    context.local.version_file = k9::path_from_utf8(argv[4]);
    if (argc == 7) context.local.data_dir = k9::path_from_utf8(argv[6]);

    std::atomic<bool> sampling{true};
    std::atomic<long> peak_anon{0};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak_anon = std::max(peak_anon.load(), status_kib("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    bool finished = false, blocked = false;
    k9::UpdateThread worker(context);
    QObject::connect(&worker, &k9::UpdateThread::finished, &worker, [&] { finished = true; }, Qt::DirectConnection);
    QObject::connect(&worker, &k9::UpdateThread::blocked, &worker,
                     [&](const QString& message) {
                         blocked = true;
                         std::fprintf(stderr, "pass blocked: %s\n", message.toUtf8().constData());
                     },
                     Qt::DirectConnection);
    worker.start();
    worker.wait();
    sampling = false;
    sampler.join();
    std::printf("[bench] peak VmHWM %ld kB, peak RssAnon %ld kB\n", status_kib("VmHWM"),
                std::max(peak_anon.load(), status_kib("RssAnon")));
    std::fflush(stdout);
    return finished && !blocked ? 0 : 1;
}
