#pragma once
// Is the game running, and closing it by force. Never throws.

#include "config/settings.h"

#include <atomic>

namespace k9 {

bool is_game_running(const Context& context);
// Ends the game and waits up to `timeout_s` (twice, when the system is asked too) for it to
// be gone. A `running` flag turned false ends the wait at once.
bool kill_game(const Context& context, double timeout_s = 6.0, const std::atomic<bool>* running = nullptr);

}  // namespace k9
