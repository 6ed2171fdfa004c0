#include "gui/update_window.h"

#include "gui/qt_compat.h"
#include "i18n/i18n.h"
#include "update/pass/update_thread.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>

#include <algorithm>

namespace k9 {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString tq(const char* key, const Values& values = {}) { return qs(t(key, values)); }

// The labels' text style: a colour and a size in the window's font, no background.
QString text_style(const char* color, const char* size) {
    // One multi-argument arg() call fills the markers in a single pass, so a "%" inside a value is
    // not taken for a marker. MUTED with "10pt" gives "color: #9fb0c3; font: 10pt 'Segoe UI';
    // background: transparent;".
    return QStringLiteral("color: %1; font: %2 '%3'; background: transparent;")
        .arg(QLatin1String(color), QLatin1String(size), QLatin1String(FONT));
}

// The main button and the gear form one bar: accent halves, rounded 12 px on the outside
// and 4 px where they meet. `own` opens the button's rule; `more` follows the shared rules.
QString bar_half_style(const QString& own, int left_radius, int right_radius, const QString& more) {
    // %3 and %4 each fill two corners: 12 and 4 round the main button on its left, 4 and 12 the
    // gear on its right. `more` comes last so that its rules win over shared ones of equal
    // specificity, such as :disabled over :hover.
    return QStringLiteral("QPushButton { %1background: %2; border: none; "
                          "border-top-left-radius: %3px; border-bottom-left-radius: %3px; "
                          "border-top-right-radius: %4px; border-bottom-right-radius: %4px; }"
                          "QPushButton:hover { background: #7fe0ff; }"
                          "QPushButton:pressed { background: %5; }%6")
        .arg(own, QLatin1String(ACCENT), QString::number(left_radius), QString::number(right_radius),
             QLatin1String(ACCENT_DARK), more);
}

// Floor division, so an odd excess loses its extra pixel on the left or top.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

// The controls are built before the fetch starts, because its result is delivered to this window.
// value_or() replaces only an absent setting; one that is present but empty is used as it stands.
UpdateWindow::UpdateWindow(const Context& context) : QWidget(nullptr), context_(context) {
    const Settings& s = context_.settings;
    setWindowTitle(qs(s.patcher_title.value_or("Kelmora9 Patcher v1.0")));
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // Lets the desktop show through the corners that paintEvent() leaves outside the rounded
    // shape.
    setAttribute(Qt::WA_TranslucentBackground, true);
    setFixedSize(W, H);
    const QIcon icon(resource_path(qs(s.icon_path.value_or("images/icon.ico"))));
    // A file that yields no picture leaves the default icon in place.
    if (!icon.availableSizes().isEmpty()) setWindowIcon(icon);
    setFont(QFont(QLatin1String(FONT), 10));

    // Stays null when the picture cannot be loaded; paintEvent() then fills a plain colour
    // instead.
    bg_ = QPixmap(resource_path(qs(s.background_image_path.value_or("images/background.jpg"))));

    _build_top_bar();
    _build_news_card();
    _build_right_column();
    _build_bottom_bar();

    _center_on_screen();

    // At quit a fetch still under way is abandoned, not waited out.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &UpdateWindow::_stop_news);
    news_thread_ = std::make_unique<NewsThread>(s.news_url_base);
    // Connected before start(), so that even a fetch that ends at once is heard. run() emits on
    // the worker's thread and Qt queues the call to this one, so the slot may touch widgets.
    connect(news_thread_.get(), &NewsThread::loaded, this, &UpdateWindow::_on_news_loaded);
    news_thread_->start();
}

// The members are destroyed only after this body, so the thread object still exists here. This can
// be the second call, after the one at aboutToQuit.
UpdateWindow::~UpdateWindow() { _stop_news(); }

QString UpdateWindow::resource_path(const QString& relative_path) {
    // Qt writes "/" on every platform, inside resources as well.
    if (QDir::isAbsolutePath(relative_path)) return relative_path;
    // "images/logo.png" becomes ":/images/logo.png".
    return QStringLiteral(":/") + relative_path;
}

void UpdateWindow::_center_on_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // The available geometry leaves out the task bar. An area of 1920x1040 at (0, 0) has its
    // centre at (959, 519), which puts the window's corner at (409, 199).
    const QPoint centre = screen->availableGeometry().center();
    move(centre.x() - W / 2, centre.y() - H / 2);
}

