#include "app/startup.h"

#include "app/quote.h"
#include "app/wiring.h"
#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/startup_check.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QSplashScreen>

#include <iostream>
#include <memory>

// Resources of a static library are registered by hand, outside any namespace.
static void init_resources() { Q_INIT_RESOURCE(images); }

namespace k9 {

namespace {

QSplashScreen* boot_splash = nullptr;

void show_boot_splash() {
    QPixmap picture(QStringLiteral(":/images/splash.png"));
    if (picture.isNull()) return;
    boot_splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
    boot_splash->show();
    QApplication::processEvents();
}

void permission_box() {
    QMessageBox::critical(nullptr, QString::fromStdString(t("permission_title")),
                          QString::fromStdString(t("permission_msg")), QMessageBox::Ok);
}

}  // namespace

bool _can_write_here(const fs::path& folder) { return write_probe(folder, false); }

int _relaunch_as_admin(int argc, char** argv) {
    // An elevated process that still cannot write would only start itself again, forever.
    if (!platform::is_elevated()) {
        std::string params;
        for (int i = 1; i < argc; ++i) {
            if (!params.empty()) params += ' ';
            params += _quote(argv[i]);
        }
        if (platform::shell_execute_runas(platform::own_executable_path(), params, {}, 1) > 32) return 0;
    }
    QApplication app(argc, argv);
    permission_box();
    return 1;
}

void _close_boot_splash() {
    if (!boot_splash) return;
    boot_splash->close();
    boot_splash->deleteLater();
    boot_splash = nullptr;
}

int run_patcher(int argc, char** argv, const Deployment& deployment) {
    set_lang(detect_lang());
    static Context context;
    context.settings = build_settings(deployment);

    std::error_code ec;
    if (auto exe = platform::own_executable_path(); !exe.empty())
        fs::current_path(exe.parent_path(), ec);  // failure: keep the start folder

    context.local = settle_local_state(context.settings);

    if (!_can_write_here(context.local.game_root)) return _relaunch_as_admin(argc, argv);

    fs::create_directories(fs::path(context.settings.pack_path.value_or(".")), ec);

    // A version file that is missing, or not in the stored layout, is seeded afresh.
    const std::string client_version = load_version(context.local.version_file, "3.0").value_or("3.0");
    if (version_file_state(context.local.version_file) != VersionFileState::valid) {
        try {
            save_version(context.local.version_file, client_version);
        } catch (const std::exception& e) {
            std::cout << "[main] cannot store the client version: " << e.what() << std::endl;
        }
    }
    std::cout << "Client Version: " << client_version << std::endl;

    QApplication app(argc, argv);
    init_resources();
    show_boot_splash();

    AppState state;
    StartupCheckThread checker(context);
    QObject::connect(
        &checker, &StartupCheckThread::done, &app,
        [&](bool self_update_started) {
            on_startup_check_done(self_update_started, state, context, client_version, _close_boot_splash);
        },
        Qt::QueuedConnection);
    checker.start();

    const int rc = app.exec();
    checker.wait();
    return rc;
}

}  // namespace k9
