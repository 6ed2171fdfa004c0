// Announcements: the fetch against a loopback server, the card's placeholders, the page's
// look, and which links reach the browser.

#include "gui/news.h"

#include "gui/update_window.h"
#include "i18n/i18n.h"
#include "support/gui_helpers.h"
#include "support/http_server.h"
#include "support/qt_gtest_main.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

static void init_images() { Q_INIT_RESOURCE(images); }

using namespace k9;
using namespace k9::test;

namespace {

struct Page {
    int status;
    std::string body;
};

// Serves pages by path and records every request's path, query and User-Agent.
class NewsServer {
public:
    explicit NewsServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
        server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req.path);
                queries_.push_back(req.has_param("t") ? req.get_param_value("t") : "<none>");
                agents_.push_back(req.get_header_value("User-Agent"));
            }
            if (req.path.rfind("/slow/", 0) == 0) {
                while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                res.status = 200;
                res.set_content("<p>late</p>", "text/html");
                return;
            }
            auto it = pages_.find(req.path);
            if (it == pages_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, "text/html; charset=utf-8");
        });
        server_.start();
    }
    ~NewsServer() {
        release_.store(true);
        server_.stop();
    }
    std::string base() const { return server_.base(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }
    std::vector<std::string> agents() {
        std::lock_guard<std::mutex> lock(mutex_);
        return agents_;
    }

private:
    LoopbackServer server_;
    std::map<std::string, Page> pages_;
    std::mutex mutex_;
    std::vector<std::string> requests_, queries_, agents_;
    std::atomic<bool> release_{false};
};

QString run_fetch(NewsThread& thread) {
    QSignalSpy spy(&thread, &NewsThread::loaded);
    thread.start();
    EXPECT_TRUE(thread.wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);  // exactly one result per run
    return spy.isEmpty() ? QString("<no signal>") : spy.takeFirst().at(0).toString();
}

// Finds the text fragment holding `text` in the view's document.
QTextFragment fragment_with(QTextBrowser* view, const QString& text) {
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(text)) return it.fragment();
    return {};
}

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

class NewsFetch : public ::testing::Test {
protected:
    void TearDown() override { set_lang("en"); }
};

}  // namespace

TEST_F(NewsFetch, LanguageThenEnglish) {
    struct Case {
        const char* name;
        const char* lang;
        std::map<std::string, Page> pages;
        std::string base_suffix;
        std::vector<std::string> requests;
        QString loaded;
    };
    const std::vector<Case> cases = {
        {"english once", "en", {{"/news/news_en.html", {200, "<p>Hello</p>"}}}, "/news", {"/news/news_en.html"}, "<p>Hello</p>"},
        {"german 404 falls back", "de", {{"/news/news_en.html", {200, "<p>Hello</p>"}}}, "/news",
         {"/news/news_de.html", "/news/news_en.html"}, "<p>Hello</p>"},
        {"german page", "de", {{"/news/news_de.html", {200, "<p>Hallo</p>"}}}, "/news", {"/news/news_de.html"}, "<p>Hallo</p>"},
        {"empty body falls back", "tr", {{"/news/news_tr.html", {200, ""}}, {"/news/news_en.html", {200, "<p>Hi</p>"}}},
         "/news", {"/news/news_tr.html", "/news/news_en.html"}, "<p>Hi</p>"},
        {"trailing slashes removed", "en", {{"/news/news_en.html", {200, "<p>x</p>"}}}, "/news//", {"/news/news_en.html"}, "<p>x</p>"},
        {"server error then nothing", "fr", {{"/news/news_fr.html", {500, "oops"}}}, "/news",
         {"/news/news_fr.html", "/news/news_en.html"}, ""},
        {"utf-8 decoded", "en", {{"/news/news_en.html", {200, "<p>G\xc3\xbcncelleme \xff</p>"}}}, "/news",
         {"/news/news_en.html"}, QString::fromUtf8("<p>Güncelleme \xef\xbf\xbd</p>")},
    };
    for (const Case& c : cases) {
        set_lang(c.lang);
        NewsServer server(c.pages);
        NewsThread thread(server.base() + c.base_suffix);
        EXPECT_EQ(run_fetch(thread), c.loaded) << c.name;
        EXPECT_EQ(server.requests(), c.requests) << c.name;
        for (const std::string& q : server.queries()) EXPECT_TRUE(std::regex_match(q, std::regex("[0-9]{10,}"))) << q;
        for (const std::string& a : server.agents()) EXPECT_EQ(a, "Kelmora9Patcher");
    }
}