// The layers go from the bottom up: picture or plain colour, an even dark veil, a darker band at
// the top and at the bottom, then the border. The veil and the bands are translucent and must
// follow the picture, which would otherwise cover them.
void UpdateWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, W, H), RADIUS, RADIUS);
    p.setClipPath(shape);

    if (!bg_.isNull()) {
        // Scaled once and kept, since the window's size is fixed. Expanding fills the window on
        // both axes, so what is too much on one of them hangs over the edge.
        if (!bg_scaled_)
            bg_scaled_ = bg_.scaled(W, H, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // Centres the copy. One 1137 px wide gets the offset floor_half(-37) = -19, which cuts 19
        // px on the left and 18 on the right.
        p.drawPixmap(floor_half(W - bg_scaled_->width()), floor_half(H - bg_scaled_->height()), *bg_scaled_);
    } else {
        p.fillRect(QRect(0, 0, W, H), QColor(QStringLiteral("#0b1220")));
    }
    p.fillRect(QRect(0, 0, W, H), QColor(4, 9, 18, 70));

    QLinearGradient top(QPointF(0, 0), QPointF(0, 90));
    top.setColorAt(0, QColor(4, 9, 18, 170));
    top.setColorAt(1, QColor(4, 9, 18, 0));
    p.fillRect(QRect(0, 0, W, 90), top);

    // Clear at y = 470 and darkest at the lower edge, so the status line at 536 and the bars below
    // it stand on a dark ground.
    QLinearGradient bottom(QPointF(0, 470), QPointF(0, H));
    bottom.setColorAt(0, QColor(4, 9, 18, 0));
    bottom.setColorAt(1, QColor(4, 9, 18, 235));
    p.fillRect(QRect(0, 470, W, H - 470), bottom);

    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 28), 1));
    p.setBrush(Qt::NoBrush);
    // The half pixel puts the 1 px pen on pixel centres: the line fills columns 0 and 1099 instead
    // of spreading over two columns each.
    p.drawRoundedRect(QRectF(0.5, 0.5, W - 1, H - 1), RADIUS, RADIUS);
}

void UpdateWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Keeps the distance from the window's corner to the cursor. With the window at (400, 200)
        // and a press at (450, 230) it is (50, 30); a move to (500, 260) then puts the corner at
        // (450, 230).
        drag_pos_ = global_pos(*event) - frameGeometry().topLeft();
        event->accept();
    }
}

void UpdateWindow::mouseMoveEvent(QMouseEvent* event) {
    // The button state is tested as well, so a grab whose release never arrived here does not go
    // on dragging.
    if (drag_pos_ && (event->buttons() & Qt::LeftButton)) {
        move(global_pos(*event) - *drag_pos_);
        event->accept();
    }
}

void UpdateWindow::mouseReleaseEvent(QMouseEvent*) { drag_pos_.reset(); }

void UpdateWindow::_build_top_bar() {
    struct LinkButton {
        const char* icon;
        const char* tip;
        void (UpdateWindow::*slot)();
    };
    // One row per link: the icon's name, the catalogue key of its tool tip and the slot. The
    // object name comes from the icon, as in "home_button".
    const LinkButton links[] = {
        {"home", "tip_site", &UpdateWindow::open_site},
        {"register", "tip_register", &UpdateWindow::open_register},
        {"folder", "tip_folder", &UpdateWindow::open_game_folder},
    };
    // The three links land at x = 22, 66 and 110.
    int x = 22;
    for (const LinkButton& link : links) {
        auto* button = new IconButton(this, QLatin1String(link.icon), tq(link.tip));
        button->setObjectName(QLatin1String(link.icon) + QStringLiteral("_button"));
        button->move(x, 12);
        connect(button, &QToolButton::clicked, this, link.slot);
        x += 44;
    }

    min_button_ = new IconButton(this, QStringLiteral("minimize"), tq("tip_minimize"));
    min_button_->move(W - 104, 12);
    connect(min_button_, &QToolButton::clicked, this, &QWidget::showMinimized);

    close_button_ = new IconButton(this, QStringLiteral("close"), tq("tip_close"), 36, 20, true);
    close_button_->move(W - 58, 12);
    connect(close_button_, &QToolButton::clicked, this, &UpdateWindow::_close_app);

    version_label_ = new QLabel(this);
    // Ends at x = 1078, 22 px from the right edge, the same margin as the first link has on the
    // left.
    version_label_->setGeometry(W - 220, 54, 198, 18);
    version_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    version_label_->setStyleSheet(text_style(MUTED, "10pt"));
}

