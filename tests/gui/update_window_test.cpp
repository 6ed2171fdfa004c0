// The launcher window: construction, layout, painting, dragging, status and main button.

#include "gui/update_window.h"

#include "i18n/i18n.h"
#include "support/gui_helpers.h"
#include "support/qt_gtest_main.h"
#include "support/update_window_test_peer.h"

#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QImage>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTextBrowser>

#include <cstdlib>
#include <functional>

// Defined at global scope, above the using directives and the unnamed namespace, because
// Q_INIT_RESOURCE declares an external function and does not work inside a namespace. Tests that
// load ":/images/..." call it before they build a window.
static void init_images() { Q_INIT_RESOURCE(images); }

using namespace k9;
using namespace k9::test;

namespace {

// Shared fixture. GoogleTest builds a new instance for each test, so a change one test makes to
// ctx does not reach the next. The language is different: set_lang takes no object, so its effect
// outlasts the fixture.
class WindowTest : public ::testing::Test {
protected:
    // Puts language and settings into a known state first. quiet_settings() leaves the window
    // without background, icon or logo picture, as MissingPicturesAreHarmless shows, so a test
    // that needs one sets its path itself.
    void SetUp() override {
        set_lang("en");
        ctx.settings = quiet_settings();
    }
    // Many tests switch to "tr" or "de" and leave it so, even when an ASSERT ends them early.
    // Resetting here keeps that language from leaking into later tests, including those that do
    // not use this fixture.
    void TearDown() override { set_lang("en"); }
    // Builds a window from the present state of ctx and the active language. Set both before the
    // call: tests that try several settings change ctx and then make a new window for each case.
    std::unique_ptr<UpdateWindow> make() { return std::make_unique<UpdateWindow>(ctx); }

    // A fixture member, so it outlives the windows, which are locals of the test bodies and die
    // when the body returns.
    Context ctx;
};

// Renders what the window's own paint code draws. The empty flag set leaves out both child widgets
// and the widget background, so pixels under buttons and labels show the bare backdrop.
QImage paint_only(UpdateWindow& w) {
    QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory. Filling it with transparent makes alpha 0 mean
    // "nothing was painted here", which the corner checks rely on.
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
    return img;
}

// Same as paint_only but with the child widgets drawn on top. DrawWindowBackground stays off, so
// the backdrop still comes from the window's paint code alone.
QImage paint_all(UpdateWindow& w) {
    QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// Source-over of an 8-bit colour with alpha onto an opaque one.
QColor over(const QColor& dst, const QColor& src) {
    // Each channel is src * a + dst * (1 - a). For #0b1220, which is (11, 18, 32), under (4, 9,
    // 18, 70), a is about 0.275 and the result is (9, 16, 28).
    const double a = src.alpha() / 255.0;
    return QColor(qRound(src.red() * a + dst.red() * (1 - a)), qRound(src.green() * a + dst.green() * (1 - a)),
                  qRound(src.blue() * a + dst.blue() * (1 - a)));
}

// Compares the three colour channels separately and leaves alpha out, so a test that cares about
// opacity checks it itself. The text in where names the failing spot, since the reported source
// line is the same for every caller.
void expect_near(const QColor& actual, const QColor& expected, int tolerance, const std::string& where) {
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << where;
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << where;
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << where;
}

// Writes a picture whose pixels come from a callback and returns its path. The file lies in the
// caller's TempDir, which must stay alive until the window has loaded it.
QString picture_file(const TempDir& dir, const std::string& name, int w, int h,
                     const std::function<QColor(int, int)>& colour) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixelColor(x, y, colour(x, y));
    const QString path = QString::fromStdString((dir.path() / name).string());
    // PNG is lossless, so a hard colour edge stays on its exact pixel. EXPECT is used because the
    // ASSERT macros need a function that returns void.
    EXPECT_TRUE(img.save(path, "PNG"));
    return path;
}

}  // namespace

TEST_F(WindowTest, FrameTitleSizeFontAndFlags) {
    ctx.settings.patcher_title = "My Patcher v2";
    auto w = make();
    EXPECT_EQ(w->windowTitle(), "My Patcher v2");
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w->isWindow());
    EXPECT_EQ(w->parentWidget(), nullptr);
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    // Equal minimum and maximum sizes mean the window cannot be resized. The fixed coordinates in
    // the layout and painting tests depend on this.
    EXPECT_EQ(w->minimumSize(), QSize(1100, 640));
    EXPECT_EQ(w->maximumSize(), QSize(1100, 640));
    EXPECT_EQ(w->font().family(), "Segoe UI");
    EXPECT_EQ(w->font().pointSizeF(), 10.0);
    EXPECT_FALSE(w->isVisible());
    // Construction alone must not start anything: no pass is marked as running, no thread exists
    // and no drag is under way.
    EXPECT_FALSE(peer(w).update_running());
    EXPECT_EQ(peer(w).update_thread(), nullptr);
    EXPECT_FALSE(peer(w).drag_pos().has_value());
    EXPECT_TRUE(peer(w).bg().isNull());
    EXPECT_FALSE(peer(w).bg_scaled().has_value());

    // patcher_title is optional. With no value the window falls back to its built-in title, which
    // is different from setting an empty one.
    ctx.settings.patcher_title.reset();
    EXPECT_EQ(make()->windowTitle(), "Kelmora9 Patcher v1.0");
}

TEST_F(WindowTest, ResourcePathMapsToCompiledInPictures) {
    // Registers the compiled-in pictures before the first ":/" path is opened.
    init_images();
    // A relative path gets the ":/" resource prefix, while an absolute one is passed through
    // unchanged, so settings can name either a shipped picture or a file on disk.
    EXPECT_EQ(UpdateWindowTestPeer::resource_path("images/logo.png"), ":/images/logo.png");
    EXPECT_EQ(UpdateWindowTestPeer::resource_path("/tmp/x/bg.png"), "/tmp/x/bg.png");
    for (const char* shipped : {"images/background.jpg", "images/logo.png", "images/icon.ico"})
        EXPECT_FALSE(QPixmap(UpdateWindowTestPeer::resource_path(shipped)).isNull()) << shipped;

    // The record's defaults find the shipped pictures; missing settings fall back to them.
    ctx.settings.background_image_path.reset();
    ctx.settings.logo_path.reset();
    ctx.settings.icon_path.reset();
    auto w = make();
    EXPECT_FALSE(peer(w).bg().isNull());
    // The width of 400 is the scaled width that LogoScaledToWidth400OnTheColumnCentre checks in
    // detail. A logo that failed to load would give width 0 here.
    EXPECT_EQ(peer(w).logo()->pixmap(Qt::ReturnByValue).width(), 400);
    EXPECT_FALSE(w->windowIcon().isNull());
}

