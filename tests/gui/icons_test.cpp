// Vector icons: the SVG templates, pixel sizes at several densities, and the icon button.

#include "gui/icons.h"

#include "gui/theme.h"
#include "support/qt_gtest_main.h"

#include <QImage>
#include <QWidget>

using namespace k9;

namespace {

// Compares the SVG text with fixed templates, then draws the icons and probes single pixels, and
// last checks the button that shows them. The drawing tests take a red image at ratio 1.0 from
// this helper and scan its rows and columns for paint. The view box is 24 units wide, so a 24 px
// image has one pixel per unit and a 240 px image ten, which is how the probed coordinates are
// derived. Pixmaps need a running QApplication, so these tests cannot do without one.
QImage rendered(const QString& name, int px) {
    return _svg_pixmap_at(name, "#ff0000", px, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Any alpha above 0 counts, even the faint edge of a smoothed line. The row must lie inside the
// image.
bool painted_in_row(const QImage& img, int y) {
    for (int x = 0; x < img.width(); ++x)
        if (qAlpha(img.pixel(x, y)) > 0) return true;
    return false;
}

bool painted_in_column(const QImage& img, int x) {
    for (int y = 0; y < img.height(); ++y)
        if (qAlpha(img.pixel(x, y)) > 0) return true;
    return false;
}

}  // namespace

TEST(Icons, TemplatesStrokeEveryTableIconAndFillTheLogo) {
    const std::vector<std::string> names = {"home", "register", "folder", "minimize", "close", "bell", "gear"};
    // Stops the test on a different count, because the loop below uses the same index for both
    // lists. The order is checked as well, so a new table icon needs its name at the same place
    // here.
    ASSERT_EQ(ICONS.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ICONS[i].first, names[i]);
        const QString svg = _svg_text(QString::fromStdString(names[i]), "#e9eff6");
        EXPECT_TRUE(svg.startsWith(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                                   R"(stroke="#e9eff6" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"))
            << names[i];
        EXPECT_TRUE(svg.contains(QString::fromStdString(ICONS[i].second)));
    }
    // The logo is not in the table: its path comes from DISCORD_PATH, and its template has a fill
    // and no stroke.
    const QString logo = _svg_text("discord", "#e9eff6");
    EXPECT_EQ(logo, QString(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#e9eff6">)"
                            R"(<path d=")") +
                        DISCORD_PATH + R"("/></svg>)");
}

TEST(Icons, PixelSizeFollowsTheDeviceRatio) {
    struct Case {
        int size;
        qreal ratio;
        int px;
    };
    // Fractions are cut: 18 at 1.25 is 22.5 and gives 22. Size 0 still gives one pixel, as a
    // pixmap without pixels would be null.
    for (const Case& c : {Case{20, 1.5, 30}, Case{18, 1.25, 22}, Case{20, 1.0, 20}, Case{24, 2.0, 48},
                          Case{0, 1.0, 1}, Case{0, 2.0, 1}}) {
        const QPixmap p = _svg_pixmap_at("home", TEXT, c.size, c.ratio);
        EXPECT_EQ(p.size(), QSize(c.px, c.px)) << c.size << " at " << c.ratio;
        // The pixmap must carry the ratio, or the 30 px one made for size 20 at 1.5 would be shown
        // 30 units wide.
        EXPECT_EQ(p.devicePixelRatio(), c.ratio);
    }
    // With the offscreen application the ratio is the application's own.
    const qreal app_ratio = qApp->devicePixelRatio();
    const QPixmap p = svg_pixmap("gear", "#06131c", 24);
    EXPECT_EQ(p.size(), QSize(int(24 * app_ratio), int(24 * app_ratio)));
    EXPECT_EQ(p.devicePixelRatio(), app_ratio);
}

TEST(Icons, DrawingsFillTheirViewBoxAsDescribed) {
    // Every table icon draws something, in the caller's colour.
    for (const auto& [name, shapes] : ICONS) {
        // At 48 px a stroke of width 2 covers about 4 pixels, enough to hold fully opaque ones.
        const QImage img = rendered(QString::fromStdString(name), 48);
        bool any = false;
        // The search ends at the first opaque pixel and compares only that one; half-transparent
        // edge pixels are passed over because their colour can be off by rounding.
        for (int y = 0; y < 48 && !any; ++y)
            for (int x = 0; x < 48 && !any; ++x)
                if (qAlpha(img.pixel(x, y)) == 255) {
                    any = true;
                    EXPECT_EQ(QColor(img.pixel(x, y)), QColor("#ff0000")) << name;
                }
        EXPECT_TRUE(any) << name;
    }
    // The gear's side teeth reach 1 and 23 (the stroke adds 1 each way); its centre is open.
    const QImage gear = rendered("gear", 24);
    // Pixel 0 covers units 0 to 1 and pixel 23 covers 23 to 24, the outermost strips that only the
    // stroke reaches.
    for (int edge : {0, 23}) {
        EXPECT_TRUE(painted_in_row(gear, edge)) << edge;
        EXPECT_TRUE(painted_in_column(gear, edge)) << edge;
    }
    EXPECT_EQ(qAlpha(gear.pixel(12, 12)), 0);
    EXPECT_EQ(qAlpha(gear.pixel(1, 1)), 0);  // the diagonal teeth stay inside the corners

    // The logo spans the full width, about 3 to 21 in height, and its eyes are holes.
    const QImage logo = rendered("discord", 240);
    // At ten pixels per unit, columns 1 and 238 are x = 0.1 and 23.8, so the logo has to come
    // almost to both edges.
    EXPECT_TRUE(painted_in_column(logo, 1));
    EXPECT_TRUE(painted_in_column(logo, 238));
    EXPECT_FALSE(painted_in_row(logo, 20));   // above y = 2
    EXPECT_FALSE(painted_in_row(logo, 220));  // below y = 22
    EXPECT_EQ(qAlpha(logo.pixel(120, 80)), 255);   // forehead
    // The eyes are probed at x = 8.3 and 15.7, mirrored about the centre at 12, both at y = 13.6.
    EXPECT_EQ(qAlpha(logo.pixel(83, 136)), 0);     // left eye
    EXPECT_EQ(qAlpha(logo.pixel(157, 136)), 0);    // right eye
    EXPECT_EQ(qAlpha(logo.pixel(120, 136)), 255);  // between the eyes
}

TEST(Icons, IconButtonSizeTipAndHoverColours) {
    // Declared before the buttons so that it is destroyed after them: a QWidget deletes the
    // children it still has, and these live on the stack.
    QWidget parent;
    struct Case {
        bool danger;
        const char* hover;
    };
    for (const Case& c : {Case{false, "rgba(255, 255, 255, 0.12)"}, Case{true, "rgba(230, 60, 70, 0.85)"}}) {
        IconButton b(&parent, "close", "Close", 36, 20, c.danger);
        EXPECT_EQ(b.size(), QSize(36, 36));
        // Equal limits fix the size, so a layout cannot stretch or shrink the button.
        EXPECT_EQ(b.minimumSize(), b.maximumSize());
        EXPECT_EQ(b.toolTip(), "Close");
        EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(b.iconSize(), QSize(20, 20));
        EXPECT_FALSE(b.icon().isNull());
        const QString css = b.styleSheet();
        const int hover = css.indexOf(QString("QToolButton:hover { background: %1; }").arg(c.hover));
        const int pressed = css.indexOf("QToolButton:pressed { background: rgba(255,255,255,0.22); }");
        // indexOf returns -1 for a missing rule. With hover at 0 or more, the next check also
        // proves that the pressed rule is there.
        EXPECT_GE(hover, 0);
        EXPECT_GT(pressed, hover);  // the later rule wins while pressed under the cursor
        EXPECT_TRUE(css.contains("QToolTip { color: #e9eff6; background: #141c2a;"));
    }
    // Leaves out the sizes and the danger flag to pin the default sizes, 36 for the button and 20
    // for the icon.
    IconButton defaults(&parent, "home", "Website");
    EXPECT_EQ(defaults.size(), QSize(36, 36));
    EXPECT_EQ(defaults.iconSize(), QSize(20, 20));
}