TEST_F(NewsFetch, NoBaseSendsNothing) {
    NewsServer server({});
    for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("///")}) {
        NewsThread thread(base);
        EXPECT_EQ(run_fetch(thread), "");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(NewsThread::_page_url("https://p.example/news//", "de", 1700000000),
              "https://p.example/news/news_de.html?t=1700000000");
}

TEST_F(NewsFetch, AbortEndsAFetchUnderWayWithoutWaitingOutTheTimeOut) {
    NewsServer server({});
    // A time-out far beyond the wait below: only the abort can end the fetch in time.
    NewsThread thread(server.base() + "/slow", 600.0);
    QSignalSpy spy(&thread, &NewsThread::loaded);
    thread.start();
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    thread.abort();
    EXPECT_TRUE(thread.wait(60000));
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "");
    EXPECT_EQ(server.requests().size(), 1u);  // no second language after an abort
}

class NewsCard : public ::testing::Test {
protected:
    void SetUp() override {
        set_lang("en");
        ctx.settings = quiet_settings();
    }
    void TearDown() override { set_lang("en"); }
    // Lets the window's own fetch deliver its result first.
    static void settle(UpdateWindow& w) {
        ASSERT_TRUE(w._news_thread->wait(60000));
        QCoreApplication::processEvents();
    }
    Context ctx;
};

TEST_F(NewsCard, PlaceholdersInMutedColour) {
    auto w = std::make_unique<UpdateWindow>(ctx);
    EXPECT_EQ(w->news->toPlainText(), "Loading announcements...");
    EXPECT_EQ(fragment_with(w->news, "Loading").charFormat().foreground().color(), QColor(MUTED));
    settle(*w);
    EXPECT_EQ(w->news->toPlainText(), "Announcements are currently unavailable.");
    w->_on_news_loaded("<p>Page</p>");
    EXPECT_EQ(w->news->toPlainText(), "Page");
    w->_on_news_loaded("  \n\t \n ");
    EXPECT_EQ(w->news->toPlainText(), "Announcements are currently unavailable.");
    EXPECT_EQ(fragment_with(w->news, "unavailable").charFormat().foreground().color(), QColor(MUTED));

    set_lang("tr");
    auto tr = std::make_unique<UpdateWindow>(ctx);
    EXPECT_EQ(tr->news->toPlainText(), QString::fromStdString(t("news_loading")));
}

TEST_F(NewsCard, PageFetchedByTheWindowAndStyled) {
    NewsServer server({{"/news/news_en.html",
                        {200, "<h2>Patch</h2><p>Body <a href='https://www.example.net/a'>link</a></p>"
                              "<p class='ok'>Servers online</p>"}}});
    ctx.settings.news_url_base = server.base() + "/news/";
    auto w = std::make_unique<UpdateWindow>(ctx);
    ASSERT_TRUE(wait_until([&] { return w->news->toPlainText().contains("Servers online"); }));
    EXPECT_EQ(server.requests().size(), 1u);

    const QTextCharFormat ok = fragment_with(w->news, "Servers online").charFormat();
    EXPECT_EQ(ok.foreground().color(), QColor("#3ddc97"));
    // Qt 5 reads CSS weights on its own 0..99 scale (600 / 8); heavier than body text either way.
    EXPECT_GT(ok.fontWeight(), fragment_with(w->news, "Body").charFormat().fontWeight());
    EXPECT_GE(ok.fontWeight(), QFont::DemiBold);
    EXPECT_EQ(fragment_with(w->news, "link").charFormat().foreground().color(), QColor(ACCENT));
    // Body text takes the view's text colour unless the page's style says otherwise.
    const QTextCharFormat body = fragment_with(w->news, "Body").charFormat();
    if (body.hasProperty(QTextFormat::ForegroundBrush)) {
        EXPECT_EQ(body.foreground().color(), QColor(TEXT));
    }
    w->news->ensurePolished();
    EXPECT_EQ(w->news->palette().color(QPalette::Text), QColor(TEXT));
    EXPECT_EQ(fragment_with(w->news, "Patch").charFormat().foreground().color(), QColor(TEXT));
    EXPECT_EQ(w->news->frameShape(), QFrame::NoFrame);
    EXPECT_FALSE(w->news->viewport()->autoFillBackground());
}

