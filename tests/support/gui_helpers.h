#pragma once
// Helpers for the launcher window's tests: temporary folders, a settings record without
// network or pictures, and a watcher that answers the message boxes a slot opens.

#include "config/settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace k9::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& name = "k9gui") {
        std::random_device rd;
        path_ = fs::temp_directory_path() / (name + "-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until `done` holds, running the event loop; false when `limit` ran out first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A record that builds a window without network access, pictures or chat button.
inline Settings quiet_settings() {
    Settings s;
    s.patcher_title = "Kelmora9 Patcher v1.0";
    s.exe_name = "Kelmora9DX11.bin";
    s.config_exe_name = "./config.exe";
    s.pack_path = ".";
    s.arguments = "";
    s.auto_updater = false;
    s.logo_path = "images/none-logo.png";
    s.background_image_path = "images/none-background.jpg";
    s.icon_path = "images/none-icon.ico";
    return s;
}

// Answers every message box that opens while it lives, recording title and text.
class BoxWatcher {
public:
    enum class Answer { escape, close, first_button, last_button, button_text };
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QStringList buttons;
    };

    explicit BoxWatcher(Answer answer = Answer::escape, QString button_text = {})
        : answer_(answer), button_text_(std::move(button_text)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }
    const std::vector<Seen>& seen() const { return seen_; }

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("k9_answered").toBool()) return;
        box->setProperty("k9_answered", true);
        Seen s{box->windowTitle(), box->text(), box->icon(), {}};
        for (QAbstractButton* b : box->buttons()) s.buttons << b->text();
        seen_.push_back(s);
        switch (answer_) {
        case Answer::escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Answer::close:
            box->close();
            break;
        case Answer::first_button:
            box->buttons().front()->click();
            break;
        case Answer::last_button:
            box->buttons().back()->click();
            break;
        case Answer::button_text:
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button_text_) b->click();
            break;
        }
    }

    Answer answer_;
    QString button_text_;
    QTimer timer_;
    std::vector<Seen> seen_;
};

}  // namespace k9::test
