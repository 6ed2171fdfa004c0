#include "app/wiring.h"

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "util/utf8_path.h"

#include <QCoreApplication>

#include <iostream>

namespace k9 {

namespace {

// Connects a worker's signals to the window (1 to 7, then the failure). The window is the
// context of every connection, so each runs queued on the GUI thread in emission order.
void connect_worker_signals(UpdateWindow* window, UpdateThread* thread, const Context& context,
                            const std::string& start_version) {
    QObject::connect(thread, &UpdateThread::progress_changed, window, &UpdateWindow::set_progress);
    QObject::connect(thread, &UpdateThread::file_downloading, window, &UpdateWindow::set_label_text);
    QObject::connect(thread, &UpdateThread::finished, window, &UpdateWindow::on_update_finished);
    QObject::connect(thread, &UpdateThread::game_running, window, &UpdateWindow::ask_close_game);
    QObject::connect(thread, &UpdateThread::blocked, window, &UpdateWindow::on_update_blocked);
    QObject::connect(thread, &UpdateThread::overall_changed, window, &UpdateWindow::set_overall);
    // The pass may just have rewritten the version file.
    QObject::connect(thread, &UpdateThread::finished, window, [window, &context, start_version] {
        std::optional<std::string> version = start_version;
        try {
            version = load_version(context.local.version_file, start_version);
        } catch (const std::exception& e) {
            std::cout << "[warn] version file " << utf8_from_path(context.local.version_file) << ": " << e.what()
                      << std::endl;
        }
        window->set_version(QString::fromStdString(version.value_or("")));
    });
    // A failed pass changed nothing: the version label stays.
    QObject::connect(thread, &UpdateThread::failed, window, &UpdateWindow::on_update_failed);
}

// Quitting stops a running pass first, then waits for its thread to end.
void connect_quit(UpdateThread* thread) {
    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, thread, [thread] { thread->stop(); });
        QObject::connect(app, &QCoreApplication::aboutToQuit, thread, [thread] { thread->wait(); });
    }
}

}  // namespace

void on_startup_check_done(bool self_update_started, AppState& state, const Context& context,
                           const std::string& client_version, const std::function<void()>& close_boot_splash) {
    if (self_update_started) {
        if (close_boot_splash) close_boot_splash();
        QCoreApplication::quit();
        return;
    }

    state.window = std::make_unique<UpdateWindow>(context);
    state.thread = std::make_unique<UpdateThread>(context);
    state.thread->use_patch_list(std::move(state.start_list));
    UpdateWindow* window = state.window.get();
    window->set_update_thread(state.thread.get());

    const std::string start_version = client_version;
    connect_worker_signals(window, state.thread.get(), context, start_version);

    window->set_version(QString::fromStdString(client_version));

    // A worker runs one pass. Another pass (offered only after a failed one) gets a fresh
    // worker with the same connections; the window asks for it only once the spent one has
    // reported its outcome, its last act, so the wait below is over at once.
    // Verify game files is such a pass that hashes every file.
    const auto start_pass = [&state, &context, start_version](bool full_check) {
        UpdateThread* current = state.thread.get();
        if (current->isRunning() || current->isFinished()) {
            current->wait();
            state.thread = std::make_unique<UpdateThread>(context);
            state.window->set_update_thread(state.thread.get());
            connect_worker_signals(state.window.get(), state.thread.get(), context, start_version);
            connect_quit(state.thread.get());
        }
        state.thread->set_full_check(full_check);
        state.thread->start();
    };
    QObject::connect(window, &UpdateWindow::start_update_signal, window, [start_pass] { start_pass(false); });
    QObject::connect(window, &UpdateWindow::verify_files_signal, window, [start_pass] { start_pass(true); });

    connect_quit(state.thread.get());

    window->show();
    if (close_boot_splash) close_boot_splash();

    if (context.settings.auto_updater.value_or(false)) window->emit_update_signal();
}

}  // namespace k9