void UpdateWindow::_build_right_column() {
    // Midway between x = 568 and the right edge, which is 834; the logo and the chat button are
    // centred on it.
    const int cx = (568 + W) / 2;

    logo_ = new QLabel(this);
    const QPixmap picture(resource_path(qs(context_.settings.logo_path.value_or("images/logo.png"))));
    if (!picture.isNull()) {
        const QPixmap scaled = picture.scaledToWidth(400, Qt::SmoothTransformation);
        logo_->setPixmap(scaled);
        logo_->setGeometry(cx - scaled.width() / 2, 160, scaled.width(), scaled.height());
    }
    logo_->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* glow = new QGraphicsDropShadowEffect(logo_);
    glow->setBlurRadius(40);
    // With no offset the shadow spreads evenly to all sides and reads as a glow.
    glow->setOffset(0, 0);
    glow->setColor(QColor(79, 209, 255, 110));
    logo_->setGraphicsEffect(glow);

    discord_button_ = new QPushButton(QStringLiteral("   ") + tq("discord_join"), this);
    discord_button_->setGeometry(cx - 165, 312, 330, 56);
    discord_button_->setCursor(Qt::PointingHandCursor);
    discord_button_->setIcon(QIcon(svg_pixmap(QStringLiteral("discord"), QLatin1String(TEXT), 22)));
    discord_button_->setIconSize(QSize(22, 22));
    // The radius of 28 px is half the height of 56, which makes both ends semicircles.
    discord_button_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; font: 600 12pt '%2'; background: rgba(8,14,26,0.45); "
                       "border: 2px solid rgba(255,255,255,0.85); border-radius: 28px; padding-left: 10px; }"
                       "QPushButton:hover { background: rgba(88,101,242,0.55); border-color: #ffffff; }"
                       "QPushButton:pressed { background: rgba(88,101,242,0.85); }")
            .arg(QLatin1String(TEXT), QLatin1String(FONT)));
    connect(discord_button_, &QPushButton::clicked, this, &UpdateWindow::open_discord);
    // Absent, empty or blank counts as no invitation. The button is hidden rather than left out,
    // so its pointer stays valid.
    if (qs(context_.settings.discord_url.value_or("")).trimmed().isEmpty()) discord_button_->hide();
}

void UpdateWindow::_build_bottom_bar() {
    status_label_ = new QLabel(tq("checking"), this);
    status_label_->setGeometry(30, 536, 560, 20);
    status_label_->setStyleSheet(text_style(TEXT, "10pt"));

    pct_label_ = new QLabel(this);
    // The right edge is 790, where the bars end too.
    pct_label_->setGeometry(560, 536, 230, 20);
    pct_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pct_label_->setStyleSheet(text_style(MUTED, "10pt"));

    file_bar_ = _make_bar(30, 562, 760, 7, QLatin1String(ACCENT), QStringLiteral("rgba(255,255,255,0.10)"));
    total_bar_ = _make_bar(30, 578, 760, 5, QLatin1String(GOLD), QStringLiteral("rgba(255,255,255,0.07)"));

    file_caption_ = new QLabel(tq("file_label"), this);
    file_caption_->setGeometry(30, 590, 200, 16);
    file_caption_->setStyleSheet(text_style(MUTED, "8.5pt"));

    total_caption_ = new QLabel(tq("total_label"), this);
    total_caption_->setGeometry(590, 590, 200, 16);
    total_caption_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    total_caption_->setStyleSheet(text_style(GOLD, "8.5pt"));

    update_button_ = new QPushButton(tq("updating"), this);
    update_button_->setGeometry(820, 548, 196, 62);
    update_button_->setCursor(Qt::PointingHandCursor);
    update_button_->setStyleSheet(
        bar_half_style(QStringLiteral("color: #06131c; font: 700 13pt '%1'; ").arg(QLatin1String(FONT)), 12, 4,
                       QStringLiteral("QPushButton:disabled { color: #9aa6b4; background: #3a4452; }")));
    connect(update_button_, &QPushButton::clicked, this, &UpdateWindow::emit_update_signal);
    // Must follow the creation of update_button_, which it disables and labels.
    set_start_button_visual(false);

    config_button_ = new QPushButton(this);
    config_button_->setGeometry(1018, 548, 54, 62);
    config_button_->setCursor(Qt::PointingHandCursor);
    config_button_->setToolTip(tq("tip_settings"));
    config_button_->setIcon(QIcon(svg_pixmap(QStringLiteral("gear"), QStringLiteral("#06131c"), 24)));
    config_button_->setIconSize(QSize(24, 24));
    config_button_->setStyleSheet(
        bar_half_style(QString(), 4, 12,
                       QStringLiteral("QToolTip { color: %1; background: #141c2a; "
                                      "border: 1px solid rgba(255,255,255,0.12); padding: 4px 6px; }")
                           .arg(QLatin1String(TEXT))));
    connect(config_button_, &QPushButton::clicked, this, &UpdateWindow::_on_gear_clicked);

    // A child of the gear, so the window's own children stay the controls of the layout.
    gear_menu_ = new QMenu(config_button_);
    gear_menu_->setStyleSheet(
        QStringLiteral("QMenu { color: %1; background: #141c2a; border: 1px solid rgba(255,255,255,0.12); "
                       "padding: 4px; font: 10pt '%2'; }"
                       "QMenu::item { padding: 6px 14px; border-radius: 4px; }"
                       "QMenu::item:selected { background: rgba(79,209,255,0.25); }")
            .arg(QLatin1String(TEXT), QLatin1String(FONT)));
    retry_action_ = gear_menu_->addAction(tq("retry_update"));
    verify_action_ = gear_menu_->addAction(tq("verify_files"));
    settings_action_ = gear_menu_->addAction(tq("tip_settings"));
    connect(retry_action_, &QAction::triggered, this, &UpdateWindow::retry_update);
    connect(verify_action_, &QAction::triggered, this, &UpdateWindow::verify_files);
    connect(settings_action_, &QAction::triggered, this, &UpdateWindow::open_config);
}