TEST_F(WindowTest, MissingPicturesAreHarmless) {
    auto w = make();
    EXPECT_TRUE(peer(w).bg().isNull());
    EXPECT_TRUE(w->windowIcon().availableSizes().isEmpty());
    EXPECT_TRUE(peer(w).logo()->pixmap(Qt::ReturnByValue).isNull());
    // The glow effect is attached to the label even when there is no pixmap to glow.
    EXPECT_NE(peer(w).logo()->graphicsEffect(), nullptr);
    const QImage img = paint_only(*w);  // paints the plain colour, no failure
    // The window has a translucent background, so without a painted base colour this pixel would
    // stay at alpha 0. (600, 300) is well inside the rounded shape.
    EXPECT_EQ(qAlpha(img.pixel(600, 300)), 255);
}

TEST_F(WindowTest, CentredOnThePrimaryScreen) {
    auto w = make();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Uses QRect::center(), which rounds down on even sizes: an available area from x = 0 to 1919
    // has its centre at 959, so the window's left edge is at 959 - 550 = 409. Halving the width
    // instead would be off by one.
    const QPoint c = screen->availableGeometry().center();
    EXPECT_EQ(w->pos(), QPoint(c.x() - 550, c.y() - 320));
}

// One language and the literal texts expected in it. These four are written out so that the
// translations themselves are checked. The other texts are compared with t(), which shows only
// that the right key is used.
struct LayoutCase {
    const char* lang;
    const char* checking;
    const char* updating;
    const char* file;
    const char* total;
};

// Joins the fixture with a parameter source, so TEST_P bodies have ctx and make() as well as
// GetParam().
class LayoutTest : public WindowTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, EveryControlInPlaceWithItsTextAndLook) {
    const LayoutCase& c = GetParam();
    // Must come before make(), since the texts read below are those the window was built with.
    set_lang(c.lang);
    ctx.settings.discord_url = "https://chat.example/invite";
    auto w = make();
    auto tt = [](const char* key) { return QString::fromStdString(t(key)); };

    // Name for failure messages, the widget itself, and its rectangle in window coordinates.
    struct Row {
        const char* name;
        QWidget* widget;
        QRect geometry;
    };
    auto* home = w->findChild<IconButton*>("home_button");
    auto* reg = w->findChild<IconButton*>("register_button");
    auto* folder = w->findChild<IconButton*>("folder_button");
    // A hard stop, because the pointers are dereferenced in the rows below and in the tooltip
    // checks.
    ASSERT_TRUE(home && reg && folder);
    // The table serves two checks, geometry and stacking, so the order of its rows matters. The
    // logo row compares a geometry with itself, so it counts only for the order.
    const std::vector<Row> rows = {
        {"site", home, {22, 12, 36, 36}},
        {"register", reg, {66, 12, 36, 36}},
        {"folder", folder, {110, 12, 36, 36}},
        {"min_button", peer(w).min_button(), {996, 12, 36, 36}},
        {"close_button", peer(w).close_button(), {1042, 12, 36, 36}},
        {"version_label", peer(w).version_label(), {880, 54, 198, 18}},
        {"card", peer(w).card(), {28, 74, 540, 436}},
        {"logo", peer(w).logo(), peer(w).logo()->geometry()},  // placed only with a picture; see LogoScaledToWidth400
        {"discord_button", peer(w).discord_button(), {669, 312, 330, 56}},
        {"status_label", peer(w).status_label(), {30, 536, 560, 20}},
        {"pct_label", peer(w).pct_label(), {560, 536, 230, 20}},
        {"file_bar", peer(w).file_bar(), {30, 562, 760, 7}},
        {"total_bar", peer(w).total_bar(), {30, 578, 760, 5}},
        {"file_caption", peer(w).file_caption(), {30, 590, 200, 16}},
        {"total_caption", peer(w).total_caption(), {590, 590, 200, 16}},
        {"update_button", peer(w).update_button(), {820, 548, 196, 62}},
        {"config_button", peer(w).config_button(), {1018, 548, 54, 62}},
    };
    for (const Row& r : rows) EXPECT_EQ(r.widget->geometry(), r.geometry) << r.name;

    // Creation order is the stacking order of the window's direct children.
    std::vector<QWidget*> children;
    // children() also returns objects that are not widgets, so the cast filters them out. Qt keeps
    // the list in creation order unless raise() or lower() moves a widget, which would fail the
    // comparison below.
    for (QObject* o : w->children())
        if (auto* wd = qobject_cast<QWidget*>(o)) children.push_back(wd);
    // Only direct children belong here. The card's own children are checked separately below.
    std::vector<QWidget*> expected;
    for (const Row& r : rows) expected.push_back(r.widget);
    EXPECT_EQ(children, expected);

    // The card's children, in window coordinates.
    auto* bell = peer(w).card()->findChild<QLabel*>("bell");
    auto* title = peer(w).card()->findChild<QLabel*>("news_title");
    auto* separator = peer(w).card()->findChild<QWidget*>("separator");
    ASSERT_TRUE(bell && title && separator);
    // Maps the widget's own origin through its parents to the window, so card contents can be
    // checked in the same coordinates as the rest. The bell at (46, 89) thus sits at (18, 15)
    // inside the card, whose corner is (28, 74).
    auto in_window = [&](QWidget* x) { return QRect(x->mapTo(w.get(), QPoint(0, 0)), x->size()); };
    EXPECT_EQ(in_window(bell), QRect(46, 89, 18, 18));
    EXPECT_EQ(in_window(title), QRect(28, 84, 540, 28));
    EXPECT_EQ(in_window(separator), QRect(46, 120, 504, 1));
    EXPECT_EQ(in_window(peer(w).news()), QRect(42, 130, 512, 366));
    EXPECT_EQ(title->text(), tt("news_title"));
    EXPECT_EQ(title->alignment(), Qt::AlignCenter);

