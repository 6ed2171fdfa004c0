// The list's way from the server: fetch_patch_list over loopback HTTP.
#include "update/list/list_fetch.h"

#include "update/net/http_client.h"

#include "support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using k9::HttpClient;
using k9::fetch_patch_list;

namespace {

// Runs the fetch against one route per outcome: two paths that lead to the same list, six that
// must fail with a telling message, and at last no URL at all. No data folder is passed here.
TEST(FetchPatchlist, OverLoopbackHttp) {
    k9::test::LoopbackServer server;
    const std::string document = R"({"patcher": {"hash": "ab"}, "patch_1.5": [{}]})";
    server.server().Get("/list/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(document, "application/json");
    });
    // The Location has no host, so the client must resolve it against the server it asked.
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/list/patchlist.json");
    });
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("{}", "application/json");  // a JSON body does not turn a 404 into success
    });
    server.server().Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    server.server().Get("/twice", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"patcher": {"hash": "ab", "hash": "cd"}})", "application/json");
    });
    // A page sent with status 200 passes the HTTP check and is only caught when the body is parsed
    // as JSON.
    server.server().Get("/challenge", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>checking your browser</html>", "text/html");
    });
    // Above the size limit: announced by Content-Length, or only by the bytes sent.
    server.server().Get("/huge-declared", [](const httplib::Request&, httplib::Response& res) {
        // A provider of known length makes httplib announce it: 134217728 + 1 = 134217729 bytes.
        // The expected message quotes Content-Length, so the refusal rests on the header and not
        // on a count of bytes.
        res.set_content_provider(k9::PATCHLIST_MAX_BYTES + 1, "application/json",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Sends at most 64 KiB a call, and less at the end, so the
                                     // server never holds the whole body in memory.
                                     const std::string block(std::min<std::size_t>(length, 65536), ' ');
                                     (void)offset;
                                     return sink.write(block.data(), block.size());
                                 });
    });
    server.server().Get("/huge-streamed", [](const httplib::Request&, httplib::Response& res) {
        // Chunked transfer has no Content-Length, and this provider never reports an end. The
        // client has to count what it receives and break off; otherwise the fetch would go on
        // without end.
        res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
            static const std::string block(65536, ' ');
            return sink.write(block.data(), block.size());
        });
    });
    // The shared client keeps connections open; without this the server's stop would wait
    // out the keep-alive time.
    server.server().set_keep_alive_max_count(1);
    server.start();

    HttpClient client;
    k9::Settings settings;
    // Both paths must give the same decoded list, so the redirect is followed and not taken for an
    // answer.
    for (const char* path : {"/list/patchlist.json", "/moved"}) {
        settings.patchlist_url = server.base() + path;
        const k9::PatchList list = fetch_patch_list(client, settings);
        EXPECT_EQ(list.key, "patch_1.5") << path;
        ASSERT_TRUE(list.patcher) << path;
        EXPECT_EQ(list.patcher->hash, "ab") << path;
    }

    const struct {
        const char* path;
        const char* cause;
    } failures[] = {{"/gone", "404"},
                    {"/busy", "503"},
                    {"/challenge", "not valid JSON"},
                    {"/twice", "names \"hash\" twice in one object"},
                    {"/huge-declared", "larger than the 128 MiB limit (Content-Length 134217729 bytes)"},
                    {"/huge-streamed", "larger than the 128 MiB limit (more than 134217728 bytes received)"}};
    for (const auto& f : failures) {
        settings.patchlist_url = server.base() + f.path;
        try {
            fetch_patch_list(client, settings);
            ADD_FAILURE() << f.path << " succeeded";
        } catch (const std::runtime_error& e) {
            // The message must name the URL that was asked for as well as the cause, so that a log
            // line alone tells which address failed.
            EXPECT_NE(std::string(e.what()).find(*settings.patchlist_url), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(f.cause), std::string::npos) << e.what();
        }
    }

    // An unset URL must end in the same exception type as a failed fetch, so callers need one
    // handler for both.
    settings.patchlist_url.reset();
    EXPECT_THROW(fetch_patch_list(client, settings), std::runtime_error);
}

}  // namespace
