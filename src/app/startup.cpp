#include "app/startup.h"

#include "app/wiring.h"
#include "config/local_state.h"
#include "gui/command_line.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/net/http_client.h"
#include "update/pass/startup_check.h"
#include "util/utf8_path.h"

#include <QApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPixmap>
#include <QSplashScreen>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

// Resources of a static library are registered by hand, outside any namespace.
static void init_resources() { Q_INIT_RESOURCE(images); }

namespace k9 {

namespace {

QSplashScreen* boot_splash = nullptr;

// A local-server socket younger than this may belong to a patcher between its bind and its
// listen; older ones that refuse connections are stale.
constexpr double STALE_SOCKET_AGE_S = 2.0;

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

// Listens under the game folder's key; a later start of the patcher for the same folder
// connects, says "show", and this process brings its window to the front.
void listen_for_second_starts(QLocalServer& server, const std::string& key, AppState& state) {
    const QString name = QString::fromStdString(key);
    // Only the lock's holder gets here, so a socket left by a crashed patcher is stale; so
    // are those of killed patchers of other game folders that nobody listens on.
    QLocalServer::removeServer(name);
    platform::remove_stale_local_sockets(path_from_utf8(QDir::tempPath().toStdString()), "kelmora9-patcher-",
                                         STALE_SOCKET_AGE_S);
    if (!server.listen(name)) {
        std::cout << "[main] cannot listen for later starts: " << server.errorString().toStdString() << std::endl;
        return;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &state] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A connection that says nothing (another patcher looking for stale sockets)
            // asks for nothing.
            auto serve = [socket, &state] {
                if (!socket->readAll().contains("show")) return;
                std::cout << "[main] The patcher was started again for this game folder." << std::endl;
                if (UpdateWindow* window = state.window.get()) {
                    if (window->isMinimized()) window->showNormal();
                    window->raise();
                    window->activateWindow();
                }
            };
            QObject::connect(socket, &QLocalSocket::readyRead, socket, serve);
            if (socket->bytesAvailable() > 0) serve();
        }
    });
}

// What start-up could not get past: a log line and a box the player closes. The exit code.
int start_up_failed(int argc, char** argv, const std::string& what) {
    std::cout << "[error] the patcher cannot start: " << what << std::endl;
    _close_boot_splash();
    std::unique_ptr<QApplication> own_app;
    if (QCoreApplication::instance() == nullptr) own_app = std::make_unique<QApplication>(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral("Kelmora9 Patcher"),
                          QString::fromStdString(t("update_failed", {{"reason", what}})), QMessageBox::Ok);
    return 1;
}

}  // namespace

int _hand_over_to_running_patcher(int argc, char** argv, const std::string& key) {
    std::cout << "[main] A patcher is already running for this game folder." << std::endl;
    QCoreApplication app(argc, argv);
    platform::allow_window_activation();
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(key));
    if (socket.waitForConnected(2000)) {
        socket.write("show\n");
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
    }
    return 0;
}

bool _can_write_here(const fs::path& folder) { return write_probe(folder, false); }

int _relaunch_as_admin(int argc, char** argv) {
    // An elevated process that still cannot write would only start itself again, forever.
    if (!platform::is_elevated()) {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        if (platform::start_elevated(platform::own_executable_path(), windows_parameters(args), {})) return 0;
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

namespace {

int start_patcher(int argc, char** argv, const Deployment& deployment) {
    set_lang(detect_lang());
    static Context context;
    context.settings = build_settings(deployment);
    // The worker starts this patcher again with this argument after a self-update that failed
    // once the patcher had quit: this run does not hand over again.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == SELF_UPDATE_FAILED_ARG) context.self_update_failure = std::string(argv[i + 1]);
    if (context.self_update_failure)
        std::cout << "[main] started again after a failed self-update: " << *context.self_update_failure << std::endl;
    // One HTTP session for the start-up check and every pass; gone before the exit handlers.
    HttpSession http_session;
    context.http = &http_session;

    std::error_code ec;
    if (auto exe = platform::own_executable_path(); !exe.empty())
        fs::current_path(exe.parent_path(), ec);  // failure: keep the start folder

    // One patcher per game folder, taken before anything else is written. The lock is a
    // file in the game folder itself, so every copy meets it: an elevated one, one of
    // another account. The folder is made first (the write probe would make it anyway).
    std::unique_ptr<platform::InstanceLock> lock;
    {
        const fs::path root = fs::current_path(ec) / path_from_utf8(context.settings.pack_path.value_or("."));
        fs::create_directories(root, ec);  // failure: the lock is unavailable, the probe decides
        lock = std::make_unique<platform::InstanceLock>(root);
    }
    if (lock->state() == platform::InstanceLock::State::busy) return _hand_over_to_running_patcher(argc, argv, lock->key());

    context.local = settle_local_state(context.settings);

    if (!_can_write_here(context.local.game_root)) {
        // The elevated copy takes the lock itself.
        lock->release();
        return _relaunch_as_admin(argc, argv);
    }
    if (lock->state() == platform::InstanceLock::State::unavailable)
        std::cout << "[warn] cannot lock the game folder; a second patcher would not be noticed" << std::endl;

    fs::create_directories(path_from_utf8(context.settings.pack_path.value_or(".")), ec);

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
    QLocalServer second_starts;
    if (lock->state() == platform::InstanceLock::State::held) listen_for_second_starts(second_starts, lock->key(), state);

    StartupCheckThread checker(context);
    QObject::connect(
        &checker, &StartupCheckThread::done, &app,
        [&](bool self_update_started) {
            // Nothing may leave a slot: the window's making is the last step of start-up.
            try {
                state.start_list = checker.take_patch_list();
                on_startup_check_done(self_update_started, state, context, client_version, _close_boot_splash);
            } catch (const std::exception& e) {
                QCoreApplication::exit(start_up_failed(argc, argv, e.what()));
            }
        },
        Qt::QueuedConnection);
    checker.start();
    // Quitting before the check is over ends its fetch at once.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &checker, [&checker] { checker.stop(); }, Qt::DirectConnection);

    const int rc = app.exec();
    checker.wait();
    return rc;
}

}  // namespace

int run_patcher(int argc, char** argv, const Deployment& deployment) {
    // Whatever the game or data folder holds, start-up ends in a message, never an abort.
    try {
        return start_patcher(argc, argv, deployment);
    } catch (const std::exception& e) {
        return start_up_failed(argc, argv, e.what());
    } catch (...) {
        return start_up_failed(argc, argv, "unknown error");
    }
}

}  // namespace k9
