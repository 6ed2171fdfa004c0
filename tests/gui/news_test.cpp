// Announcements: the fetch against a loopback server, the card's placeholders, the page's
// look, and which links reach the browser.

#include "gui/news.h"

#include "i18n/i18n.h"
#include "support/gui_helpers.h"
#include "support/http_server.h"
#include "support/qt_gtest_main.h"
#include "support/update_window_test_peer.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>

// Drives the announcement fetch and the card that shows its result. A loopback server answers on
// its own threads, a NewsThread asks it for a page and reports one text through its `loaded`
// signal, and the window turns that text into the browser's document. Tests of the fetch own the
// thread and mostly go through run_fetch; tests of the card build an UpdateWindow and reach inside
// it through peer(). Those that inject a page by hand call settle() first, or the window's own
// result could arrive later and replace it. The active language is shared by the whole process, so
// both fixtures set it back to "en".
static void init_images() { Q_INIT_RESOURCE(images); }

using namespace k9;
using namespace k9::test;

namespace {

// One canned reply. It stays a plain aggregate so the case tables can write {200, "<p>Hello</p>"}
// in place.
struct Page {
    int status;
    std::string body;
};

// Serves pages by path and records every request's path, query and User-Agent.
class NewsServer {
public:
    // A single catch-all handler is registered before the server starts. It records each request
    // before choosing the reply, so pages that are missing or held back are counted too.
    explicit NewsServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
        server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers the recording only. Held through the /slow/ loop below, it would
                // block requests() in the test for as long as the request hangs.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req.path);
                queries_.push_back(req.has_param("t") ? req.get_param_value("t") : "<none>");
                agents_.push_back(req.get_header_value("User-Agent"));
            }
            // A prefix test: rfind with position 0 can match only at the start. Such a path never
            // reaches the page table; its reply is held until the destructor sets release_.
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
        // A handler parked in the /slow/ loop leaves it only once this flag is set, so it is set
        // before the stop; in the other order the stop could wait for a handler that never
        // returns. Stopping in the body also comes before the members go: server_ is declared
        // first and so destroyed last, after the lists and the mutex its handlers use.
        release_.store(true);
        server_.stop();
    }
    std::string base() const { return server_.base(); }
    // Returns a copy made under the lock, because handler threads may append while the test is
    // still reading.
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

// Runs one fetch to its end and returns the text it delivered. An empty string is a valid result
// meaning "no page", so a missing signal is reported with a text of its own.
QString run_fetch(NewsThread& thread) {
    // Attached before the start; a quick fetch could otherwise emit before anyone listens.
    QSignalSpy spy(&thread, &NewsThread::loaded);
    thread.start();
    EXPECT_TRUE(thread.wait(60000));
    // wait() runs no event loop, so anything queued for this thread is delivered here, before the
    // count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);  // exactly one result per run
    return spy.isEmpty() ? QString("<no signal>") : spy.takeFirst().at(0).toString();
}

// Finds the text fragment holding `text` in the view's document.
QTextFragment fragment_with(QTextBrowser* view, const QString& text) {
    // A fragment is a run of text in one format, so a phrase that crosses a format change is not
    // found. The first match in document order wins, and no match gives an invalid fragment.
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(text)) return it.fragment();
    return {};
}

// Stands in for the browser. QDesktopServices calls the slot by its name, which needs Q_OBJECT,
// and a class declared in a .cpp file needs the .moc include at the end.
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