    // Texts, in the active language.
    EXPECT_EQ(home->toolTip(), tt("tip_site"));
    EXPECT_EQ(reg->toolTip(), tt("tip_register"));
    EXPECT_EQ(folder->toolTip(), tt("tip_folder"));
    EXPECT_EQ(peer(w).min_button()->toolTip(), tt("tip_minimize"));
    EXPECT_EQ(peer(w).close_button()->toolTip(), tt("tip_close"));
    EXPECT_EQ(peer(w).config_button()->toolTip(), tt("tip_settings"));
    // The three leading spaces are part of the button text, so a comparison with the bare
    // translation would fail.
    EXPECT_EQ(peer(w).discord_button()->text(), "   " + tt("discord_join"));
    EXPECT_EQ(peer(w).status_label()->text(), QString::fromUtf8(c.checking));
    EXPECT_EQ(peer(w).update_button()->text(), QString::fromUtf8(c.updating));
    EXPECT_EQ(peer(w).file_caption()->text(), QString::fromUtf8(c.file));
    EXPECT_EQ(peer(w).total_caption()->text(), QString::fromUtf8(c.total));
    EXPECT_EQ(peer(w).version_label()->text(), "");
    EXPECT_EQ(peer(w).pct_label()->text(), "");
    EXPECT_TRUE(peer(w).config_button()->text().isEmpty());

