// The window's reach outside itself: the game start, the links, the game folder, the
// settings program and closing the application.

#include "gui/update_window.h"
#include "gui/win_quote.h"

#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/shell_quote.h"
#include "util/utf8_path.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <string_view>

namespace k9 {

namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tq(const char* key, const Values& values = {}) { return qs(t(key, values)); }

// No preprocessor test needed: the native separator tells which shell will read the line.
constexpr bool WINDOWS_SHELL = fs::path::preferred_separator == '\\';

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// The player answers the elevation prompt in this time, or the start counts as failed.
constexpr double ELEVATED_START_LIMIT_S = 300.0;

bool exists_no_throw(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

fs::path UpdateWindow::_game_root() const {
    const fs::path base = platform::own_executable_path().parent_path();
    const std::string pack = context_.settings.pack_path.value_or(".");
    return pack == "." ? base : base / path_from_utf8(pack);
}

std::vector<std::string> UpdateWindow::_extra_args() const {
    std::vector<std::string> words;
    const QString text = qs(context_.settings.arguments.value_or(""));
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        words.push_back(word.toStdString());
    return words;
}

std::string UpdateWindow::_win_quote(const std::string& s) { return k9::_win_quote(s); }

std::string UpdateWindow::_sh_quote(const std::string& s) {
    static constexpr std::string_view SAFE =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!s.empty() && s.find_first_not_of(SAFE) == std::string::npos) return s;
    return platform::shell_quote(s).value_or("''");
}

std::string UpdateWindow::_shell_command_line(const fs::path& program, const std::vector<std::string>& args) {
    const auto quote = [](const std::string& s) { return WINDOWS_SHELL ? _win_quote(s) : _sh_quote(s); };
    std::string line = quote(utf8_from_path(program));
    for (const std::string& arg : args) line += " " + quote(arg);
    return line;
}

std::string UpdateWindow::_ps_quote(const std::string& s) {
    // PowerShell reads the typographic single quotes as quotes too; each is doubled.
    static const QString QUOTES = QStringLiteral("'\u2018\u2019\u201a\u201b");
    QString quoted = QStringLiteral("'");
    for (const QChar c : QString::fromStdString(s)) {
        quoted += c;
        if (QUOTES.contains(c)) quoted += c;
    }
    quoted += QLatin1Char('\'');
    return quoted.toStdString();
}

std::string UpdateWindow::_powershell_command(const fs::path& exe_path, const fs::path& workdir,
                                              const std::string& arg_text) {
    // Literal (single-quoted) strings throughout: in double quotes a folder named
    // "$(...)" would run as PowerShell code, elevated. The exit code tells whether the
    // elevated start was made: a declined prompt is an error that -ErrorAction Stop turns
    // into the catch.
    std::string start = "Start-Process -FilePath " + _ps_quote(utf8_from_path(exe_path)) + " -WorkingDirectory " +
                        _ps_quote(utf8_from_path(workdir)) + " -Verb RunAs";
    if (!arg_text.empty()) start += " -ArgumentList " + _ps_quote(arg_text);
    return "try { " + start + " -ErrorAction Stop; exit 0 } catch { exit 1 }";
}

bool UpdateWindow::_run_elevated(const fs::path& exe_path, const fs::path& workdir,
                                 const std::vector<std::string>& extra_args) {
    std::string arg_text;
    for (const std::string& arg : extra_args) {
        if (!arg_text.empty()) arg_text += ' ';
        arg_text += _win_quote(arg);
    }
    try {
        if (platform::shell_execute_runas(exe_path, arg_text, workdir, 1) > 32) return true;
    } catch (const std::exception& e) {
        std::cout << "[warn] elevated start of " << utf8_from_path(exe_path) << ": " << e.what() << std::endl;
    }
    // Declined or refused: a hidden PowerShell asks once more, and its exit code says
    // whether the game was started.
    platform::Started ps = platform::start_program(
        "powershell",
        {"-NoProfile", "-WindowStyle", "Hidden", "-Command", _powershell_command(exe_path, workdir, arg_text)},
        workdir, true);
    if (!ps.result.ok) return false;
    // The window keeps painting while the player answers, but takes no clicks meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(ELEVATED_START_LIMIT_S);
    std::optional<int> code;
    while (!(code = ps.child.poll()) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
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

bool UpdateWindow::_start_after_failure(const platform::Result& failure, const fs::path& exe,
                                        const fs::path& workdir, const std::vector<std::string>& args) {
    // Decided on the platform's flag: a message text (a folder named "K740") says nothing.
    if (failure.elevation_required) {
        if (_run_elevated(exe, workdir, args)) return true;
        QMessageBox::critical(this, tq("launch_error_title"), tq("admin_launch_failed"));
        return false;
    }
    // Every part is quoted, so a folder name holding "&", "|" or ";" stays part of the path.
    const platform::Started shell = platform::start_shell(_shell_command_line(exe, args), workdir);
    if (shell.result.ok) return true;
    QMessageBox::critical(this, tq("launch_error_title"), qs(shell.result.message));
    return false;
}

bool UpdateWindow::_start_game() {
    try {
        const fs::path root = _game_root();
        const std::string exe_name = context_.settings.exe_name.value_or("Kelmora9DX11.bin");
        fs::path exe = resolved(root / path_from_utf8(exe_name));
        fs::path workdir = root;
        if (!exists_no_throw(exe)) {
            const fs::path here = resolved(fs::current_path() / path_from_utf8(exe_name));
            if (!exists_no_throw(here)) {
                QMessageBox::critical(this, tq("launch_error_title"), tq("exe_missing", {{"path", utf8_from_path(exe)}}));
                return false;
            }
            exe = here;
            workdir = here.parent_path();
        }
        const std::vector<std::string> args = _extra_args();

        const platform::Started started = platform::start_program(exe, args, workdir);
        if (started.result.ok) return true;
        return _start_after_failure(started.result, exe, workdir, args);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, tq("launch_error_title"), qs(e.what()));
        return false;
    }
}

void UpdateWindow::run_the_seed() {
    if (!_start_game()) return;
    close();
    QTimer::singleShot(100, [] { QCoreApplication::quit(); });
    QTimer::singleShot(500, [] {
        std::cout.flush();
        std::_Exit(0);
    });
}

void UpdateWindow::_open_setting_url(const std::optional<std::string>& value) {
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
        folder = _game_root();
    }
    if (!platform::open_folder(folder).ok)
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(utf8_from_path(folder))));
}

void UpdateWindow::open_config() {
    try {
        const std::string name = context_.settings.config_exe_name.value_or("config.exe");
        const fs::path root = _game_root();
        fs::path program = resolved(root / path_from_utf8(name));
        fs::path workdir = root;
        if (!exists_no_throw(program)) {
            const fs::path here = resolved(fs::current_path() / path_from_utf8(name));
            if (!exists_no_throw(here)) {
                QMessageBox::critical(this, tq("config_title"), tq("config_missing", {{"path", utf8_from_path(program)}}));
                return;
            }
            program = here;
            workdir = here.parent_path();
        }
        const platform::Started started = platform::start_program(program, {}, workdir);
        if (!started.result.ok) QMessageBox::critical(this, tq("config_title"), qs(started.result.message));
    } catch (const std::exception& e) {
        QMessageBox::critical(this, tq("config_title"), qs(e.what()));
    }
}

void UpdateWindow::_close_app() {
    close();
    if (QCoreApplication::instance()) QCoreApplication::quit();
}

}  // namespace k9