void UpdateWindow::_on_gear_clicked() {
    // The entries are brought up to date at each opening. Visibility has to be set before
    // sizeHint() is taken, because a hidden entry makes the menu shorter and the position depends
    // on its height.
    retry_action_->setVisible(retry_available_);
    verify_action_->setEnabled(!update_running_);
    // Above the gear, right edges aligned: the window's bottom is close below it.
    const QSize size = gear_menu_->sizeHint();
    const QPoint corner = config_button_->mapToGlobal(QPoint(config_button_->width(), 0));
    gear_menu_->popup(QPoint(corner.x() - size.width(), corner.y() - size.height() - 4));
}

QProgressBar* UpdateWindow::_make_bar(int x, int y, int w, int h, const QString& chunk, const QString& track) {
    auto* bar = new QProgressBar(this);
    bar->setGeometry(x, y, w, h);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    // Half the height, rounded down: 3 px for the bar of 7, 2 px for the bar of 5.
    const int r = h / 2;
    // The first arg() fills %1 and %2 and leaves %3, which the second one fills in both rules.
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: %3px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: %3px; }")
                           .arg(track, chunk)
                           .arg(r));
    return bar;
}

void UpdateWindow::set_version(const QString& version) {
    // "1.4" is shown as "v1.4"; an empty version clears the label instead of leaving a lone "v".
    version_label_->setText(version.isEmpty() ? QString() : QStringLiteral("v") + version);
}

void UpdateWindow::set_start_button_visual(bool ready) {
    update_button_->setEnabled(ready);
    update_button_->setText(ready ? tq("start_game") : tq("updating"));
}

QString UpdateWindow::_pct(int v) {
    return LANG() == "tr" ? QStringLiteral("%") + QString::number(v) : QString::number(v) + QStringLiteral("%");
}

void UpdateWindow::_refresh_pct() {
    // Reads the values back from the bars, so a bar must be set before this runs. It gives, for
    // example, "File 42%   ·   Total 7%".
    pct_label_->setText(tq("file_label") + QStringLiteral(" ") + _pct(file_bar_->value()) +
                       QStringLiteral("   \u00b7   ") + tq("total_label") + QStringLiteral(" ") +
                       _pct(total_bar_->value()));
}

void UpdateWindow::emit_update_signal() {
    if (_begin_pass()) emit start_update_signal();
}

void UpdateWindow::verify_files() {
    if (_begin_pass()) emit verify_files_signal();
}

// The single gate for both kinds of pass. The flag is set before the caller emits its signal, so a
// second request made while that signal is handled is turned away.
bool UpdateWindow::_begin_pass() {
    if (update_running_) return false;
    update_running_ = true;
    retry_available_ = false;
    set_start_button_visual(false);
    // Drops the Start Game target left by an earlier pass; _enter_ready() connects it again.
    disconnect(update_button_, &QPushButton::clicked, nullptr, nullptr);
    status_label_->setText(tq("checking"));
    status_label_->setToolTip(QString());
    file_bar_->setValue(0);
    total_bar_->setValue(0);
    pct_label_->clear();
    return true;
}

