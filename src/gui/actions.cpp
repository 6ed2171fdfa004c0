// The window's reach outside itself: the game start, the links, the game folder, the
// settings program and closing the application.

#include "gui/update_window.h"

#include "gui/command_line.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "util/utf8_path.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace k9 {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tq(const char* key, const Values& values = {}) { return qs(t(key, values)); }

// Either call can throw a filesystem error, so callers need a catch. weakly_canonical accepts a
// path whose last parts do not exist, so a missing program can still be named in full in the
// message. It also folds the "./" out of "./config.exe".
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// The player answers the elevation prompt in this time, or the start counts as failed.
constexpr double ELEVATED_START_LIMIT_S = 300.0;

// An error while looking counts as "not there" instead of throwing.
bool exists_no_throw(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Starts from the patcher's own executable, not the current directory, so a shortcut with another
// working folder does not change the result. A relative pack_path is appended; by the rules of
// fs::path an absolute one replaces the base.
fs::path UpdateWindow::_game_root() const {
    const fs::path base = platform::own_executable_path().parent_path();
    const std::string pack = context_.settings.pack_path.value_or(".");
    return pack == "." ? base : base / path_from_utf8(pack);
}

std::vector<std::string> UpdateWindow::_extra_args() const {
    return split_words(context_.settings.arguments.value_or(""));
}

// Looks under the game root first, then in the current directory; the first hit wins. The working
// directory depends on the hit: the root itself in the first case, even for a name with a
// subfolder, and the file's own folder in the second. When both miss, the message names the path
// under the root, so a caller that gets nullopt has nothing left to report.
std::optional<UpdateWindow::Program> UpdateWindow::_find_program(const std::string& name, const char* title,
                                                                 const char* missing_key) {
    const fs::path root = _game_root();
    const fs::path in_root = resolved(root / path_from_utf8(name));
    if (exists_no_throw(in_root)) return Program{in_root, root};
    const fs::path here = resolved(fs::current_path() / path_from_utf8(name));
    if (exists_no_throw(here)) return Program{here, here.parent_path()};
    QMessageBox::critical(this, tq(title), tq(missing_key, {{"path", utf8_from_path(in_root)}}));
    return std::nullopt;
}

// True means the platform call succeeded or PowerShell ended with exit code 0. Failures are only
// logged here or passed over; the message box is left to _start_after_failure.
bool UpdateWindow::_run_elevated(const fs::path& exe_path, const fs::path& workdir,
                                 const std::vector<std::string>& extra_args) {
    const std::string arg_text = windows_parameters(extra_args);
    const platform::Result elevated = platform::start_elevated(exe_path, arg_text, workdir);
    if (elevated) return true;
    std::cout << "[warn] elevated start of " << utf8_from_path(exe_path) << ": " << elevated.message << std::endl;
    // Declined or refused: a hidden PowerShell asks once more, and its exit code says
    // whether the game was started.
    platform::Started ps = platform::start_program(
        "powershell",
        {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
         elevated_start_powershell_command(exe_path, workdir, arg_text)},
        workdir, true);
    if (!ps.result.ok) return false;
    // The window keeps painting while the player answers, but takes no clicks meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ELEVATED_START_LIMIT_S);
    std::optional<int> code;
    // The loop tests whether a code has arrived, not its value, so exit code 0 ends the wait too.
    while (!(code = ps.child.poll()) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        // processEvents returns early when nothing is pending; the sleep keeps the loop from using
        // up a processor core.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!code) {
        std::cout << "[warn] elevated start of " << utf8_from_path(exe_path) << ": no answer within "
                  << static_cast<int>(ELEVATED_START_LIMIT_S) << " s" << std::endl;
        return false;
    }
    if (*code != 0)
        std::cout << "[warn] elevated start of " << utf8_from_path(exe_path) << " through PowerShell failed (exit code "
                  << *code << ")" << std::endl;
    return *code == 0;
}

// Takes one of two routes: a start that needs elevation goes to _run_elevated and never to the
// shell, any other failure gets one more try through the shell. Both routes show their own message
// when they fail, so _start_game must not report again.
bool UpdateWindow::_start_after_failure(const platform::Result& failure, const fs::path& exe,
                                        const fs::path& workdir, const std::vector<std::string>& args) {
    // Decided on the platform's flag: a message text (a folder named "K740") says nothing.
    if (failure.elevation_required) {
        if (_run_elevated(exe, workdir, args)) return true;
        QMessageBox::critical(this, tq("launch_error_title"), tq("admin_launch_failed"));
        return false;
    }
    // Every part is quoted, so a folder name holding "&", "|" or ";" stays part of the path.
    const platform::Started shell = platform::start_shell(shell_command_line(exe, args), workdir);
    if (shell.result.ok) return true;
    QMessageBox::critical(this, tq("launch_error_title"), qs(shell.result.message));
    return false;
}

// A true result lets run_the_seed end the patcher, so it is returned only when some start
// succeeded. The catch turns an exception from the path lookup into a message and keeps it out of
// Qt's event loop.
bool UpdateWindow::_start_game() {
    try {
        const std::optional<Program> game = _find_program(context_.settings.exe_name.value_or("Kelmora9DX11.bin"),
                                                          "launch_error_title", "exe_missing");
        if (!game) return false;
        const std::vector<std::string> args = _extra_args();

        const platform::Started started = platform::start_program(game->path, args, game->workdir);
        if (started.result.ok) return true;
        return _start_after_failure(started.result, game->path, game->workdir, args);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, tq("launch_error_title"), qs(e.what()));
        return false;
    }
}

