// The wiring of window and worker after the start-up check.

#include "app/wiring.h"

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "support/gui_helpers.h"
#include "support/http_server.h"
#include "support/qt_gtest_main.h"
#include "support/update_window_test_peer.h"
#include "update/pass/startup_check.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>

using namespace k9;
using namespace k9::test;

namespace {

class Wiring : public ::testing::Test {
protected:
    void SetUp() override {
        set_lang("en");
        ctx.settings = quiet_settings();
        ctx.settings.update_complete = t("update_complete");
        // No patch server: a pass started here ends at once for lack of a patch list.
        ctx.settings.patchlist_url = "http://127.0.0.1:9/patchlist.json";
        ctx.local.version_file = dir.path() / "version.pkl";
    }
    void TearDown() override {
        if (state.thread) {
            state.thread->stop();
            state.thread->wait();
        }
    }
    // Runs the handler and records whether the window was on screen when the splash closed.
    void done(bool self_update_started) {
        on_startup_check_done(self_update_started, state, ctx, "1.4", [this] {
            ++splash_closed;
            window_visible_at_splash = state.window && state.window->isVisible();
        });
    }

    TempDir dir;
    Context ctx;
    AppState state;
    int splash_closed = 0;
    bool window_visible_at_splash = false;
};

}  // namespace

TEST_F(Wiring, SelfUpdateClosesTheSplashAndQuits) {
    QTimer::singleShot(0, [this] { done(true); });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });  // only if nothing asked to quit
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(splash_closed, 1);
    EXPECT_EQ(state.window, nullptr);
    EXPECT_EQ(state.thread, nullptr);
}

TEST_F(Wiring, WindowShownBeforeTheSplashClosesAndLeftIdle) {
    ctx.settings.auto_updater = false;
    done(false);
    ASSERT_NE(state.window, nullptr);
    ASSERT_NE(state.thread, nullptr);
    EXPECT_EQ(splash_closed, 1);
    EXPECT_TRUE(window_visible_at_splash);
    EXPECT_EQ(peer(state.window).update_thread(), state.thread.get());
    EXPECT_EQ(peer(state.window).version_label()->text(), "v1.4");
    EXPECT_FALSE(state.thread->isRunning());
    EXPECT_FALSE(peer(state.window).update_running());
    EXPECT_EQ(peer(state.window).status_label()->text(), "Checking files...");
    EXPECT_FALSE(peer(state.window).update_button()->isEnabled());
}

TEST_F(Wiring, AutoUpdaterStartsThePassAndAFailedPassSaysSo) {
    ctx.settings.auto_updater = true;
    done(false);
    EXPECT_TRUE(window_visible_at_splash);
    EXPECT_TRUE(peer(state.window).update_running());  // the pass began without a click
    ASSERT_TRUE(wait_until([&] { return peer(state.window).update_button()->isEnabled(); }));
    EXPECT_TRUE(state.thread->wait(60000));
    // Nothing was checked: not "Update complete", no full bars, the game offered as it is.
    EXPECT_TRUE(peer(state.window).status_label()->toolTip().startsWith("Could not check for updates: "))
        << peer(state.window).status_label()->toolTip().toStdString();
    EXPECT_NE(peer(state.window).status_label()->toolTip().indexOf("127.0.0.1:9"), -1);
    EXPECT_EQ(peer(state.window).status_label()->text().indexOf("Update complete"), -1);
    EXPECT_EQ(peer(state.window).file_bar()->value(), 0);
    EXPECT_EQ(peer(state.window).total_bar()->value(), 0);
    EXPECT_EQ(peer(state.window).update_button()->text(), "Start Game");
    EXPECT_TRUE(peer(state.window).retry_available());
    EXPECT_FALSE(peer(state.window).update_running());
    EXPECT_EQ(peer(state.window).version_label()->text(), "v1.4");
}