    // States right after building.
    EXPECT_FALSE(peer(w).update_button()->isEnabled());
    EXPECT_TRUE(peer(w).config_button()->isEnabled());
    // isHidden() reports an explicit hide. isVisible() would be false for every child here because
    // the window itself has not been shown.
    EXPECT_FALSE(peer(w).discord_button()->isHidden());
    for (QProgressBar* bar : {peer(w).file_bar(), peer(w).total_bar()}) {
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_FALSE(bar->isTextVisible());
    }
    EXPECT_EQ(peer(w).update_button()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(peer(w).config_button()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(peer(w).discord_button()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(home->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(peer(w).discord_button()->iconSize(), QSize(22, 22));
    EXPECT_EQ(peer(w).config_button()->iconSize(), QSize(24, 24));

    // Alignment and the effective colour and size of text style A.
    EXPECT_EQ(peer(w).version_label()->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(peer(w).pct_label()->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(peer(w).total_caption()->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(peer(w).status_label()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    // A label with the text colour and point size expected after the style sheet has been applied.
    struct Look {
        QLabel* label;
        const char* colour;
        double points;
    };
    for (const Look& l : {Look{peer(w).version_label(), MUTED, 10}, Look{peer(w).status_label(), TEXT, 10},
                          Look{peer(w).pct_label(), MUTED, 10}, Look{peer(w).file_caption(), MUTED, 8.5},
                          Look{peer(w).total_caption(), GOLD, 8.5}}) {
        // Style sheets take effect when a widget is polished, normally on first show. This window
        // is not shown, so without the call the palette and font could still hold unstyled values.
        l.label->ensurePolished();
        EXPECT_EQ(l.label->palette().color(QPalette::WindowText), QColor(l.colour)) << l.label->text().toStdString();
        EXPECT_EQ(l.label->font().pointSizeF(), l.points);
        EXPECT_EQ(l.label->font().family(), "Segoe UI");
    }
}

// The name generator uses the language code as the suffix of the test name, so codes must be
// unique and contain nothing GoogleTest rejects in a name.
INSTANTIATE_TEST_SUITE_P(Languages, LayoutTest,
                         ::testing::Values(LayoutCase{"en", "Checking files...", "Updating...", "File", "Total"},
                                           LayoutCase{"tr", "Dosyalar kontrol ediliyor...", "Güncelleniyor...",
                                                      "Dosya", "Toplam"}),
                         [](const auto& p) { return std::string(p.param.lang); });

TEST_F(WindowTest, BarCornerRadiiFollowTheirHeight) {
    auto w = make();
    // Radius is the bar height halved and rounded down: the file bar is 7 high and gets 3px, the
    // total bar is 5 high and gets 2px. The style sheet text is searched, so a change in its
    // spacing also fails here.
    EXPECT_TRUE(peer(w).file_bar()->styleSheet().contains("border-radius: 3px"));
    EXPECT_TRUE(peer(w).total_bar()->styleSheet().contains("border-radius: 2px"));
    EXPECT_TRUE(peer(w).file_bar()->styleSheet().contains("QProgressBar::chunk { background: #4fd1ff"));
    EXPECT_TRUE(peer(w).total_bar()->styleSheet().contains("QProgressBar::chunk { background: #d7b35a"));
}

TEST_F(WindowTest, ChatButtonHiddenWhenTheInvitationIsBlank) {
    // Absent, empty and whitespace-only values all count as blank, so the check has to trim the
    // text and not just test for emptiness.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"", true}, {" \t \n", true}, {"https://chat.example/x", false}};
    for (const auto& [url, hidden] : cases) {
        ctx.settings.discord_url = url;
        auto w = make();
        EXPECT_EQ(peer(w).discord_button()->isHidden(), hidden) << url.value_or("<absent>");
    }
}

TEST_F(WindowTest, LogoScaledToWidth400OnTheColumnCentre) {
    TempDir dir;
    // Size of the source picture and the rectangle the logo label must take up in the window.
    struct Case {
        int w, h;
        QRect expected;
    };
    // The width is brought to 400 and the height follows the aspect ratio: 800x300 shrinks to
    // 400x150, and 200x200 grows to 400x400. The left edge 634 puts the centre at 834, the same as
    // that of the chat button, 669 + 330 / 2.
    for (const Case& c : {Case{800, 300, {634, 160, 400, 150}}, Case{200, 200, {634, 160, 400, 400}}}) {
        ctx.settings.logo_path = picture_file(dir, "logo" + std::to_string(c.w) + ".png", c.w, c.h, [](int, int) { return QColor(Qt::white); })
                                     .toStdString();
        auto w = make();
        EXPECT_EQ(peer(w).logo()->geometry(), c.expected) << c.w << "x" << c.h;
        EXPECT_EQ(peer(w).logo()->pixmap(Qt::ReturnByValue).size(), c.expected.size());
        auto* glow = qobject_cast<QGraphicsDropShadowEffect*>(peer(w).logo()->graphicsEffect());
        ASSERT_NE(glow, nullptr);
        EXPECT_EQ(glow->blurRadius(), 40);
        // With no offset the glow spreads evenly on each side instead of falling like a shadow.
        EXPECT_EQ(glow->offset(), QPointF(0, 0));
        EXPECT_EQ(glow->color(), QColor(79, 209, 255, 110));
    }
}

TEST_F(WindowTest, PaintWithoutPictureCornersVeilShadesAndBorder) {
    auto w = make();
    const QImage img = paint_only(*w);
    // Outside the rounded shape nothing is painted.
    for (const QPoint corner : {QPoint(0, 0), QPoint(W - 1, 0), QPoint(0, H - 1), QPoint(W - 1, H - 1)})
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx) {
                // Walks inward from whichever corner is being tested: on the left x is 0, 1, 2, on
                // the right W - 1, W - 2, W - 3. Together with y this covers a 3x3 block that must
                // lie outside the rounding.
                const int x = corner.x() == 0 ? dx : corner.x() - dx;
                const int y = corner.y() == 0 ? dy : corner.y() - dy;
                EXPECT_EQ(qAlpha(img.pixel(x, y)), 0) << x << "," << y;
            }
    // Between the shades: "#0b1220" under the veil.
    const QColor veiled = over(QColor("#0b1220"), QColor(4, 9, 18, 70));
    // The three points lie in rows 200 to 460, between the end of the top shade and the start of
    // the bottom one, and two are close to the side edges. The expected colour is (9, 16, 28); the
    // tolerance of 2 absorbs rounding in the blend.
    for (const QPoint p : {QPoint(600, 300), QPoint(20, 200), QPoint(1080, 460)}) {
        expect_near(img.pixelColor(p), veiled, 2, "veil");
        EXPECT_EQ(img.pixelColor(p).alpha(), 255);
    }
    // Top shade at its start, bottom shade near its end; both darker than the middle.
    const QColor top = over(veiled, QColor(4, 9, 18, 170));
    // Row 1 is sampled because row 0 also carries the border. Laying alpha 170 over the veiled
    // colour gives about (6, 11, 21), and the wider tolerance allows for the gradient having begun
    // to fade.
    expect_near(img.pixelColor(600, 1), top, 4, "top shade");
    EXPECT_LT(img.pixelColor(600, 620).blue(), img.pixelColor(600, 300).blue());
    EXPECT_EQ(img.pixelColor(600, 100), img.pixelColor(600, 300));  // the top shade ends at 90
    EXPECT_EQ(img.pixelColor(600, 465), img.pixelColor(600, 300));  // the bottom one starts at 470
    // The one-pixel border lightens the outermost row and column.
    EXPECT_GT(img.pixelColor(600, 0).blue(), img.pixelColor(600, 1).blue());
    // Neighbouring pixels are compared rather than absolute values, so the test pins down that the
    // border is one pixel wide and lighter, not its exact colour.
    EXPECT_GT(img.pixelColor(0, 300).blue(), img.pixelColor(1, 300).blue());
    EXPECT_GT(img.pixelColor(W - 1, 300).blue(), img.pixelColor(W - 2, 300).blue());
}

TEST_F(WindowTest, BackgroundCoversTheWindowCentredWithFloorOffsets) {
    // Red before the split, green after it; the split's window coordinate shows the offset.
    struct Case {
        int w, h;
        bool vertical;     // split along y instead of x
        int split;         // first green column (or row) of the picture
        int expected_at;   // first green column (or row) in the window
        QSize scaled;
    };
    // The picture is scaled to cover the window and the excess is split in two. 2000x1000 becomes
    // 1280x640, the excess of 180 gives x = -90, and the split at 1000 * 0.64 = 640 lands at 550.
    // With an excess of 5, -2.5 is floored to -3, so 553 lands at 550; truncating toward zero
    // would give 551.
    const std::vector<Case> cases = {
        {2000, 1000, false, 1000, 550, {1280, 640}},  // drawn at (-90, 0)
        {1100, 640, false, 550, 550, {1100, 640}},    // drawn at (0, 0)
        {1105, 640, false, 553, 550, {1105, 640}},    // excess 5: drawn at (-3, 0)
        {1100, 645, true, 323, 320, {1100, 645}},     // drawn at (0, -3)
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The size is part of the file name, so each case writes and loads a file of its own.
        ctx.settings.background_image_path =
            picture_file(dir, "bg" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png", c.w, c.h, [&](int x, int y) {
                return (c.vertical ? y : x) < c.split ? QColor(255, 0, 0) : QColor(0, 255, 0);
            }).toStdString();
        auto w = make();
        const QImage img = paint_only(*w);
        ASSERT_TRUE(peer(w).bg_scaled().has_value());
        EXPECT_EQ(peer(w).bg_scaled()->size(), c.scaled);
        // Samples the last pixel before the split and the first one after it, so an offset wrong
        // by one pixel fails. The fixed 300 and the split rows near 320 stay clear of the top and
        // bottom shades.
        const QPoint before = c.vertical ? QPoint(300, c.expected_at - 1) : QPoint(c.expected_at - 1, 300);
        const QPoint at = c.vertical ? QPoint(300, c.expected_at) : QPoint(c.expected_at, 300);
        const QColor b = img.pixelColor(before), a = img.pixelColor(at);
        // The veil darkens and tints the picture, so the test asks which channel dominates instead
        // of expecting pure red or green.
        EXPECT_GT(b.red(), b.green()) << c.w << "x" << c.h;
        EXPECT_GT(a.green(), a.red()) << c.w << "x" << c.h;
    }
}

TEST_F(WindowTest, DraggingWithTheLeftButtonOnly) {
    auto w = make();
    w->move(100, 100);
    // Sends a mouse event straight to the window without moving the real cursor. The local
    // position is worked out from the window's current place, so local and global stay consistent
    // while the window moves.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(global - w->pos()), QPointF(global), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(w.get(), &e);
    };
    // Right button: no drag.
    send(QEvent::MouseButtonPress, {300, 300}, Qt::RightButton, Qt::RightButton);
    // For a move, Qt reports NoButton as the cause and the held buttons in the last argument. The
    // drag code has to look at the right one of the two.
    send(QEvent::MouseMove, {350, 320}, Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(w->pos(), QPoint(100, 100));
    send(QEvent::MouseButtonRelease, {350, 320}, Qt::RightButton, Qt::NoButton);

    // Left button: the window follows the cursor's travel exactly.
    send(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    // The stored value is the grip point relative to the window's corner: (300, 300) - (100, 100)
    // = (200, 200).
    EXPECT_EQ(peer(w).drag_pos(), QPoint(200, 200));
    send(QEvent::MouseMove, {330, 280}, Qt::NoButton, Qt::LeftButton);
    // Each move sets the position to the global cursor minus the grip point: (330 - 200, 280 -
    // 200) = (130, 80). Since this uses the absolute position, errors do not add up over several
    // moves.
    EXPECT_EQ(w->pos(), QPoint(130, 80));
    send(QEvent::MouseMove, {345, 310}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), QPoint(145, 110));
    send(QEvent::MouseButtonRelease, {345, 310}, Qt::LeftButton, Qt::NoButton);
    // Release clears the grip point. The move sent afterwards reports the left button as held, yet
    // must do nothing, so a drag depends on a recorded press and not on the button state alone.
    EXPECT_FALSE(peer(w).drag_pos().has_value());

    // A later move without a press leaves it where it is.
    send(QEvent::MouseMove, {500, 500}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), QPoint(145, 110));
}

TEST_F(WindowTest, PctAndVersionTexts) {
    struct Case {
        const char* lang;
        int v;
        const char* text;
    };
    // Turkish puts the percent sign in front of the number, English and German after it.
    for (const Case& c : {Case{"en", 0, "0%"}, Case{"en", 100, "100%"}, Case{"en", 7, "7%"}, Case{"tr", 0, "%0"},
                          Case{"tr", 100, "%100"}, Case{"de", 42, "42%"}}) {
        set_lang(c.lang);
        EXPECT_EQ(UpdateWindowTestPeer::_pct(c.v), c.text) << c.lang << " " << c.v;
    }
    set_lang("en");
    auto w = make();
    w->set_version("3.1");
    EXPECT_EQ(peer(w).version_label()->text(), "v3.1");
    // An empty version clears the label completely, with no lone "v" left behind. The null QString
    // below must behave the same way.
    w->set_version("");
    EXPECT_EQ(peer(w).version_label()->text(), "");
    w->set_version(QString());
    EXPECT_EQ(peer(w).version_label()->text(), "");
}

TEST_F(WindowTest, PercentLineAndClamping) {
    struct Case {
        const char* lang;
        int file, total;
        const char* line;
    };
    // The third case goes out of range on both sides: -5 becomes 0 and 250 becomes 100. The line
    // must show the clamped numbers, so text and bars agree.
    for (const Case& c : {Case{"en", 42, 17, "File 42%   \u00b7   Total 17%"},
                          Case{"tr", 42, 17, "Dosya %42   \u00b7   Toplam %17"},
                          Case{"en", -5, 250, "File 0%   \u00b7   Total 100%"}}) {
        set_lang(c.lang);
        auto w = make();
        // set_progress moves the file bar and puts its second argument in the status line.
        // set_overall moves only the total, and the percent line then combines the latest values
        // of both.
        w->set_progress(c.file, "data/pack/a.pck");
        w->set_overall(c.total);
        EXPECT_EQ(peer(w).file_bar()->value(), std::clamp(c.file, 0, 100));
        EXPECT_EQ(peer(w).total_bar()->value(), std::clamp(c.total, 0, 100));
        EXPECT_EQ(peer(w).pct_label()->text(), QString::fromUtf8(c.line));
        EXPECT_EQ(peer(w).status_label()->text(), "data/pack/a.pck");
    }
}

TEST_F(WindowTest, StartingAnUpdateTwiceEmitsOnce) {
    auto w = make();
    QSignalSpy started(w.get(), &UpdateWindow::start_update_signal);
    // Gives the bar and the percent line something to lose, so the checks after the start show a
    // real reset.
    w->set_progress(30, "x");
    w->emit_update_signal();
    EXPECT_TRUE(peer(w).update_running());
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(peer(w).status_label()->text(), "Checking files...");
    EXPECT_EQ(peer(w).file_bar()->value(), 0);
    EXPECT_EQ(peer(w).pct_label()->text(), "");
    EXPECT_FALSE(peer(w).update_button()->isEnabled());

    // A marker text: if the second start were carried out, the status would go back to "Checking
    // files...".
    w->set_label_text("data/a.pck");
    w->emit_update_signal();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(peer(w).status_label()->text(), "data/a.pck");

    // While updating the main button has no click target.
    peer(w).update_running() = false;
    // click() does nothing on a disabled button, so it is enabled by force, with the running flag
    // cleared as well. Neither guard can then hide a connection left on the button.
    peer(w).update_button()->setEnabled(true);
    peer(w).update_button()->click();
    EXPECT_EQ(started.count(), 1);
}

TEST_F(WindowTest, CompletionReportedTwiceLeavesOneClickTarget) {
    // root stands in for the game folder; elsewhere is an empty folder for the working directory,
    // so a file of the same name where the tests are run cannot be picked up.
    TempDir root, elsewhere;
    ctx.settings.pack_path = root.path().string();
    ctx.settings.exe_name = "missing-game.bin";
    const fs::path old_cwd = fs::current_path();
    fs::current_path(elsewhere.path());
    ctx.settings.update_complete = "Update complete";
    auto w = make();
    w->emit_update_signal();
    w->set_progress(40, "a");
    w->on_update_finished();
    // The repeat is the point of this test: if each completion added another connection to the
    // button, the click below would produce two boxes.
    w->on_update_finished();
    EXPECT_FALSE(peer(w).update_running());
    EXPECT_TRUE(peer(w).update_button()->isEnabled());
    EXPECT_EQ(peer(w).update_button()->text(), "Start Game");
    EXPECT_EQ(peer(w).file_bar()->value(), 100);
    EXPECT_EQ(peer(w).total_bar()->value(), 100);
    EXPECT_EQ(peer(w).pct_label()->text(), "");
    EXPECT_EQ(peer(w).status_label()->text(), "Update complete");
    EXPECT_FALSE(peer(w).retry_available());

    // One click, one start attempt: the game is missing, so exactly one box says so.
    BoxWatcher boxes;
    peer(w).update_button()->click();
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // process inside a folder that TempDir is about to remove.
    fs::current_path(old_cwd);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Launch Error");
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
    // The file does not exist, so fs::canonical would throw. weakly_canonical resolves the part
    // that exists, including links in the temporary path, and appends the rest.
    const std::string expected_path = fs::weakly_canonical(root.path() / "missing-game.bin").string();
    EXPECT_EQ(boxes.seen()[0].text.toStdString(), "Executable not found:\n" + expected_path);
    EXPECT_TRUE(peer(w).update_button()->isEnabled());  // still Ready: the player may try again
}

TEST_F(WindowTest, TurkishCompletionMakesTheButtonStartGame) {
    set_lang("tr");
    // The completion text comes from the settings and not from the active language, so it is
    // looked up here, after the switch to Turkish.
    ctx.settings.update_complete = t("update_complete");
    auto w = make();
    EXPECT_EQ(peer(w).status_label()->text(), "Dosyalar kontrol ediliyor...");
    EXPECT_EQ(peer(w).update_button()->text(), "Güncelleniyor...");
    // No pass was started in this test, so completion must also work on a window that has just
    // been built.
    w->on_update_finished();
    EXPECT_EQ(peer(w).status_label()->text(), "Güncelleme tamamlandı");
    EXPECT_EQ(peer(w).update_button()->text(), "Oyunu Başlat");
    EXPECT_TRUE(peer(w).update_button()->isEnabled());
}

// Only the worker's outcome ends a pass: a file or message holding the completion words
// (a game file named "Update complete.txt") leaves the window updating.
TEST_F(WindowTest, StatusTextsNeverEndThePass) {
    struct Case {
        const char* lang;
        QString text;
    };
    const std::vector<Case> cases = {
        {"en", "Update complete"},
        {"en", "Update complete.txt"},
        {"en", "data/Update complete/readme.txt 1.0 MB/s"},
        {"tr", "Güncelleme tamamlandı"},
        {"de", "Update abgeschlossen.pdf"},
    };
    for (const Case& c : cases) {
        set_lang(c.lang);
        // Makes the configured completion text equal to, or a part of, the status texts below,
        // which is the situation most likely to be mistaken for completion.
        ctx.settings.update_complete = t("update_complete");
        auto w = make();
        w->emit_update_signal();
        w->set_progress(30, "x");
        w->set_label_text(c.text);
        // Status text can arrive through set_label_text or through set_progress, so both routes
        // are tried with the same words.
        w->set_progress(35, c.text);
        EXPECT_EQ(peer(w).status_label()->text(), c.text);
        EXPECT_TRUE(peer(w).update_running()) << c.text.toStdString();
        EXPECT_FALSE(peer(w).update_button()->isEnabled()) << c.text.toStdString();
        // Completion would have set both bars to 100, so 35 and 0 confirm that the pass is still
        // open.
        EXPECT_EQ(peer(w).file_bar()->value(), 35);
        EXPECT_EQ(peer(w).total_bar()->value(), 0);
    }
}

// A plain TEST without the fixture: _short_reason is called without a window, settings or
// language.
TEST(FailureText, ShortReasonKeepsTheCause) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"http://p.example/list.json: HTTP 404 Not Found", "HTTP 404 Not Found"},
        {"https://p.example/a b/list.json: Couldn't connect to server (Failed to connect to p.example port 443)",
         "Couldn't connect to server"},
        {"http://p.example/list.json: patch list is not JSON (offset 0)", "patch list is not JSON"},
        {"patch list member \"patch_1.6\" is not an array", "patch list member \"patch_1.6\" is not an array"},
        {"setting patchlist_url is missing", "setting patchlist_url is missing"},
        {"(only details)", "(only details)"},
        {"http://p.example/x:", "http://p.example/x:"},
        {"  unknown\n error  ", "unknown error"},
        // The proxy's answer is the cause, not a library detail.
        {"https://p.example/list.json: the proxy refused the connection (HTTP 407 Proxy Authentication Required)",
         "the proxy refused the connection (HTTP 407 Proxy Authentication Required)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UpdateWindowTestPeer::_short_reason(in), out) << in.toStdString();
}

// A pass that could not check the files: its own status with the reason, bars and version
// as they were, "Start Game" for the files as they are, and another pass from the gear.
TEST_F(WindowTest, FailedPassOffersTheGameAndAnotherPass) {
    TempDir root, elsewhere;
    ctx.settings.pack_path = root.path().string();
    ctx.settings.exe_name = "missing-game.bin";
    const fs::path old_cwd = fs::current_path();
    fs::current_path(elsewhere.path());
    auto w = make();
    QSignalSpy started(w.get(), &UpdateWindow::start_update_signal);
    w->set_version("1.4");
    w->emit_update_signal();
    w->set_progress(40, "a");
    w->set_overall(20);
    // Kept for comparison, since a failure must leave the percent line as it was, unlike a
    // completion, which empties it.
    const QString line = peer(w).pct_label()->text();
    // Has both parts that get shortened, the address in front and the bracket behind, so the
    // status line and the tooltip must differ.
    const QString reason = "http://patch.example.net/Kelmora9/patchlist.json: Couldn't connect to server "
                           "(Failed to connect to patch.example.net port 443 after 21034 ms: Timeout was reached)";
    w->on_update_failed(reason);

    EXPECT_FALSE(peer(w).update_running());
    // The tooltip carries the full reason, so nothing is lost by shortening the visible line.
    EXPECT_EQ(peer(w).status_label()->toolTip(), "Could not check for updates: " + reason);
    const QString shown = peer(w).status_label()->text();
    EXPECT_EQ(shown, "Could not check for updates: Couldn't connect to server");
    // Measured with the label's own font: the text has to fit the 560 pixels of the label without
    // being cut off.
    EXPECT_LE(peer(w).status_label()->fontMetrics().horizontalAdvance(shown), peer(w).status_label()->width());
    EXPECT_EQ(peer(w).file_bar()->value(), 40);
    EXPECT_EQ(peer(w).total_bar()->value(), 20);
    EXPECT_EQ(peer(w).pct_label()->text(), line);
    EXPECT_EQ(peer(w).version_label()->text(), "v1.4");
    EXPECT_TRUE(peer(w).update_button()->isEnabled());
    EXPECT_EQ(peer(w).update_button()->text(), "Start Game");
    EXPECT_TRUE(peer(w).retry_available());

    // "Start Game" starts the game as it stands (here: missing, so one box says so).
    {
        // The inner scope ends this watcher before the gear menu is opened and before the next
        // watcher is made.
        BoxWatcher boxes;
        peer(w).update_button()->click();
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].title, "Launch Error");
    }
    // Still the one from the first start: "Start Game" after a failure must launch the game and
    // not begin another pass.
    EXPECT_EQ(started.count(), 1);

    // The gear offers another pass and the settings program.
    w->show();
    peer(w).config_button()->click();
    // The menu may not be up yet when click() returns, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(wait_until([&] { return peer(w).gear_menu()->isVisible(); }));
    EXPECT_EQ(peer(w).retry_action()->text(), "Check for updates again");
    EXPECT_EQ(peer(w).settings_action()->text(), "Settings");
    // trigger() fires the action without a mouse click on the menu, so the menu stays open and has
    // to be hidden by hand.
    peer(w).retry_action()->trigger();
    peer(w).gear_menu()->hide();
    EXPECT_EQ(started.count(), 2);
    EXPECT_TRUE(peer(w).update_running());
    // Starting a pass withdraws the offer to retry. It comes back if that pass fails too, but not
    // after a completed or blocked one.
    EXPECT_FALSE(peer(w).retry_available());
    EXPECT_EQ(peer(w).status_label()->text(), "Checking files...");
    EXPECT_EQ(peer(w).status_label()->toolTip(), "");
    EXPECT_FALSE(peer(w).update_button()->isEnabled());
    EXPECT_EQ(peer(w).file_bar()->value(), 0);
    // The main button has no click target while updating.
    peer(w).update_button()->setEnabled(true);
    {
        // The failed state had connected the button to the game start. If that connection had
        // survived the new pass, a "Launch Error" box would appear here.
        BoxWatcher boxes;
        peer(w).update_button()->click();
        EXPECT_TRUE(boxes.seen().empty());
    }
    peer(w).retry_update();  // nothing while a pass runs
    EXPECT_EQ(started.count(), 2);

    // After a blocked pass the gear no longer offers another pass; the settings program
    // is one entry of its menu.
    w->on_update_blocked("1 file(s) could not be updated. Close the game and restart the patcher.");
    EXPECT_FALSE(peer(w).retry_available());
    peer(w).config_button()->click();
    ASSERT_TRUE(wait_until([&] { return peer(w).gear_menu()->isVisible(); }));
    EXPECT_FALSE(peer(w).retry_action()->isVisible());
    {
        BoxWatcher boxes;
        peer(w).settings_action()->trigger();
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].title, "Config");
    }
    peer(w).gear_menu()->hide();
    // Calling the method directly skips the hidden menu entry, so this checks that retry_update
    // itself refuses when no retry is on offer.
    peer(w).retry_update();
    EXPECT_EQ(started.count(), 2);
    fs::current_path(old_cwd);
}

