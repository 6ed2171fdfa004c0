#pragma once
// Puts the patcher together once the start-up check has answered: the window, the
// worker, their connections, and the first update pass.

#include "config/settings.h"
#include "gui/update_window.h"
#include "update/pass/update_thread.h"

#include <functional>
#include <memory>
#include <string>

namespace k9 {

// The window lives from its creation until the process ends; the worker too, unless the
// player asks for another pass after a failed one, which replaces the spent worker.
struct AppState {
    std::unique_ptr<UpdateWindow> window;
    std::unique_ptr<UpdateThread> thread;
    // The list the start-up check fetched, handed to the first pass; null when it failed.
    std::shared_ptr<const PatchList> start_list;
};

// The handler of the start-up check's done(bool). With a self-update under way it closes
// the boot splash and quits; otherwise it builds, connects and shows the window, closes
// the splash and, with setting auto_updater on, starts the update pass. `context` must
// outlive both objects.
void on_startup_check_done(bool self_update_started, AppState& state, const Context& context,
                           const std::string& client_version, const std::function<void()>& close_boot_splash);

}  // namespace k9