// After a failed pass the gear offers another one, run by a fresh worker with the same
// connections; a pass that then completes makes the window ready and stores the version.
TEST_F(Wiring, RetryAfterAFailureRunsANewPass) {
    std::atomic<bool> serving{false};
    LoopbackServer server;
    server.server().Get("/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        if (!serving.load()) {
            res.status = 503;
            return;
        }
        res.set_content(R"({"patch_1.6": [{}]})", "application/json");
    });
    server.start();
    TempDir root;
    ctx.settings.patchlist_url = server.base() + "/patchlist.json";
    ctx.local.game_root = root.path();
    ctx.settings.auto_updater = true;
    done(false);
    UpdateWindow* window = state.window.get();
    ASSERT_TRUE(wait_until([&] { return peer(window).retry_available(); }));
    EXPECT_NE(peer(window).status_label()->toolTip().indexOf("503"), -1) << peer(window).status_label()->toolTip().toStdString();
    UpdateThread* first = state.thread.get();

    // The gear shows its menu instead of starting the settings program.
    peer(window).config_button()->click();
    ASSERT_TRUE(wait_until([&] { return peer(window).gear_menu()->isVisible(); }));
    serving = true;
    peer(window).retry_action()->trigger();
    peer(window).gear_menu()->hide();
    EXPECT_TRUE(peer(window).update_running());
    EXPECT_EQ(peer(window).status_label()->text(), "Checking files...");
    EXPECT_FALSE(peer(window).update_button()->isEnabled());
    EXPECT_NE(state.thread.get(), first);
    EXPECT_EQ(peer(window).update_thread(), state.thread.get());

    ASSERT_TRUE(wait_until([&] { return peer(window).update_button()->isEnabled(); }));
    EXPECT_EQ(peer(window).status_label()->text(), "Update complete");
    EXPECT_EQ(peer(window).file_bar()->value(), 100);
    EXPECT_EQ(peer(window).total_bar()->value(), 100);
    EXPECT_EQ(peer(window).update_button()->text(), "Start Game");
    EXPECT_FALSE(peer(window).retry_available());
    EXPECT_EQ(peer(window).version_label()->text(), "v1.6");  // the new worker's finished reached its slot too
    // No retry once the update is complete.
    peer(window).retry_update();
    EXPECT_FALSE(peer(window).update_running());
}

// One start fetches the list once: the start-up check hands it to the first pass. Any later
// pass (here Verify) is a new worker that fetches anew.
TEST_F(Wiring, TheFirstPassUsesTheListOfTheStartUpCheck) {
    std::atomic<int> requests{0};
    LoopbackServer server;
    server.server().Get("/patchlist.json", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(R"({"patch_1.6": [{}]})", "application/json");
    });
    server.start();
    TempDir root;
    ctx.settings.patchlist_url = server.base() + "/patchlist.json";
    ctx.local.game_root = root.path();
    ctx.settings.auto_updater = true;

    StartupCheckThread checker(ctx);
    checker.start();
    ASSERT_TRUE(checker.wait(60000));
    state.start_list = checker.take_patch_list();
    ASSERT_NE(state.start_list, nullptr);
    EXPECT_EQ(requests.load(), 1);

    done(false);
    UpdateWindow* window = state.window.get();
    ASSERT_TRUE(wait_until([&] { return peer(window).update_button()->isEnabled(); }));
    EXPECT_EQ(peer(window).status_label()->text(), "Update complete");
    EXPECT_EQ(peer(window).version_label()->text(), "v1.6");
    EXPECT_EQ(requests.load(), 1);

    peer(window).verify_files();
    ASSERT_TRUE(wait_until([&] { return peer(window).update_button()->isEnabled(); }));
    EXPECT_EQ(peer(window).status_label()->text(), "Update complete");
    EXPECT_EQ(requests.load(), 2);
}

// A quit after a retry still stops and waits for the worker in charge.
TEST_F(Wiring, QuittingAfterARetryWaitsForTheNewWorker) {
    ctx.settings.auto_updater = true;
    QTimer::singleShot(0, [this] { done(false); });
    QTimer poll;
    int retries = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!state.window || !peer(state.window).retry_available()) return;
        if (retries++ == 0)
            peer(state.window).retry_update();
        else
            QCoreApplication::quit();
    });
    poll.start(10);
    QTimer::singleShot(60000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    poll.stop();
    EXPECT_EQ(retries, 2);
    ASSERT_NE(state.thread, nullptr);
    EXPECT_TRUE(state.thread->isFinished());
}