// The reasons a signed list is refused stand whole behind the failure prefix in every
// language: the status line is not cut.
TEST_F(WindowTest, RefusedListReasonsFitTheStatusLineInEveryLanguage) {
    // Goes through the whole language list, so a language added there is covered without a change
    // here.
    for (const std::string& lang : LANGS) {
        set_lang(lang);
        auto w = make();
        for (const char* key : {"list_older_msg", "list_expired_msg"}) {
            // Adds language and key to failure messages, which would otherwise look the same for
            // each round of the loops.
            SCOPED_TRACE(lang + " " + key);
            const QString reason = QString::fromStdString(t(key));
            w->on_update_failed(reason);
            // Builds the expected line from the complete reason, so the test fails if shortening
            // removes any part of it. A new translation with an address or a closing bracket could
            // cause that.
            const QString whole = QString::fromStdString(t("update_failed", {{"reason", t(key)}}));
            EXPECT_EQ(peer(w).status_label()->text(), whole);
            EXPECT_LE(peer(w).status_label()->fontMetrics().horizontalAdvance(whole), peer(w).status_label()->width());
        }
    }
}

// Verify game files: an entry of the gear's menu whenever no pass runs; it starts a pass of
// its own kind and nothing while one runs.
TEST_F(WindowTest, GearOffersVerifyWhenNoPassRuns) {
    auto w = make();
    QSignalSpy updates(w.get(), &UpdateWindow::start_update_signal);
    // Two spies, because verifying and updating have separate signals while sharing the running
    // flag, the status text and the disabled button.
    QSignalSpy verifies(w.get(), &UpdateWindow::verify_files_signal);
    w->show();
    // Brings the new window into the ready state without a real pass, so no retry is offered and
    // verifying is possible.
    w->on_update_finished();

    peer(w).config_button()->click();
    ASSERT_TRUE(wait_until([&] { return peer(w).gear_menu()->isVisible(); }));
    EXPECT_EQ(peer(w).verify_action()->text(), "Verify game files");
    EXPECT_TRUE(peer(w).verify_action()->isEnabled());
    EXPECT_FALSE(peer(w).retry_action()->isVisible());
    peer(w).verify_action()->trigger();
    peer(w).gear_menu()->hide();
    EXPECT_EQ(verifies.count(), 1);
    EXPECT_EQ(updates.count(), 0);
    EXPECT_TRUE(peer(w).update_running());
    EXPECT_EQ(peer(w).status_label()->text(), "Checking files...");
    EXPECT_FALSE(peer(w).update_button()->isEnabled());

    // While the pass runs the entry is greyed out and does nothing.
    peer(w).config_button()->click();
    ASSERT_TRUE(wait_until([&] { return peer(w).gear_menu()->isVisible(); }));
    EXPECT_FALSE(peer(w).verify_action()->isEnabled());
    peer(w).gear_menu()->hide();
    // Both starting methods are called directly, past the greyed-out entry. The shared running
    // flag must turn away either kind, whichever one is in progress.
    peer(w).verify_files();
    w->emit_update_signal();
    EXPECT_EQ(verifies.count(), 1);
    EXPECT_EQ(updates.count(), 0);

    w->on_update_finished();
    EXPECT_EQ(peer(w).update_button()->text(), "Start Game");
    // Once the pass has ended, the same call that was ignored above goes through, so the block
    // lasts no longer than the pass.
    peer(w).verify_files();
    EXPECT_EQ(verifies.count(), 2);
}

