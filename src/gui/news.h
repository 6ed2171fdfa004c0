#pragma once
// The announcements fetcher: one page in the player's language, English as fallback.

#include <QString>
#include <QTextBrowser>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace k9 {

// The most of an announcements page that is read and shown (1 MiB). A larger page is cut
// there (at a whole character, outside a tag) and the rest is never fetched: a page from
// the network must not fill the memory, and the view lays out this much of dense markup
// in about half a second on the GUI thread.
inline constexpr std::size_t NEWS_MAX_BYTES = 1024 * 1024;

// The first `max_bytes` of a page, ending neither inside a UTF-8 character nor inside a tag.
std::string _cut_page(std::string page, std::size_t max_bytes = NEWS_MAX_BYTES);

class NewsThread : public QThread {
    Q_OBJECT
public:
    // `news_url_base` is the setting as read (absent or empty: nothing is fetched);
    // `timeout_s` limits the connect and each wait for data of one attempt.
    explicit NewsThread(std::optional<std::string> news_url_base, double timeout_s = 10.0,
                        QObject* parent = nullptr);
    ~NewsThread() override;

    // Ends a fetch under way at once; run() then reports no page. Safe from any thread.
    void abort();

    // The address of one attempt: base without trailing "/", "/news_", code, ".html?t=", time.
    static std::string _page_url(const std::string& base, const std::string& lang, long long unix_time);

signals:
    // The page's HTML, or an empty text when no page could be had. Emitted once per run.
    void loaded(const QString& html);

protected:
    void run() override;

private:
    const std::optional<std::string> news_url_base_;
    const double timeout_s_;
    std::atomic<bool> abort_{false};
};

// The announcements view. A page from the network may name local files as images
// ("file:///dev/zero" would never finish loading); only the program's own compiled-in
// resources are read.
class NewsView : public QTextBrowser {
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl& name) override;
};

// The base with every trailing "/" removed.
std::string _strip_trailing_slashes(std::string base);

}  // namespace k9
