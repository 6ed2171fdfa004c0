#include "update/pass/game_process.h"

#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace k9 {

namespace {

std::string game_program_name(const Context& context) {
    return context.settings.exe_name.value_or(std::string());
}

// Polls every 0.25 s until the game is gone, `timeout_s` has passed on the monotonic clock,
// or the running flag (when given) turns false.
bool wait_until_gone(const Context& context, double timeout_s, const std::atomic<bool>* running) {
    using clock = std::chrono::steady_clock;
    // A day is far beyond any real wait; the cap keeps the deadline arithmetic finite.
    const double seconds = std::clamp(timeout_s > 0.0 ? timeout_s : 0.0, 0.0, 86400.0);
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (clock::now() < deadline) {
        if (!is_game_running(context)) return true;
        if (running != nullptr && !running->load()) return false;
        platform::sleep_seconds(0.25);
    }
    return false;
}

}  // namespace

bool is_game_running(const Context& context) {
    // An empty name would probe a marker that no game holds.
    const std::string& mutex_name = context.local.game_mutex_name;
    if (!mutex_name.empty() && platform::named_mutex_exists(mutex_name)) return true;
    const std::string exe = game_program_name(context);
    return !exe.empty() && platform::process_running(exe);
}

bool kill_game(const Context& context, double timeout_s, const std::atomic<bool>* running) {
    const std::string exe = game_program_name(context);
    if (!exe.empty()) platform::kill_processes(exe);
    if (wait_until_gone(context, timeout_s, running)) return true;
    if (running != nullptr && !running->load()) return false;

    // The game may run at a higher elevation than the patcher; ask the system to end it.
    if (!exe.empty()) platform::kill_processes_elevated(exe);
    if (wait_until_gone(context, timeout_s, running)) return true;
    return !is_game_running(context);
}

}  // namespace k9
