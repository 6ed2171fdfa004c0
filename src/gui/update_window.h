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

    // The worker that hears the running-game decision; not owned, may be null.
    void set_update_thread(UpdateThread* thread) { update_thread_ = thread; }

signals:
    void start_update_signal();
    // The player asked for every game file to be hashed and repaired where it differs.
    void verify_files_signal();

public slots:
    void set_version(const QString& version);
    // Starts an update pass unless one is running (the main button while updating, or
    // setting auto_updater at start-up).
    void emit_update_signal();
    // Status line only; what the worker reports decides the window's state.
    void set_label_text(const QString& text);
    // The worker's pass completed: status, full bars, "Start Game".
    void on_update_finished();
    // The pass could not check the files: its own status, bars and version label kept,
    // "Start Game" with the files as they are, and another pass offered by the gear.
    void on_update_failed(const QString& reason);
    void set_progress(int value, const QString& label);
    void set_overall(int value);
    // The game runs while files wait: asks the player and hands the answer to the worker.
    void ask_close_game(int n);
    void on_update_blocked(const QString& msg);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private slots:
    // The Start Game action: starts the game and, once it started, ends the patcher.
    void run_the_seed();
    // The web site, the registration page and the community chat invitation, in the browser.
    void open_site();
    void open_register();
    void open_discord();
    void open_game_folder();
    // Starts the game's settings program.
    void open_config();
    void _on_gear_clicked();
    // Starts another pass after a failed one; nothing otherwise.
    void retry_update();
    // Starts a pass that hashes every file, unless one is running.
    void verify_files();
    void _close_app();

    void _on_news_loaded(const QString& html);
    void _open_news_link(const QUrl& url);
    // Abandons a fetch still under way (at quit and on destruction).
    void _stop_news();

private:
    friend class UpdateWindowTestPeer;

    // Full path of a shipped data file: the pictures are compiled in under ":/".
    // Absolute paths come back unchanged.
    static QString resource_path(const QString& relative_path);
    void _center_on_screen();

    void _build_top_bar();
    // The announcements card: bell, title, separator and the page view.
    void _build_news_card();
    void _build_right_column();
    void _build_bottom_bar();
    QProgressBar* _make_bar(int x, int y, int w, int h, const QString& chunk, const QString& track);
    // The window as a pass starts; false when one is running already.
    bool _begin_pass();
    // Enables the main button as "Start Game", or disables it as "Updating...".
    void set_start_button_visual(bool ready);
    // A percentage as the language writes it ("%42" in Turkish, "42%" elsewhere).
    static QString _pct(int v);
    // The line above the bars: the file's and the total's percentages.
    void _refresh_pct();
    QString _completion_text() const;
    // After a pass: "Start Game" with one click target.
    void _enter_ready();
    // The cause of a failure text without the URL before it and the details after it.
    static QString _short_reason(const QString& reason);
    // The running-game dialog alone; gives "kill" or "wait".
    QString _ask_game_decision(int n);
    static bool _is_web_link(const QUrl& url);

    void _open_setting_url(const std::optional<std::string>& value);
    // The game's folder: the program's folder joined with setting pack_path.
    std::filesystem::path _game_root() const;
    // The words of setting `arguments`.
    std::vector<std::string> _extra_args() const;
    // The program `name` in the game root, else in the working folder, with the folder it
    // runs in; after a box (`title`, `missing_key` naming the path in the game root) nothing.
    struct Program {
        std::filesystem::path path;
        std::filesystem::path workdir;
    };
    std::optional<Program> _find_program(const std::string& name, const char* title, const char* missing_key);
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

    const Context& context_;
    bool update_running_ = false;
    // Offer another pass from the gear: set by a pass that could not check the files.
    bool retry_available_ = false;
    UpdateThread* update_thread_ = nullptr;
    // Where the left button grabbed the window, relative to its corner, while dragging.
    std::optional<QPoint> drag_pos_;
    // The background picture, and its copy scaled to the window at the first paint.
    QPixmap bg_;
    std::optional<QPixmap> bg_scaled_;
    std::unique_ptr<NewsThread> news_thread_;

    IconButton* min_button_ = nullptr;
    IconButton* close_button_ = nullptr;
    QLabel* version_label_ = nullptr;
    // The announcements panel, and the page view inside it.
    QWidget* card_ = nullptr;
    QTextBrowser* news_ = nullptr;
    QLabel* logo_ = nullptr;
    QPushButton* discord_button_ = nullptr;
    QLabel* status_label_ = nullptr;
    // The percentages line above the bars.
    QLabel* pct_label_ = nullptr;
    QProgressBar* file_bar_ = nullptr;
    QProgressBar* total_bar_ = nullptr;
    QLabel* file_caption_ = nullptr;
    QLabel* total_caption_ = nullptr;
    // The main button: "Updating..." while a pass runs, then "Start Game".
    QPushButton* update_button_ = nullptr;
    // The gear beside the main button, and its menu: another pass (only after a pass that
    // could not check the files), Verify game files, the settings program.
    QPushButton* config_button_ = nullptr;
    QMenu* gear_menu_ = nullptr;
    QAction* retry_action_ = nullptr;
    QAction* verify_action_ = nullptr;
    QAction* settings_action_ = nullptr;
};

}  // namespace k9
