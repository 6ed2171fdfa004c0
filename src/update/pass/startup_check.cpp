#include "update/pass/startup_check.h"

#include "platform/platform.h"
#include "platform/shell_quote.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/kept_list.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace k9 {

namespace {

constexpr int WORKER_POLLS = 16;
constexpr double WORKER_POLL_INTERVAL_S = 0.5;

}  // namespace

StartupCheckThread::StartupCheckThread(const Context& context, QObject* parent)
    : QThread(parent), context_(context) {}

void StartupCheckThread::run() {
    const ThreadTlsState tls_state;
    try {
        std::cout << "[main] Checking for patcher update..." << std::endl;
        HttpSession own_session;  // only when the application gave none
        HttpSession& http = context_.http != nullptr ? *context_.http : own_session;
        HttpClient& client = http.client();
        // A quit ends the fetch at once; a slow server, at the check's own deadline.
        const ClientBounds bounds(client, &stop_requested_, STARTUP_CHECK_DEADLINE_S);
        auto fetched = std::make_shared<const PatchList>(fetch_patch_list(client, context_.settings, context_.local.data_dir));
        if (stop_requested_.load()) {
            emit done(false);
            return;
        }
        const PatchList& patch_list = *fetched;
        patch_list_ = fetched;
        if (context_.self_update_failure && check_patcher_update(patch_list)) {
            // The worker started this patcher again after a failure: another hand-over now
            // would fail the same way, round after round, and the player would never see a
            // window. The next start tries again.
            std::cout << "[main] Patcher update available, but the self-update of this run failed ("
                      << *context_.self_update_failure << "); not handing over again until the next start."
                      << std::endl;
        } else if (check_patcher_update(patch_list)) {
            std::cout << "[main] Patcher update available! Starting worker..." << std::endl;
            if (run_self_updater(context_)) {
                std::cout << "[main] Worker started. Exiting patcher." << std::endl;
                emit done(true);
                return;
            }
            std::cout << "[main] Worker failed to start. Continuing normally." << std::endl;
        } else {
            std::cout << "[main] Patcher is up to date." << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "[main] Patcher update check failed: " << e.what() << std::endl;
    } catch (...) {
        // Nothing may leave a thread's run(); third-party code can throw what it likes.
        std::cout << "[main] Patcher update check failed: unknown error" << std::endl;
    }
    emit done(false);
}

bool run_self_updater(const Context& context) { return run_self_updater(context, get_current_exe_path()); }

bool run_self_updater(const Context& context, const fs::path& exe_path) {
    const fs::path folder = exe_path.parent_path();
    const fs::path worker_path = folder / path_from_utf8(context.settings.updater_patch.value_or("worker.exe"));

    std::error_code ec;
    if (!fs::is_regular_file(worker_path, ec)) {
        std::cout << "[run_self_updater] worker not found: " << utf8_from_path(worker_path) << std::endl;
        return false;
    }

    std::cout << "[run_self_updater] starting worker: " << utf8_from_path(worker_path) << std::endl;
    platform::Started started = platform::start_program(worker_path, {}, folder);
    if (!started.result) {
        const std::string direct_error = started.result.message;
        // Quoted, so that the folder's name stays one word of the command line.
        const std::optional<std::string> command_line = platform::shell_quote(utf8_from_path(worker_path));
        std::string shell_error = "the path cannot be quoted for the command shell";
        if (command_line) {
            started = platform::start_shell(*command_line, folder);
            shell_error = started.result.message;
        }
        if (!command_line || !started.result) {
            std::cout << "[run_self_updater] worker start failed: cannot start " << utf8_from_path(worker_path) << ": "
                      << direct_error << "; through the command shell: " << shell_error << std::endl;
            return false;
        }
    }

    for (int poll = 0; poll < WORKER_POLLS; ++poll) {
        platform::sleep_seconds(WORKER_POLL_INTERVAL_S);
        const std::optional<int> rc = started.child.poll();
        if (!rc) continue;
        if (*rc == 0) return true;
        std::cout << "[run_self_updater] worker crashed early (rc=" << *rc
                  << "); continuing without self-update." << std::endl;
        return false;
    }
    // Still running after 8 seconds: it has taken over and outlives the patcher.
    return true;
}

}  // namespace k9