// Each case checks the delivered text and also the exact list of requests, so asking twice or in
// the wrong order fails even when the text is right.
TEST_F(NewsFetch, LanguageThenEnglish) {
    struct Case {
        const char* name;
        const char* lang;
        std::map<std::string, Page> pages;
        // Appended to the server's address to form the base. The "/news//" case must request the
        // same path as "/news".
        std::string base_suffix;
        std::vector<std::string> requests;
        // An empty string means that no language gave a usable page.
        QString loaded;
    };
    // In "server error then nothing" the French page answers 500, so its body "oops" is dropped;
    // English is asked next, gets 404, and the result is empty. In the last case the lone \xff is
    // not valid UTF-8 and becomes U+FFFD. A hex escape runs on through hex digits, so take care
    // which letter follows one; the "n" after \xbc ends it.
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
        // Set before the thread exists, so the fetch sees this language whenever it reads it.
        set_lang(c.lang);
        NewsServer server(c.pages);
        NewsThread thread(server.base() + c.base_suffix);
        EXPECT_EQ(run_fetch(thread), c.loaded) << c.name;
        EXPECT_EQ(server.requests(), c.requests) << c.name;
        // The parameter must be ten or more digits, as a present-day Unix time in seconds is. The
        // loop covers the fallback request as well.
        for (const std::string& q : server.queries()) EXPECT_TRUE(std::regex_match(q, std::regex("[0-9]{10,}"))) << q;
        for (const std::string& a : server.agents()) EXPECT_EQ(a, "Kelmora9Patcher");
    }
}

// An absent base, an empty one and one made of slashes alone each give a single empty result.
TEST_F(NewsFetch, NoBaseSendsNothing) {
    NewsServer server({});
    for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("///")}) {
        NewsThread thread(base);
        EXPECT_EQ(run_fetch(thread), "");
    }
    EXPECT_TRUE(server.requests().empty());
    // Both trailing slashes go, then "/news_de.html" and the given time are added. The time is an
    // argument, so the expected address is fixed.
    EXPECT_EQ(NewsThread::_page_url("https://p.example/news//", "de", 1700000000),
              "https://p.example/news/news_de.html?t=1700000000");
}

TEST_F(NewsFetch, AbortEndsAFetchUnderWayWithoutWaitingOutTheTimeOut) {
    // No pages are needed: the path becomes "/slow/news_en.html", which the server holds back
    // before it looks at its table.
    NewsServer server({});
    // A time-out far beyond the wait below: only the abort can end the fetch in time.
    NewsThread thread(server.base() + "/slow", 600.0);
    QSignalSpy spy(&thread, &NewsThread::loaded);
    thread.start();
    // The abort must hit a request already at the server. Sent earlier, it could end the thread
    // before anything went out, and the count of one request below would fail.
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    thread.abort();
    EXPECT_TRUE(thread.wait(60000));
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "");
    EXPECT_EQ(server.requests().size(), 1u);  // no second language after an abort
}

// Builds windows from ctx. A test changes ctx.settings before it creates the window, which is a
// local of the test body and so goes before the fixture's ctx.
class NewsCard : public ::testing::Test {
protected:
    void SetUp() override {
        set_lang("en");
        ctx.settings = quiet_settings();
    }
    void TearDown() override { set_lang("en"); }
    // Lets the window's own fetch deliver its result first.
    static void settle(UpdateWindow& w) {
        // The wait ends the fetch, then processEvents delivers its queued result to the window. A
        // failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_TRUE(peer(w).news_thread()->wait(60000));
        QCoreApplication::processEvents();
    }
    Context ctx;
};

TEST_F(NewsCard, PlaceholdersInMutedColour) {
    auto w = std::make_unique<UpdateWindow>(ctx);
    // Nothing has run the event loop since the window was built, so the loading text cannot have
    // been replaced yet, however quickly the fetch ends.
    EXPECT_EQ(peer(w).news()->toPlainText(), "Loading announcements...");
    EXPECT_EQ(fragment_with(peer(w).news(), "Loading").charFormat().foreground().color(), QColor(MUTED));
    settle(*w);
    EXPECT_EQ(peer(w).news()->toPlainText(), "Announcements are currently unavailable.");
    peer(w)._on_news_loaded("<p>Page</p>");
    EXPECT_EQ(peer(w).news()->toPlainText(), "Page");
    // A page of nothing but white space counts as no page and brings the placeholder back, even
    // over a page already shown.
    peer(w)._on_news_loaded("  \n\t \n ");
    EXPECT_EQ(peer(w).news()->toPlainText(), "Announcements are currently unavailable.");
    EXPECT_EQ(fragment_with(peer(w).news(), "unavailable").charFormat().foreground().color(), QColor(MUTED));

    set_lang("tr");
    auto tr = std::make_unique<UpdateWindow>(ctx);
    EXPECT_EQ(peer(tr).news()->toPlainText(), QString::fromStdString(t("news_loading")));
}