// The window closes only after a successful start; after a failure it stays open, and the player
// can try again.
void UpdateWindow::run_the_seed() {
    if (!_start_game()) return;
    close();
    QTimer::singleShot(100, [] { QCoreApplication::quit(); });
    // A second way out in case the event loop is still running at 500 ms. _Exit skips destructors
    // and exit handlers and need not flush streams, hence the flush by hand.
    QTimer::singleShot(500, [] {
        std::cout.flush();
        std::_Exit(0);
    });
}

void UpdateWindow::_open_setting_url(const std::optional<std::string>& value) {
    // A missing, empty or blank setting makes the link do nothing, without a message.
    const QString url = qs(value.value_or("")).trimmed();
    if (url.isEmpty()) return;
    (void)platform::open_url(url.toStdString());
}

void UpdateWindow::open_site() { _open_setting_url(context_.settings.site_url); }
void UpdateWindow::open_register() { _open_setting_url(context_.settings.register_url); }
void UpdateWindow::open_discord() { _open_setting_url(context_.settings.discord_url); }

void UpdateWindow::open_game_folder() {
    fs::path folder;
    try {
        folder = resolved(_game_root());
    } catch (const std::exception&) {
        // If the path cannot be resolved, the plain one is still good enough to try.
        folder = _game_root();
    }
    if (!platform::open_folder(folder).ok)
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(utf8_from_path(folder))));
}

// Unlike the game, the settings program gets no arguments and no second try, elevated or through
// the shell. A failed start is only reported, and the patcher stays open either way.
void UpdateWindow::open_config() {
    try {
        const std::optional<Program> program =
            _find_program(context_.settings.config_exe_name.value_or("config.exe"), "config_title", "config_missing");
        if (!program) return;
        const platform::Started started = platform::start_program(program->path, {}, program->workdir);
        if (!started.result.ok) QMessageBox::critical(this, tq("config_title"), qs(started.result.message));
    } catch (const std::exception& e) {
        QMessageBox::critical(this, tq("config_title"), qs(e.what()));
    }
}

void UpdateWindow::_close_app() {
    // The explicit quit ends the application even when closing this window would not, for instance
    // while another window is open.
    close();
    if (QCoreApplication::instance()) QCoreApplication::quit();
}

}  // namespace k9