TEST_F(Wiring, WorkerSignalsReachTheirSlots) {
    done(false);
    UpdateThread* worker = state.thread.get();
    UpdateWindow* window = state.window.get();

    emit worker->file_downloading("data/a.pck");
    EXPECT_EQ(peer(window).status_label()->text(), "data/a.pck");
    emit worker->progress_changed(250, "data/a.pck 1.0 MB/s");
    emit worker->overall_changed(17);
    EXPECT_EQ(peer(window).file_bar()->value(), 100);
    EXPECT_EQ(peer(window).total_bar()->value(), 17);
    EXPECT_EQ(peer(window).status_label()->text(), "data/a.pck 1.0 MB/s");
    EXPECT_EQ(peer(window).pct_label()->text(), "File 100%   \u00b7   Total 17%");

    {
        BoxWatcher boxes;
        emit worker->game_running(2);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_TRUE(boxes.seen()[0].text.startsWith("The game is running; 2 file(s)"));
    }

    // A game file whose name holds the completion words is only a file name.
    emit worker->file_downloading("Update complete.txt");
    EXPECT_EQ(peer(window).status_label()->text(), "Update complete.txt");
    EXPECT_FALSE(peer(window).update_button()->isEnabled());
    EXPECT_EQ(peer(window).file_bar()->value(), 100);  // as last reported, not filled by the name
    EXPECT_EQ(peer(window).total_bar()->value(), 17);

    // A failure keeps the version label even when the file says otherwise.
    save_version(ctx.local.version_file, "1.5");
    emit worker->failed("http://127.0.0.1:9/patchlist.json: Could not connect");
    EXPECT_EQ(peer(window).version_label()->text(), "v1.4");
    EXPECT_EQ(peer(window).status_label()->toolTip(),
              "Could not check for updates: http://127.0.0.1:9/patchlist.json: Could not connect");
    EXPECT_TRUE(peer(window).update_button()->isEnabled());

    // Blocked keeps the version label.
    save_version(ctx.local.version_file, "1.5");
    emit worker->blocked("1 file(s) could not be updated. Close the game and restart the patcher.");
    EXPECT_EQ(peer(window).version_label()->text(), "v1.4");
    EXPECT_FALSE(peer(window).update_button()->isEnabled());

    // Completion: status line and ready state, then the version the pass stored.
    emit worker->finished();
    EXPECT_EQ(peer(window).status_label()->text(), "Update complete");
    EXPECT_EQ(peer(window).update_button()->text(), "Start Game");
    EXPECT_EQ(peer(window).version_label()->text(), "v1.5");

    // A version file that has gone shows the start-up version again.
    fs::remove(ctx.local.version_file);
    emit worker->finished();
    EXPECT_EQ(peer(window).version_label()->text(), "v1.4");
}

TEST_F(Wiring, QuittingBeforeAnyPassDoesNotWait) {
    ctx.settings.auto_updater = false;
    QTimer::singleShot(0, [this] { done(false); });
    QTimer::singleShot(50, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    ASSERT_NE(state.thread, nullptr);
    EXPECT_FALSE(state.thread->isRunning());
    EXPECT_FALSE(state.thread->isFinished());  // never started
}

TEST_F(Wiring, QuittingDuringADownloadStopsTheWorkerAndWaitsForIt) {
    // One file that trickles in for hours: without the stop, the wait would never end.
    std::atomic<bool> stopping{false};
    LoopbackServer server;
    const std::string chunk(262144, 'k');
    server.server().Get("/patchlist.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"patch_1.5": [{"big.bin": {"path": "big.bin", "hash": ")" + std::string(64, 'a') +
                            R"(", "size": 5242880000, "cpath": "big.bin.raw"}}]})",
                        "application/json");
    });
    server.server().Get("/pack/big.bin.raw", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(std::size_t{20000} * chunk.size(), "application/octet-stream",
                                 [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                     return !stopping.load() && sink.write(chunk.data(), chunk.size());
                                 });
    });
    server.start();
    TempDir root;
    ctx.settings.patchlist_url = server.base() + "/patchlist.json";
    ctx.settings.pack_url = server.base() + "/pack/";
    ctx.settings.exe_name = "k9-wiring-test-game.bin";
    ctx.local.game_root = root.path();
    ctx.local.game_mutex_name = "K9WiringTest" + std::to_string(QCoreApplication::applicationPid());
    save_version(ctx.local.version_file, "1.4");
    ctx.settings.auto_updater = true;

    QTimer::singleShot(0, [this] { done(false); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [this] {
        if (state.window && peer(state.window).status_label()->text().startsWith("big.bin")) QCoreApplication::quit();
    });
    poll.start(20);
    QCoreApplication::exec();
    poll.stop();
    // The quit came mid-download; the main thread waited until the pass had ended.
    ASSERT_NE(state.thread, nullptr);
    EXPECT_TRUE(state.thread->isFinished());
    EXPECT_FALSE(fs::exists(root.path() / "big.bin"));
    EXPECT_EQ(load_version(ctx.local.version_file, std::nullopt), "1.4");
    stopping = true;
}
