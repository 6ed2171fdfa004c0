/*
 * Draws the window's icons from SVG text held in the program, so no image files are needed for
 * them. _svg_text wraps the shapes of a named icon in a complete document with the wanted colour,
 * _svg_pixmap_at renders that document into a transparent pixmap, and svg_pixmap supplies the
 * application's pixel ratio. IconButton puts such a pixmap on a flat button once, when it is
 * built.
 */
#include "gui/icons.h"

#include "gui/theme.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace k9 {

// The entries hold shapes without colour or stroke width, which they inherit from the svg element
// in _svg_text. Strokes are 2 units wide and reach 1 unit past their path, so coordinates from 1
// to 23 just fit the 24-unit box.
const std::vector<std::pair<std::string, std::string>> ICONS = {
    {"home", R"(<path d="M3 11l9-8 9 8v10a1 1 0 0 1-1 1h-5v-7H9v7H4a1 1 0 0 1-1-1z"/>)"},
    {"register",
     R"(<path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2"/>)"
     R"(<circle cx="9" cy="7" r="4"/>)"
     R"(<line x1="19" y1="8" x2="19" y2="14"/>)"
     R"(<line x1="22" y1="11" x2="16" y2="11"/>)"},
    {"folder", R"(<path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z"/>)"},
    {"minimize", R"(<line x1="5" y1="12" x2="19" y2="12"/>)"},
    {"close", R"(<line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/>)"},
    {"bell",
     R"(<path d="M18 8A6 6 0 0 0 6 8c0 7-3 9-3 9h18s-3-2-3-9"/>)"
     R"(<path d="M13.73 21a2 2 0 0 1-3.46 0"/>)"},
    // Eight teeth with flat tops: the side teeth reach 1 and 23, the diagonal ones lie
    // inside; the body is an r = 8 circle between them.
    {"gear",
     R"(<circle cx="12" cy="12" r="3"/>)"
     R"(<path d="M10 4.25L10.5 1L13.5 1L14 4.25A8 8 0 0 1 16.06 5.11L18.72 3.16L20.84 5.28)"
     R"(L18.89 7.94A8 8 0 0 1 19.75 10L23 10.5L23 13.5L19.75 14A8 8 0 0 1 18.89 16.06)"
     R"(L20.84 18.72L18.72 20.84L16.06 18.89A8 8 0 0 1 14 19.75L13.5 23L10.5 23L10 19.75)"
     R"(A8 8 0 0 1 7.94 18.89L5.28 20.84L3.16 18.72L5.11 16.06A8 8 0 0 1 4.25 14L1 13.5)"
     R"(L1 10.5L4.25 10A8 8 0 0 1 5.11 7.94L3.16 5.28L5.28 3.16L7.94 5.11A8 8 0 0 1 10 4.25Z"/>)"},
};

// A controller-shaped face: the outline runs clockwise, the two eyes counter-clockwise,
// so the non-zero fill rule leaves the eyes open.
const char* const DISCORD_PATH =
    "M5.2 4.4C6.5 3.8 7.9 3.3 9.3 3L9.9 4.2C11.3 4 12.7 4 14.1 4.2L14.7 3"
    "C16.1 3.3 17.5 3.8 18.8 4.4C21.8 8.8 23.6 13.1 24 17.6C22.3 19.4 20.4 20.4 18.5 21"
    "L17.3 19.2C13.8 20.2 10.2 20.2 6.7 19.2L5.5 21C3.6 20.4 1.7 19.4 0 17.6"
    "C0.4 13.1 2.2 8.8 5.2 4.4Z"
    "M8.3 11.5A1.9 2.1 0 1 0 8.3 15.7A1.9 2.1 0 1 0 8.3 11.5Z"
    "M15.7 11.5A1.9 2.1 0 1 0 15.7 15.7A1.9 2.1 0 1 0 15.7 11.5Z";

QString _svg_text(const QString& name, const QString& color) {
    if (name == QLatin1String("discord")) {
        return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="%1">)"
                              R"(<path d="%2"/></svg>)")
            .arg(color, QLatin1String(DISCORD_PATH));
    }
    QString elements;
    for (const auto& [icon, shapes] : ICONS) {
        if (name == QLatin1String(icon.c_str())) {
            elements = QString::fromStdString(shapes);
            break;
        }
    }
    // Without a match the elements stay empty, and the result is still a valid document. Both
    // values go into one arg call, so a percent sign in one is not taken for a place marker.
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                          R"(stroke="%1" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
                          R"(%2</svg>)")
        .arg(color, elements);
}

QPixmap _svg_pixmap_at(const QString& name, const QString& color, int size, qreal ratio) {
    // The product is cut, not rounded: 18 at ratio 1.25 is 22.5 and gives 22 pixels. The lower
    // limit of 1 avoids a null pixmap, which cannot be painted on.
    const int px = std::max(1, static_cast<int>(std::trunc(size * ratio)));
    QPixmap pixmap(px, px);
    // A new pixmap has undefined contents, so it must be cleared before the strokes are drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QSvgRenderer renderer(_svg_text(name, color).toUtf8());
    renderer.render(&painter, QRectF(0, 0, px, px));
    painter.end();
    // Set only after painting. With the ratio already in place the painter would scale its
    // coordinates by it, and a drawing px wide would run past the edge.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap svg_pixmap(const QString& name, const QString& color, int size) {
    qreal ratio = 1.0;
    // Without a GUI application the cast gives null and the ratio stays 1.0. Qt reports the
    // highest ratio of the screens here, so icons stay sharp on the densest one.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) ratio = app->devicePixelRatio();
    return _svg_pixmap_at(name, color, size, ratio);
}

IconButton::IconButton(QWidget* parent, const QString& icon, const QString& tip, int size, int icon_px,
                       bool danger)
    : QToolButton(parent) {
    setFixedSize(size, size);
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
    setIcon(QIcon(svg_pixmap(icon, QLatin1String(TEXT), icon_px)));
    setIconSize(QSize(icon_px, icon_px));
    const QString hover = danger ? QStringLiteral("rgba(230, 60, 70, 0.85)") : QStringLiteral("rgba(255, 255, 255, 0.12)");
    // Tooltips take the style sheet of their widget, which is why the QToolTip rule stands here.
    setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 8px; }"
                                 "QToolButton:hover { background: %1; }"
                                 "QToolButton:pressed { background: rgba(255,255,255,0.22); }"
                                 "QToolTip { color: %2; background: #141c2a; "
                                 "border: 1px solid rgba(255,255,255,0.12); padding: 4px 6px; }")
                      .arg(hover, QLatin1String(TEXT)));
}

}  // namespace k9
