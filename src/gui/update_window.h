#pragma once
// The frameless launcher window: painting, dragging, the controls, the update status and
// the main button, the announcements card, and the actions that reach outside.

#include "config/settings.h"
#include "gui/icons.h"
#include "gui/news.h"
#include "gui/theme.h"
#include "platform/platform.h"

#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QUrl;

namespace k9 {

class UpdateThread;

class UpdateWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the whole window and starts the announcements fetch; does not show it.
    // `context` must outlive the window.
    explicit UpdateWindow(const Context& context);
    ~UpdateWindow() override;

    // Full path of a shipped data file: the pictures are compiled in under ":/".
    // Absolute paths come back unchanged.
    static QString resource_path(const QString& relative_path);
    void _center_on_screen();

    bool update_running = false;
    UpdateThread* update_thread = nullptr;  // not owned; set by the wiring
    std::optional<QPoint> _drag_pos;
    QPixmap _bg;
    std::optional<QPixmap> _bg_scaled;
    std::unique_ptr<NewsThread> _news_thread;

    IconButton* min_button = nullptr;
    IconButton* close_button = nullptr;
    QLabel* version_label = nullptr;
    QWidget* card = nullptr;
    QTextBrowser* news = nullptr;
    QLabel* logo = nullptr;
    QPushButton* discord_button = nullptr;
    QLabel* status_label = nullptr;
    QLabel* pct_label = nullptr;
    QProgressBar* file_bar = nullptr;
    QProgressBar* total_bar = nullptr;
    QLabel* file_caption = nullptr;
    QLabel* total_caption = nullptr;
    QPushButton* update_button = nullptr;
    QPushButton* config_button = nullptr;
    // Offered by the gear after a pass that could not check the files: another pass, or
    // the settings program as usual.
    QMenu* gear_menu = nullptr;
    QAction* retry_action = nullptr;
    QAction* settings_action = nullptr;
    bool retry_available = false;

    static QString _pct(int v);
    // The cause of a failure text without the URL before it and the details after it.
    static QString _short_reason(const QString& reason);
    static std::string _win_quote(const std::string& s);
    // POSIX shell quoting: safe texts unchanged, anything else in single quotes.
    static std::string _sh_quote(const std::string& s);
    // A command line for the system's shell: the program and each argument quoted.
    static std::string _shell_command_line(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);
    // A PowerShell literal string: in single quotes, with every single quote doubled.
    static std::string _ps_quote(const std::string& s);
    // The PowerShell command of the elevated fallback; paths and the argument text are
    // literal strings, so nothing in them is expanded or can end the quoting.
    static std::string _powershell_command(const std::filesystem::path& exe_path,
                                           const std::filesystem::path& workdir,
                                           const std::string& arg_text);
    // The words of setting `arguments`.
    std::vector<std::string> _extra_args() const;
    std::filesystem::path _game_root() const;
    bool _run_elevated(const std::filesystem::path& exe_path, const std::filesystem::path& workdir,
                       const std::vector<std::string>& extra_args = {});
    // After a refused start: the elevated start when the platform says the program needs
    // administrator rights, the system's shell otherwise. False (after a box) when no
    // start was made.
    bool _start_after_failure(const platform::Result& failure, const std::filesystem::path& exe,
                              const std::filesystem::path& workdir, const std::vector<std::string>& args);
    // Steps of the Start Game action up to a successful start; false when none was made
    // (a box has told the player why).
    bool _start_game();
    // The running-game dialog alone; gives "kill" or "wait".
    QString _ask_game_decision(int n);
    static bool _is_web_link(const QUrl& url);
    // Abandons a fetch still under way (at quit and on destruction).
    void _stop_news();

signals:
    void start_update_signal();

public slots:
    void set_version(const QString& version);
    void set_start_button_visual(bool ready);
    void _refresh_pct();
    void emit_update_signal();
    // Status line only; what the worker reports decides the window's state.
    void set_label_text(const QString& text);
    // The worker's pass completed: status, full bars, "Start Game".
    void on_update_finished();
    // The pass could not check the files: its own status, bars and version label kept,
    // "Start Game" with the files as they are, and another pass offered by the gear.
    void on_update_failed(const QString& reason);
    // Starts another pass after a failed one; nothing otherwise.
    void retry_update();
    void set_progress(int value, const QString& label);
    void set_overall(int value);
    void ask_close_game(int n);
    void on_update_blocked(const QString& msg);

    void run_the_seed();
    void open_site();
    void open_register();
    void open_discord();
    void open_game_folder();
    void open_config();
    void _on_gear_clicked();
    void _close_app();

    void _on_news_loaded(const QString& html);
    void _open_news_link(const QUrl& url);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _build_top_bar();
    void _build_news_card();
    void _build_right_column();
    void _build_bottom_bar();
    QProgressBar* _make_bar(int x, int y, int w, int h, const QString& chunk, const QString& track);
    void _open_setting_url(const std::optional<std::string>& value);
    QString _completion_text() const;
    void _enter_ready();

    const Context& context_;
};

}  // namespace k9