TEST_F(NewsCard, OnlyWebLinksReachTheBrowserAndTheViewKeepsItsPage) {
    UrlRecorder recorder;
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");

    auto w = std::make_unique<UpdateWindow>(ctx);
    w->show();
    settle(*w);
    const QString page =
        "<p><a href='https://www.example.net/news'>web</a></p>"
        "<p><a href='file:///etc/passwd'>local</a></p>"
        "<p><a href='javascript:alert(1)'>script</a></p>"
        "<p><a href='ftp://files.example.net/x'>ftp</a></p>"
        "<p><a href='other.html'>relative</a></p>"
        "<p><a href='http://www.example.net/plain'>plain</a></p>";
    w->_on_news_loaded(page);
    const QString shown = w->news->toPlainText();

    for (const char* text : {"local", "script", "ftp", "relative", "web", "plain"}) {
        const QTextFragment f = fragment_with(w->news, text);
        ASSERT_TRUE(f.isValid()) << text;
        QTextCursor cursor(w->news->document());
        cursor.setPosition(f.position() + 1);
        const QPoint at = w->news->cursorRect(cursor).center();
        QTest::mouseClick(w->news->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(recorder.opened.size(), 2u);
    EXPECT_EQ(recorder.opened[0], QUrl("https://www.example.net/news"));
    EXPECT_EQ(recorder.opened[1], QUrl("http://www.example.net/plain"));
    EXPECT_EQ(w->news->toPlainText(), shown);
    EXPECT_TRUE(w->news->source().isEmpty());

    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(NewsCard, PagesCannotReadLocalFiles) {
    TempDir dir;
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString file = QString::fromStdString((dir.path() / "red.png").string());
    ASSERT_TRUE(red.save(file, "PNG"));
    init_images();
    auto w = std::make_unique<UpdateWindow>(ctx);
    settle(*w);
    const QUrl local = QUrl::fromLocalFile(file);
    w->_on_news_loaded("<p>x<img src='" + local.toString() + "'><img src='file:///dev/zero'><img src='red.png'></p>");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());  // where a relative name would be looked for
    for (const QUrl& url : {local, QUrl("red.png"), QUrl("file:///dev/zero")})
        EXPECT_TRUE(w->news->document()->resource(QTextDocument::ImageResource, url).toByteArray().isEmpty())
            << url.toString().toStdString();
    fs::current_path(old_cwd);
    // The program's own pictures still load.
    EXPECT_TRUE(w->news->loadResource(QTextDocument::ImageResource, QUrl("qrc:/images/logo.png")).isValid());
}

TEST_F(NewsCard, ClosingWhileAFetchHangsAbandonsIt) {
    NewsServer server({});
    ctx.settings.news_url_base = server.base() + "/slow";
    auto w = std::make_unique<UpdateWindow>(ctx);
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    w->_stop_news();
    ASSERT_NE(w->_news_thread, nullptr);  // ended in time, so not left behind
    EXPECT_TRUE(w->_news_thread->isFinished());
    QCoreApplication::processEvents();
    EXPECT_EQ(w->news->toPlainText(), "Announcements are currently unavailable.");
}

#include "news_test.moc"
