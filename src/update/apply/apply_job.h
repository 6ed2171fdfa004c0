#pragma once
// Applying a route whose body has arrived: an archive unpacked into the game folder, or a
// body placed over its target once its digest matches.

#include "config/settings.h"
#include "update/apply/route.h"
#include "update/apply/route_body.h"
#include "update/plan/job_planner.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace k9 {

// The game root joined with local_rel and resolved; never a place outside the game root nor
// in the download folder, where it could overwrite a body in flight. Throws otherwise.
fs::path resolve_target(const fs::path& game_root, const std::string& local_rel);

// Whether the listed place is the game program or the worker, which must be executable even
// when they arrive as new files ("." and empty parts, "/" and "\\" alike).
bool program_file(const std::string& place, const Settings& settings);

// Unpacks or places a fetched body; throws when that fails (the raw route follows). The
// body is discarded once used.
Applied apply_packed(Route& r, const Job& job, const Context& context, const std::atomic<bool>& running,
                     RouteBodies& bodies);

// The downloaded file reaches its place only when its digest matches.
Applied place_verified(Route& r, const Job& job, const Context& context, RouteBodies& bodies);

}  // namespace k9
