#include "app/wiring.h"

#include "config/local_state.h"
#include "i18n/i18n.h"

#include <QCoreApplication>

#include <iostream>

namespace k9 {

void on_startup_check_done(bool self_update_started, AppState& state, const Context& context,
                           const std::string& client_version, const std::function<void()>& close_boot_splash) {
    if (self_update_started) {
        if (close_boot_splash) close_boot_splash();
        QCoreApplication::quit();
        return;
    }

    state.window = std::make_unique<UpdateWindow>(context);
    state.thread = std::make_unique<UpdateThread>(context);
    UpdateWindow* window = state.window.get();
    UpdateThread* thread = state.thread.get();
    window->update_thread = thread;

    const QString completion =
        QString::fromStdString(context.settings.update_complete.value_or(t("update_complete")));
    const std::string start_version = client_version;

    QObject::connect(thread, &UpdateThread::progress_changed, window, &UpdateWindow::set_progress);
    QObject::connect(thread, &UpdateThread::file_downloading, window, &UpdateWindow::set_label_text);
    QObject::connect(thread, &UpdateThread::finished, window, [window, completion] { window->set_label_text(completion); });
    QObject::connect(thread, &UpdateThread::game_running, window, &UpdateWindow::ask_close_game);
    QObject::connect(thread, &UpdateThread::blocked, window, &UpdateWindow::on_update_blocked);
    QObject::connect(thread, &UpdateThread::overall_changed, window, &UpdateWindow::set_overall);
    // The pass may just have rewritten the version file.
    QObject::connect(thread, &UpdateThread::finished, window, [window, &context, start_version] {
        std::optional<std::string> version = start_version;
        try {
            version = load_version(context.local.version_file, start_version);
        } catch (const std::exception& e) {
            std::cout << "[warn] version file " << context.local.version_file.string() << ": " << e.what() << std::endl;
        }
        window->set_version(QString::fromStdString(version.value_or("")));
    });

    window->set_version(QString::fromStdString(client_version));

    QObject::connect(window, &UpdateWindow::start_update_signal, thread, [thread] { thread->start(); });

    if (auto* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, thread, [thread] { thread->stop(); });
        QObject::connect(app, &QCoreApplication::aboutToQuit, thread, [thread] { thread->wait(); });
    }

    window->show();
    if (close_boot_splash) close_boot_splash();

    if (context.settings.auto_updater.value_or(false)) window->emit_update_signal();
}

}  // namespace k9