TEST_F(WindowTest, BlockedKeepsBarsAndDisablesTheButton) {
    auto w = make();
    w->emit_update_signal();
    w->set_progress(40, "a");
    w->set_overall(20);
    const QString line = peer(w).pct_label()->text();
    w->on_update_blocked("2 file(s) could not be updated. Close the game and restart the patcher.");
    EXPECT_FALSE(peer(w).update_running());
    // This is where blocked differs from failed: the running flag is cleared in both, but here the
    // button stays disabled and keeps "Updating...", so the game cannot be started from it.
    EXPECT_FALSE(peer(w).update_button()->isEnabled());
    EXPECT_EQ(peer(w).update_button()->text(), "Updating...");
    EXPECT_EQ(peer(w).file_bar()->value(), 40);
    EXPECT_EQ(peer(w).total_bar()->value(), 20);
    EXPECT_EQ(peer(w).pct_label()->text(), line);
    EXPECT_EQ(peer(w).status_label()->text(), "2 file(s) could not be updated. Close the game and restart the patcher.");
}

TEST_F(WindowTest, RunningGameDialogAnswers) {
    // How the dialog is answered, the button text to press when the answer is a button, and the
    // decision string expected back.
    struct Case {
        BoxWatcher::Answer answer;
        const char* button;
        const char* decision;
    };
    // Dismissing the dialog by Escape or its close box counts as "wait". The game is ended only on
    // an explicit press of the button that says so.
    const std::vector<Case> cases = {
        {BoxWatcher::Answer::escape, "", "wait"},
        {BoxWatcher::Answer::close, "", "wait"},
        {BoxWatcher::Answer::button_text, "I will close it, wait", "wait"},
        {BoxWatcher::Answer::button_text, "Close game and update", "kill"},
    };
    ctx.settings.patcher_title = "Kelmora9 Patcher v1.0";
    auto w = make();
    for (const Case& c : cases) {
        // Created before the call, because _ask_game_decision does not return until the dialog has
        // been answered.
        BoxWatcher boxes(c.answer, c.button);
        EXPECT_EQ(peer(w)._ask_game_decision(3), c.decision) << c.button;
        ASSERT_EQ(boxes.seen().size(), 1u);
        const auto& seen = boxes.seen()[0];
        EXPECT_EQ(seen.title, "Kelmora9 Patcher v1.0");
        EXPECT_EQ(seen.icon, QMessageBox::Warning);
        EXPECT_EQ(seen.text,
                  "The game is running; 3 file(s) need to be updated.\n"
                  "The update cannot be applied while the game is running.\n\n"
                  "Close the game and continue the update?");
        EXPECT_TRUE(seen.buttons.contains("Close game and update"));
        EXPECT_TRUE(seen.buttons.contains("I will close it, wait"));
    }
    // Without a worker the decision is dropped.
    BoxWatcher boxes;
    w->ask_close_game(1);
    // The question is still put to the player once, even though there is no worker to receive the
    // answer.
    EXPECT_EQ(boxes.seen().size(), 1u);
}

