/*
 * Tests call peer() on a window and reach its widgets, state and steps through the small object it
 * returns. That object holds just a reference: each accessor reads the window's current member,
 * and each step runs the window's own code with the arguments unchanged. Nothing is copied or
 * owned on the way in, so the window must outlive its peer.
 */
#pragma once
// The tests' one way into the launcher window's private parts: its controls, its state
// and its internal steps. `peer(window)` gives the peer of a window, a pointer or a
// unique_ptr to one.

#include "gui/update_window.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k9 {

// Private members open only to a friend in C++, so the class name and its namespace must stay in
// step with what UpdateWindow befriends.
class UpdateWindowTestPeer {
public:
    explicit UpdateWindowTestPeer(UpdateWindow& window) : w_(window) {}

    // These pointers are borrowed from the window; a test must not delete them.
    IconButton* min_button() const { return w_.min_button_; }
    IconButton* close_button() const { return w_.close_button_; }
    QLabel* version_label() const { return w_.version_label_; }
    QWidget* card() const { return w_.card_; }
    QTextBrowser* news() const { return w_.news_; }
    QLabel* logo() const { return w_.logo_; }
    QPushButton* discord_button() const { return w_.discord_button_; }
    QLabel* status_label() const { return w_.status_label_; }
    QLabel* pct_label() const { return w_.pct_label_; }
    QProgressBar* file_bar() const { return w_.file_bar_; }
    QProgressBar* total_bar() const { return w_.total_bar_; }
    QLabel* file_caption() const { return w_.file_caption_; }
    QLabel* total_caption() const { return w_.total_caption_; }
    QPushButton* update_button() const { return w_.update_button_; }
    QPushButton* config_button() const { return w_.config_button_; }
    QMenu* gear_menu() const { return w_.gear_menu_; }
    QAction* retry_action() const { return w_.retry_action_; }
    QAction* settings_action() const { return w_.settings_action_; }
    QAction* verify_action() const { return w_.verify_action_; }

    // Returns a reference, unlike retry_available() below, so a test can set the flag as well as
    // read it.
    bool& update_running() const { return w_.update_running_; }
    bool retry_available() const { return w_.retry_available_; }
    UpdateThread* update_thread() const { return w_.update_thread_; }
    // A reference to the live member: copy it first to compare the values before and after an
    // event.
    const std::optional<QPoint>& drag_pos() const { return w_.drag_pos_; }
    const QPixmap& bg() const { return w_.bg_; }
    const std::optional<QPixmap>& bg_scaled() const { return w_.bg_scaled_; }
    // The window keeps ownership; the pointer is good only as long as the window holds that
    // thread.
    NewsThread* news_thread() const { return w_.news_thread_.get(); }

    // The three static helpers need no window and can be tested without creating one.
    static QString resource_path(const QString& relative_path) { return UpdateWindow::resource_path(relative_path); }
    static QString _pct(int v) { return UpdateWindow::_pct(v); }
    static QString _short_reason(const QString& reason) { return UpdateWindow::_short_reason(reason); }

    // The steps are const although they can change the window, because constness of the peer does
    // not extend through its reference.
    void run_the_seed() const { w_.run_the_seed(); }
    void open_game_folder() const { w_.open_game_folder(); }
    void open_config() const { w_.open_config(); }
    void retry_update() const { w_.retry_update(); }
    void verify_files() const { w_.verify_files(); }
    void _on_news_loaded(const QString& html) const { w_._on_news_loaded(html); }
    void _stop_news() const { w_._stop_news(); }
    QString _ask_game_decision(int n) const { return w_._ask_game_decision(n); }
    std::filesystem::path _game_root() const { return w_._game_root(); }
    std::vector<std::string> _extra_args() const { return w_._extra_args(); }
    bool _start_game() const { return w_._start_game(); }
    bool _run_elevated(const std::filesystem::path& exe_path, const std::filesystem::path& workdir,
                       const std::vector<std::string>& extra_args) const {
        return w_._run_elevated(exe_path, workdir, extra_args);
    }
    bool _start_after_failure(const platform::Result& failure, const std::filesystem::path& exe,
                              const std::filesystem::path& workdir, const std::vector<std::string>& args) const {
        return w_._start_after_failure(failure, exe, workdir, args);
    }

private:
    UpdateWindow& w_;
};

// The three overloads let a test write peer(window) however it holds the window. The pointer forms
// dereference at once and so need a non-null window; the unique_ptr form leaves ownership with the
// caller.
inline UpdateWindowTestPeer peer(UpdateWindow& window) { return UpdateWindowTestPeer(window); }
inline UpdateWindowTestPeer peer(UpdateWindow* window) { return UpdateWindowTestPeer(*window); }
inline UpdateWindowTestPeer peer(const std::unique_ptr<UpdateWindow>& window) { return UpdateWindowTestPeer(*window); }

}  // namespace k9
