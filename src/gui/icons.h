#pragma once
// Monochrome vector icons rendered at the screen's pixel density, and the flat icon button
// of the top bar.

#include <QPixmap>
#include <QString>
#include <QToolButton>

#include <string>
#include <utility>
#include <vector>

namespace k9 {

// Stroked icons in a 24 x 24 view box: name -> SVG shape elements, in table order.
extern const std::vector<std::pair<std::string, std::string>> ICONS;
// The community chat logo, one filled path; its eyes are sub-paths wound the other way.
extern const char* const DISCORD_PATH;

// The whole SVG document of an icon in a colour ("discord" filled, every other stroked).
// An unknown name gives an empty drawing.
QString _svg_text(const QString& name, const QString& color);

// The icon, `size` device-independent pixels square, rendered at the application's
// device pixel ratio (1.0 without an application object).
QPixmap svg_pixmap(const QString& name, const QString& color, int size);
// The same at an explicit ratio.
QPixmap _svg_pixmap_at(const QString& name, const QString& color, int size, qreal ratio);

class IconButton : public QToolButton {
    Q_OBJECT
public:
    IconButton(QWidget* parent, const QString& icon, const QString& tip, int size = 36,
               int icon_px = 20, bool danger = false);
};

}  // namespace k9
