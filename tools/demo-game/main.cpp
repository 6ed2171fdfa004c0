// A stand-in for the game client, for scripts/demo: a small window, and the running
// marker that a real client holds while it runs, so the patcher sees the game as running.

#include "platform/platform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    k9::platform::NamedMutexHolder marker("Kelmora9GameMutex");
    std::cout << "[demo-game] started in " << QDir::currentPath().toStdString()
              << (marker.held() ? "; running marker held" : "; running marker NOT held (another copy runs?)")
              << std::endl;

    QFile loca("loca.cfg");
    const QString language = loca.open(QIODevice::ReadOnly) ? QString::fromUtf8(loca.readAll()).trimmed() : "none";

    QWidget window;
    window.setWindowTitle("Kelmora9 (demo game)");
    window.setStyleSheet("QWidget { background: #14161c; color: #e8e6e3; font-size: 12pt; }");
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLabel("<h2>Kelmora9</h2>");
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    for (const QString& line : {QString("The demo game is running."), "Folder: " + QDir::currentPath(),
                                "loca.cfg: " + language,
                                QString("Running marker: ") + (marker.held() ? "held" : "not held")}) {
        auto* label = new QLabel(line);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    window.resize(520, 260);
    window.show();
    return app.exec();
}