TEST_F(NewsCard, PageFetchedByTheWindowAndStyled) {
    NewsServer server({{"/news/news_en.html",
                        {200, "<h2>Patch</h2><p>Body <a href='https://www.example.net/a'>link</a></p>"
                              "<p class='ok'>Servers online</p>"}}});
    // The trailing slash is deliberate: the server knows only "/news/news_en.html", so a doubled
    // slash would end in the placeholder.
    ctx.settings.news_url_base = server.base() + "/news/";
    auto w = std::make_unique<UpdateWindow>(ctx);
    ASSERT_TRUE(wait_until([&] { return peer(w).news()->toPlainText().contains("Servers online"); }));
    EXPECT_EQ(server.requests().size(), 1u);

    const QTextCharFormat ok = fragment_with(peer(w).news(), "Servers online").charFormat();
    EXPECT_EQ(ok.foreground().color(), QColor("#3ddc97"));
    // Qt 5 reads CSS weights on its own 0..99 scale (600 / 8); heavier than body text either way.
    EXPECT_GT(ok.fontWeight(), fragment_with(peer(w).news(), "Body").charFormat().fontWeight());
    EXPECT_GE(ok.fontWeight(), QFont::DemiBold);
    EXPECT_EQ(fragment_with(peer(w).news(), "link").charFormat().foreground().color(), QColor(ACCENT));
    // Body text takes the view's text colour unless the page's style says otherwise.
    const QTextCharFormat body = fragment_with(peer(w).news(), "Body").charFormat();
    // Without the property, foreground() returns a default brush whose colour is black, so an
    // unconditional comparison would fail for text that simply inherits its colour.
    if (body.hasProperty(QTextFormat::ForegroundBrush)) {
        EXPECT_EQ(body.foreground().color(), QColor(TEXT));
    }
    // Applies the style sheet to the palette without showing the window.
    peer(w).news()->ensurePolished();
    EXPECT_EQ(peer(w).news()->palette().color(QPalette::Text), QColor(TEXT));
    EXPECT_EQ(fragment_with(peer(w).news(), "Patch").charFormat().foreground().color(), QColor(TEXT));
    // No frame and no filled viewport, so the card behind the view shows through.
    EXPECT_EQ(peer(w).news()->frameShape(), QFrame::NoFrame);
    EXPECT_FALSE(peer(w).news()->viewport()->autoFillBackground());
}

