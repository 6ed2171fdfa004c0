// One update pass in a process of its own, so that a benchmark can read the pass's peak
// resident memory (wait4) apart from its own: the real UpdateThread with a settings record
// pointing at the given server, into the given game folder.
//
//   bench_pass_runner LIST_URL PACK_URL GAME_ROOT VERSION_FILE [CA_FILE]
//
// The pass's log lines go to standard output. Exit status 0 when the pass finished with
// every job applied, 1 when it reported failed jobs or did not finish, 2 on bad usage.

#include "config/settings.h"
#include "i18n/i18n.h"
#include "util/utf8_path.h"
#include "update/http_client.h"
#include "update/update_thread.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s LIST_URL PACK_URL GAME_ROOT VERSION_FILE [CA_FILE]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    k9::set_lang("en");
    if (argc == 6) {
        k9::HttpOptions options;
        options.ca_file = argv[5];
        k9::configure_session(options);
    }
    k9::Context context;
    context.settings.patchlist_url = argv[1];
    context.settings.pack_url = argv[2];
    // No game runs here: names nothing on this machine carries.
    context.settings.exe_name = "k9bench-no-game-" + std::to_string(::getpid()) + ".bin";
    context.local.game_mutex_name = "k9bench-no-marker-" + std::to_string(::getpid());
    context.local.game_root = k9::path_from_utf8(argv[3]);
    context.local.version_file = k9::path_from_utf8(argv[4]);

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
    std::fflush(stdout);
    return finished && !blocked ? 0 : 1;
}