QString UpdateWindow::_completion_text() const {
    // A text in the settings takes precedence over the catalogue's.
    return qs(context_.settings.update_complete.value_or(t("update_complete")));
}

void UpdateWindow::set_label_text(const QString& text) { status_label_->setText(text); }

// Shared by a completed and a failed pass, so the game can be started after either.
void UpdateWindow::_enter_ready() {
    update_running_ = false;
    set_start_button_visual(true);
    // Exactly one click target however often the end is reported.
    disconnect(update_button_, &QPushButton::clicked, nullptr, nullptr);
    connect(update_button_, &QPushButton::clicked, this, &UpdateWindow::run_the_seed);
}

void UpdateWindow::on_update_finished() {
    status_label_->setText(_completion_text());
    status_label_->setToolTip(QString());
    retry_available_ = false;
    file_bar_->setValue(100);
    total_bar_->setValue(100);
    pct_label_->clear();
    _enter_ready();
}

QString UpdateWindow::_short_reason(const QString& reason) {
    // "<url>: <cause> (<library details>)": the cause says why in a few words.
    QString text = reason.simplified();
    static const QRegularExpression URL_PREFIX(QStringLiteral("^[a-zA-Z][a-zA-Z0-9+.-]*://.*?: "));
    const QRegularExpressionMatch url = URL_PREFIX.match(text);
    if (url.hasMatch() && url.capturedLength() < text.size()) text = text.mid(url.capturedLength());
    // Library details in parentheses go; an HTTP answer in them (a proxy's) is the cause.
    static const QRegularExpression DETAILS(QStringLiteral(" \\((?!HTTP )[^()]*\\)$"));
    const QRegularExpressionMatch details = DETAILS.match(text);
    if (details.hasMatch() && details.capturedStart() > 0) text.truncate(details.capturedStart());
    return text;
}

void UpdateWindow::on_update_failed(const QString& reason) {
    // The line says why in a few words; the tool tip holds the whole failure text.
    const QString line = tq("update_failed", {{"reason", _short_reason(reason).toStdString()}});
    // Cut to the label's fixed width with "..." at the end, since the label does not wrap.
    status_label_->setText(status_label_->fontMetrics().elidedText(line, Qt::ElideRight, status_label_->width()));
    status_label_->setToolTip(tq("update_failed", {{"reason", reason.simplified().toStdString()}}));
    retry_available_ = true;
    _enter_ready();
}

void UpdateWindow::retry_update() {
    // Checks the state again, because it may have changed while the menu was open.
    if (!retry_available_ || update_running_) return;
    emit_update_signal();
}

void UpdateWindow::set_progress(int value, const QString& label) {
    // QProgressBar ignores a value outside its range, so 104 is brought to 100 rather than lost.
    file_bar_->setValue(std::clamp(value, 0, 100));
    status_label_->setText(label);
    _refresh_pct();
}

void UpdateWindow::set_overall(int value) {
    total_bar_->setValue(std::clamp(value, 0, 100));
    _refresh_pct();
}

QString UpdateWindow::_ask_game_decision(int n) {
    QMessageBox box(this);
    box.setWindowTitle(qs(context_.settings.patcher_title.value_or("Kelmora9 Patcher v1.0")));
    box.setIcon(QMessageBox::Warning);
    box.setText(tq("game_running_msg", {{"n", std::to_string(n)}}));
    QPushButton* kill = box.addButton(tq("kill_game_btn"), QMessageBox::AcceptRole);
    box.addButton(tq("wait_game_btn"), QMessageBox::RejectRole);
    box.exec();
    // Compares the button, not its text. Closing the box with Escape picks the reject button, so
    // it counts as "wait".
    return box.clickedButton() == kill ? QStringLiteral("kill") : QStringLiteral("wait");
}

void UpdateWindow::ask_close_game(int n) {
    const QString decision = _ask_game_decision(n);
    // Tested after the dialog, whose event loop lets other slots run meanwhile; without a worker
    // the answer is dropped.
    if (update_thread_) update_thread_->answer_game(decision);
}

// Unlike the other endings this one leaves the main button disabled and hides the gear's retry
// entry. Clearing update_running_ keeps Verify game files available.
void UpdateWindow::on_update_blocked(const QString& msg) {
    update_running_ = false;
    retry_available_ = false;
    status_label_->setText(msg);
    set_start_button_visual(false);
}

}  // namespace k9