TEST_F(WindowTest, ScreenshotShowsTheLookOfTheTables) {
    init_images();
    ctx.settings.background_image_path = "images/background.jpg";
    ctx.settings.logo_path = "images/logo.png";
    ctx.settings.icon_path = "images/icon.ico";
    ctx.settings.discord_url = "https://chat.example/invite";
    auto w = make();
    w->show();
    w->set_version("1.5");
    w->emit_update_signal();
    w->set_progress(42, "data/pack/terrain_01.pck  4.2 MB/s  12 s");
    w->set_overall(17);
    // Passes the news text in directly, so the picture does not depend on a download.
    peer(w)._on_news_loaded(
        "<h2>Season of Storms</h2><p class='ok'>Servers are online.</p>"
        "<p>The spring patch brings new dungeons, a reworked crafting tree and many fixes. "
        "<a href='https://www.example.net/news'>Read more</a></p>");
    QImage img = paint_all(*w);
    // Pictures are written just when K9_SCREENS_DIR names a folder. The colour checks run either
    // way.
    if (const char* dir = std::getenv("K9_SCREENS_DIR")) img.save(QString(dir) + "/window-updating.png");

    // Captures img by reference, so after each new rendering the same helper reads the new
    // picture.
    auto near = [&](QPoint p, const char* colour, const char* what) {
        expect_near(img.pixelColor(p), QColor(colour), 12, what);
    };
    // The sample points lie inside the rectangles from the layout test but off the middle, where
    // text or an icon would disturb the colour.
    near({840, 600}, "#3a4452", "disabled main button");
    near({1060, 600}, ACCENT, "settings button");
    // At 42% the file bar is filled up to about 30 + 0.42 * 760 = 349, so x = 40 shows the chunk
    // and x = 700 the bare track.
    near({40, 565}, ACCENT, "file bar chunk");
    near({40, 580}, GOLD, "total bar chunk");
    EXPECT_GT(qAbs(img.pixelColor(700, 565).blue() - QColor(ACCENT).blue()), 40) << "file bar track";

    w->on_update_failed("http://patch.example.net/Kelmora9/patchlist.json: HTTP 503 Service Unavailable");
    img = paint_all(*w);
    if (const char* dir = std::getenv("K9_SCREENS_DIR")) img.save(QString(dir) + "/window-failed.png");
    near({840, 600}, ACCENT, "main button offers the game");
    near({40, 565}, ACCENT, "file bar kept");
    // x = 700 is about 88% along the bar, so it would take the accent colour if a failure filled
    // the bar as a completion does.
    EXPECT_GT(qAbs(img.pixelColor(700, 565).blue() - QColor(ACCENT).blue()), 40) << "file bar not filled";

    w->on_update_finished();
    img = paint_all(*w);
    if (const char* dir = std::getenv("K9_SCREENS_DIR")) img.save(QString(dir) + "/window-ready.png");
    near({840, 600}, ACCENT, "ready main button");
    // Completion sets the bar to 100, so the point that showed the track in the two earlier
    // pictures is now covered.
    near({700, 565}, ACCENT, "full file bar");
}
