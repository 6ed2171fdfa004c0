#include "gui/news.h"

#include "gui/theme.h"
#include "gui/update_window.h"
#include "i18n/i18n.h"
#include "update/net/http_client.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QScrollBar>
#include <QTextBrowser>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <vector>

namespace k9 {

std::string _strip_trailing_slashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Strips the base itself, so it also works for callers that have not done so. The time makes the
// address differ from one second to the next, which keeps a cache from answering with an old page:
// language "de" at time 1000 gives "/news_de.html?t=1000".
std::string NewsThread::_page_url(const std::string& base, const std::string& lang, long long unix_time) {
    return _strip_trailing_slashes(base) + "/news_" + lang + ".html?t=" + std::to_string(unix_time);
}

// Shortens a page to at most max_bytes without leaving half a character or half a tag at the end,
// so the result may be a little shorter than the limit. A page within the limit is returned
// untouched.
std::string _cut_page(std::string page, std::size_t max_bytes) {
    if (page.size() <= max_bytes) return page;
    page.resize(max_bytes);
    // A character cut in half is dropped: find the lead byte of the last one (continuation
    // bytes are 10xxxxxx) and compare its length with what is left.
    std::size_t lead = page.size();
    while (lead > 0 && page.size() - lead < 3 && (static_cast<unsigned char>(page[lead - 1]) & 0xC0) == 0x80) --lead;
    // Example: a three-byte character cut after E2 82. The loop steps over 82 and stops at E2,
    // whose length is 3; only 2 bytes are left, so both go. A complete last character passes the
    // test and stays.
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(page[lead - 1]);
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (page.size() - (lead - 1) < length) page.resize(lead - 1);
    }
    // A tag cut in half would swallow what follows it.
    const std::size_t open = page.rfind('<');
    // A last "<" with no ">" after it marks an open tag: in "<p>Hi</p><a hr" the last "<" is at 9
    // and the last ">" at 8, so the text is cut to 9 bytes.
    const std::size_t close = page.rfind('>');
    if (open != std::string::npos && (close == std::string::npos || close < open)) page.resize(open);
    return page;
}

NewsThread::NewsThread(std::optional<std::string> news_url_base, double timeout_s, QObject* parent)
    : QThread(parent), news_url_base_(std::move(news_url_base)), timeout_s_(timeout_s) {}

NewsThread::~NewsThread() = default;

// Only sets the atomic flag and returns, so another thread may call it while run is busy. run
// reads the flag between attempts, and the HTTP client gets a pointer to it.
void NewsThread::abort() { abort_.store(true); }

void NewsThread::run() {
    const ThreadTlsState tls_state;
    const std::string base = _strip_trailing_slashes(news_url_base_.value_or(""));
    // A base of nothing but slashes is empty after stripping and counts as not configured.
    if (base.empty()) {
        emit loaded(QString());
        return;
    }
    std::vector<std::string> langs{LANG()};
    // English is the second choice, and is not asked for twice when it is already the current
    // language.
    if (LANG() != "en") langs.emplace_back("en");

    HttpOptions options;
    options.browser_identity = false;
    options.user_agent = "Kelmora9Patcher";
    options.abort = &abort_;
    try {
        HttpClient client(options);
        for (const std::string& lang : langs) {
            if (abort_.load()) break;
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            try {
                long status = 0;
                std::string body;
                bool cut = false;
                // Counted as it arrives; past the cap the transfer stops and the rest is never read.
                const bool whole = client.get_stream(
                    _page_url(base, lang, now), timeout_s_, [&](const ResponseInfo& info) { status = info.status; },
                    [&](const char* data, std::size_t size) {
                        // One byte more than the cap is kept, so an oversized page can be told
                        // from one that fits exactly. With 10 bytes left below the cap, a block of
                        // 50 adds 11 and sets cut. While cut is false the body is within the cap,
                        // so the subtraction cannot wrap around.
                        const std::size_t room = NEWS_MAX_BYTES + 1 - body.size();
                        body.append(data, std::min(size, room));
                        cut = body.size() > NEWS_MAX_BYTES;
                        return !cut;
                    });
                if (abort_.load()) break;
                // A transfer stopped at the cap is a success and shows the shortened page. Other
                // incomplete transfers, and any status but 200, leave the body empty, which leads
                // on to the next language.
                if ((whole || cut) && status == 200) body = _cut_page(std::move(body));
                else body.clear();
                if (!body.empty()) {
                    emit loaded(QString::fromUtf8(body.data(), static_cast<int>(body.size())));
                    return;
                }
            } catch (const std::exception&) {
                // Any failed attempt moves on to the next language; the card says "unavailable".
            }
        }
    } catch (const std::exception&) {
        // A client that cannot be set up counts as no page.
    }
    // Reached when no language gave a page and also after an abort.
    emit loaded(QString());
}

