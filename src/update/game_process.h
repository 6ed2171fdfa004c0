#pragma once
// Is the game running, and closing it by force. Never throws.

#include "config/settings.h"

namespace k9 {

bool is_game_running(const Context& context);
bool kill_game(const Context& context, double timeout_s = 6.0);

}  // namespace k9