TEST_F(NewsCard, OnlyWebLinksReachTheBrowserAndTheViewKeepsItsPage) {
    UrlRecorder recorder;
    // Handlers are set for the refused schemes too, so a link that slips through is recorded here
    // and starts no real program.
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");

    auto w = std::make_unique<UpdateWindow>(ctx);
    // The clicks need a view that is laid out and visible; cursorRect gives positions in that
    // layout.
    w->show();
    settle(*w);
    const QString page =
        "<p><a href='https://www.example.net/news'>web</a></p>"
        "<p><a href='file:///etc/passwd'>local</a></p>"
        "<p><a href='javascript:alert(1)'>script</a></p>"
        "<p><a href='ftp://files.example.net/x'>ftp</a></p>"
        "<p><a href='other.html'>relative</a></p>"
        "<p><a href='http://www.example.net/plain'>plain</a></p>";
    peer(w)._on_news_loaded(page);
    const QString shown = peer(w).news()->toPlainText();

    // The links that must be refused are clicked first and the two allowed ones last, so "web"
    // must be entry 0 and "plain" entry 1.
    for (const char* text : {"local", "script", "ftp", "relative", "web", "plain"}) {
        const QTextFragment f = fragment_with(peer(w).news(), text);
        ASSERT_TRUE(f.isValid()) << text;
        QTextCursor cursor(peer(w).news()->document());
        // One character into the link, so that the click lands inside its text and not on its left
        // edge.
        cursor.setPosition(f.position() + 1);
        const QPoint at = peer(w).news()->cursorRect(cursor).center();
        QTest::mouseClick(peer(w).news()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(recorder.opened.size(), 2u);
    EXPECT_EQ(recorder.opened[0], QUrl("https://www.example.net/news"));
    EXPECT_EQ(recorder.opened[1], QUrl("http://www.example.net/plain"));
    // A refused or opened link must not make the view navigate: the text stays the same and no
    // source is set.
    EXPECT_EQ(peer(w).news()->toPlainText(), shown);
    EXPECT_TRUE(peer(w).news()->source().isEmpty());

    // The handlers point at a local object, so they are removed before it goes.
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(NewsCard, PagesCannotReadLocalFiles) {
    TempDir dir;
    // A real, readable picture, so an empty resource below means that loading was refused and not
    // that the file was missing or broken.
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString file = QString::fromStdString((dir.path() / "red.png").string());
    ASSERT_TRUE(red.save(file, "PNG"));
    init_images();
    auto w = std::make_unique<UpdateWindow>(ctx);
    settle(*w);
    const QUrl local = QUrl::fromLocalFile(file);
    // Three ways to reach a file: an absolute file URL, a device, and a bare name that depends on
    // the working directory.
    peer(w)._on_news_loaded("<p>x<img src='" + local.toString() + "'><img src='file:///dev/zero'><img src='red.png'></p>");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());  // where a relative name would be looked for
    for (const QUrl& url : {local, QUrl("red.png"), QUrl("file:///dev/zero")})
        EXPECT_TRUE(peer(w).news()->document()->resource(QTextDocument::ImageResource, url).toByteArray().isEmpty())
            << url.toString().toStdString();
    // The working directory belongs to the process, so it is put back before the other tests run.
    fs::current_path(old_cwd);
    // The program's own pictures still load.
    EXPECT_TRUE(peer(w).news()->loadResource(QTextDocument::ImageResource, QUrl("qrc:/images/logo.png")).isValid());
}

TEST_F(NewsCard, ClosingWhileAFetchHangsAbandonsIt) {
    NewsServer server({});
    ctx.settings.news_url_base = server.base() + "/slow";
    auto w = std::make_unique<UpdateWindow>(ctx);
    // The request is known to be hanging at this point, so the stop has a fetch under way to end.
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }));
    peer(w)._stop_news();
    ASSERT_NE(peer(w).news_thread(), nullptr);  // ended in time, so not left behind
    EXPECT_TRUE(peer(w).news_thread()->isFinished());
    // Delivers the empty result of the abandoned fetch, which replaces the loading text.
    QCoreApplication::processEvents();
    EXPECT_EQ(peer(w).news()->toPlainText(), "Announcements are currently unavailable.");
}