QVariant NewsView::loadResource(int type, const QUrl& name) {
    const QString scheme = name.scheme().toLower();
    if (scheme == QLatin1String("qrc")) return QTextBrowser::loadResource(type, name);
    if (scheme == QLatin1String("data")) return {};  // inline: the document decodes it
    // Empty but not null: a null answer would make the document read the file itself.
    return QByteArray("");
}

namespace {

QString placeholder(const char* key) {
    return QStringLiteral("<p style='color:%1'>%2</p>").arg(QLatin1String(MUTED), QString::fromStdString(t(key)));
}

}  // namespace

// Builds the card with fixed positions relative to its own corner; the margins add up to its 540 x
// 436 size, as in 14 + 512 + 14 across and 56 + 366 + 14 down for the news view. Change one size
// and the others must follow.
void UpdateWindow::_build_news_card() {
    card_ = new QWidget(this);
    card_->setGeometry(28, 74, 540, 436);
    card_->setStyleSheet(QStringLiteral("background: %1; border: 1px solid rgba(255,255,255,0.08); border-radius: 14px;")
                             .arg(QLatin1String(PANEL)));

    auto* bell = new QLabel(card_);
    bell->setObjectName(QStringLiteral("bell"));
    bell->setGeometry(18, 15, 18, 18);
    bell->setPixmap(svg_pixmap(QStringLiteral("bell"), QLatin1String(MUTED), 18));
    // The card's style sheet has no selector, so its background and border also reach the child
    // widgets; each child switches them off for itself.
    bell->setStyleSheet(QStringLiteral("background: transparent; border: none;"));

    auto* title = new QLabel(QString::fromStdString(t("news_title")), card_);
    title->setObjectName(QStringLiteral("news_title"));
    title->setGeometry(0, 10, 540, 28);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1; font: 600 12pt '%2'; background: transparent; border: none;")
                             .arg(QLatin1String(TEXT), QLatin1String(FONT)));

    auto* separator = new QWidget(card_);
    separator->setObjectName(QStringLiteral("separator"));
    separator->setGeometry(18, 46, 504, 1);
    separator->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.10); border: none;"));

    news_ = new NewsView(card_);
    news_->setGeometry(14, 56, 512, 366);
    // The page comes from the network: the view never navigates, and only web links
    // reach the browser (see _open_news_link).
    news_->setOpenLinks(false);
    news_->setOpenExternalLinks(false);
    connect(news_, &QTextBrowser::anchorClicked, this, &UpdateWindow::_open_news_link);
    news_->setFrameShape(QFrame::NoFrame);
    news_->viewport()->setAutoFillBackground(false);
    // The default style sheet affects only HTML set afterwards, so it must come before the first
    // setHtml below.
    news_->document()->setDefaultStyleSheet(
        QStringLiteral("body { color: %1; font-family: '%2'; font-size: 10.5pt; }"
                       "a { color: %3; }"
                       "h1, h2, h3 { color: %1; }"
                       ".ok { color: #3ddc97; font-weight: 600; }")
            .arg(QLatin1String(TEXT), QLatin1String(FONT), QLatin1String(ACCENT)));
    news_->setStyleSheet(QStringLiteral(
        "QTextBrowser { background: transparent; border: none; color: %1; font: 10pt '%2'; padding: 6px 10px; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.22); border-radius: 3px; min-height: 30px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,0.35); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
                             .arg(QLatin1String(TEXT), QLatin1String(FONT)));
    news_->setHtml(placeholder("news_loading"));
}

void UpdateWindow::_on_news_loaded(const QString& html) {
    // Blank text is treated like the thread's empty "no page" answer, so the card never stays
    // without any text.
    if (html.trimmed().isEmpty())
        news_->setHtml(placeholder("news_unavailable"));
    else
        news_->setHtml(html);
}

bool UpdateWindow::_is_web_link(const QUrl& url) {
    // A link needs the scheme http or https and a host, so "file:" links and addresses without a
    // host are ignored.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

void UpdateWindow::_open_news_link(const QUrl& url) {
    if (_is_web_link(url)) QDesktopServices::openUrl(url);
}

void UpdateWindow::_stop_news() {
    // A second call does no harm: the pointer is null after a release, and waiting for a finished
    // thread returns at once.
    if (!news_thread_) return;
    news_thread_->abort();
    // An aborted transfer ends within a fraction of a second; should it not, the thread is
    // left to finish on its own rather than destroyed while running.
    if (!news_thread_->wait(3000)) {
        // The connections go first, because the thread may still emit loaded after this window is
        // gone. Qt ends the program when a running QThread is destroyed, so ownership is given up
        // instead.
        disconnect(news_thread_.get(), nullptr, this, nullptr);
        (void)news_thread_.release();
    }
}

}  // namespace k9
