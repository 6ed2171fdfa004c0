#pragma once
// Process start-up: the order in which the patcher settles itself before the window.

#include "config/settings.h"

namespace k9 {

// Write probe: create the folder, write ".w" with "ok", remove it.
bool _can_write_here(const fs::path& folder);

// Starts this program again with administrator rights and the same arguments. Returns
// the exit code the process must end with: 0 once the elevated copy has started, 1 after
// the permission box when that failed (or when this process is elevated already).
int _relaunch_as_admin(int argc, char** argv);

// A second start for a game folder that has its patcher already: asks that one to bring its
// window to the front and gives the exit code (0). Writes nothing, fetches nothing.
int _hand_over_to_running_patcher(int argc, char** argv, const std::string& key);

// Closes the boot splash; nothing happens when none is shown.
void _close_boot_splash();

// The whole start-up; returns the process's exit code.
int run_patcher(int argc, char** argv, const Deployment& deployment);

}  // namespace k9