namespace {

// Reads the resident memory from Linux's status file, in a line such as "VmRSS:   12345 kB".
// substr(6) drops the label, and stol skips the blanks and stops at the unit. Without that line
// the result is -1 for every sample, so the growth computed from them is 0.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// Where a page longer than the cap is cut: within the cap, at a whole character, outside a
// tag; a page within the cap is left alone.
TEST(NewsPage, CutAtAWholeCharacterOutsideATag) {
    struct Case {
        std::string page;
        std::size_t max;
        std::string expected;
    };
    // Kept as separate strings because "cd" and "b" are hex digits: written in one literal,
    // "\xA9cd" would be read as a single escape.
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
    // With a cap of 8, "<p>abcdef</p>" keeps its first eight bytes, "<p>abcde". With 11, the
    // second paragraph is cut after "<p", so the cut moves back to byte 9, before that tag. With
    // 3, "ab" and the first byte of the accented letter would fit, and that half is dropped.
    const std::vector<Case> cases = {
        {"<p>short</p>", 100, "<p>short</p>"},
        {"<p>exactly</p>", 14, "<p>exactly</p>"},
        {"<p>abcdef</p>", 8, "<p>abcde"},
        {"<p>ab</p><p>cd</p>", 11, "<p>ab</p>"},       // "<p" cut: dropped
        {"<p>ab</p><a href='x'>cd</a>", 16, "<p>ab</p>"},  // inside an open tag
        {"ab" + e_acute + "cd", 3, "ab"},               // half of a two-byte character
        {"ab" + e_acute + "cd", 4, "ab" + e_acute},
        {"a" + euro + "b", 3, "a"},
        {"a" + euro + "b", 4, "a" + euro},
        {"a" + emoji + "b", 4, "a"},
        {"a" + emoji + "b", 5, "a" + emoji},
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // not UTF-8 at all: left to the decoder
    };
    for (const Case& c : cases) EXPECT_EQ(_cut_page(c.page, c.max), c.expected) << c.page << " / " << c.max;
    // The cap must lie between 1 MiB and 8 MiB; the size checks in the next test build on it.
    EXPECT_GE(NEWS_MAX_BYTES, std::size_t{1} << 20);
    EXPECT_LE(NEWS_MAX_BYTES, std::size_t{8} << 20);
}

// A 200 MB page, generated as it is sent: the fetch stops at the cap, memory stays
// bounded, the window keeps handling events and shows the beginning of the page.
TEST_F(NewsCard, HugePageIsCutAndTheWindowStaysResponsive) {
    constexpr std::size_t PAGE = 200u * 1024 * 1024;
    // Written by a server thread and read by the test, hence atomic. It is declared before the
    // server, so it outlives it.
    std::atomic<std::size_t> sent{0};
    LoopbackServer server;
    server.server().Get("/news/news_en.html", [&](const httplib::Request&, httplib::Response& res) {
        // A type the test server does not compress: its gzip stream holds back what it has.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            std::string block;
            for (int i = 0; i < 1000; ++i)
                block += "<p>Line " + std::to_string(sent.load() + block.size()) + " of the news, caf\xC3\xA9</p>\n";
            if (sent.load() >= PAGE) {
                sink.done();
                return true;
            }
            // A failed write means the client has gone; returning false ends the transfer. Only
            // blocks that were accepted count as sent.
            if (!sink.write(block.data(), block.size())) return false;
            sent += block.size();
            return true;
        });
    });
    server.start();
    ctx.settings.news_url_base = server.base() + "/news";

    const long rss_before = rss_kib();
    long rss_peak = rss_before;
    // Taken before the window is built, so the time its constructor takes counts towards the first
    // gap.
    auto last_tick = std::chrono::steady_clock::now();
    double longest_gap_s = 0;
    QTimer ticker;
    // The timer fires only when the event loop runs, so the time between two ticks shows how long
    // the window was blocked. Memory is sampled on the same ticks.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        longest_gap_s = std::max(longest_gap_s, std::chrono::duration<double>(now - last_tick).count());
        last_tick = now;
        rss_peak = std::max(rss_peak, rss_kib());
    });
    ticker.start(10);
    auto w = std::make_unique<UpdateWindow>(ctx);
    w->show();
    ASSERT_TRUE(wait_until([&] { return peer(w).news()->toPlainText().startsWith("Line 0 of the news"); },
                           std::chrono::seconds(120)));
    settle(*w);
    QCoreApplication::processEvents();
    ticker.stop();

    const QString shown = peer(w).news()->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("caf\xC3\xA9")));
    // The shown text has lost its tags, so it must be smaller than the cap.
    EXPECT_LT(static_cast<std::size_t>(shown.toUtf8().size()), NEWS_MAX_BYTES);
    EXPECT_GT(static_cast<std::size_t>(shown.toUtf8().size()), NEWS_MAX_BYTES / 2);  // what fits, not the placeholder
    // The transfer stopped at the cap (socket buffers hold a little more).
    EXPECT_LT(sent.load(), std::size_t{64} << 20) << sent.load();
    // Memory: the page's cap and the view's document, far below the 200 MB page.
    EXPECT_LT(rss_peak - rss_before, 256L * 1024) << "KiB grown: " << rss_peak - rss_before;
    // A bound against a frozen window, not a performance target.
    EXPECT_LT(longest_gap_s, 15.0);
    std::cout << "[measure] 200 MB page: sent " << sent.load() / 1024 << " KiB, RSS grew "
              << (rss_peak - rss_before) / 1024 << " MiB, longest event-loop gap " << longest_gap_s << " s" << std::endl;
}

#include "news_test.moc"
