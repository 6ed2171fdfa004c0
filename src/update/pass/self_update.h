#pragma once
// Whether the patcher must replace itself, and whether the one running may still update the
// game with a list (after its own update failed). No Qt: the update pass asks too.

#include "config/settings.h"
#include "update/list/patch_list.h"

namespace k9 {

// The argument, followed by the failure's short text, with which the worker starts the
// current patcher again after a self-update that failed once the patcher had quit.
inline constexpr const char* SELF_UPDATE_FAILED_ARG = "--self-update-failed";

// The running program's own file, links resolved.
fs::path get_current_exe_path();

// True when the patch list names another digest for the patcher than that of its file.
bool check_patcher_update(const PatchList& patch_list);
bool check_patcher_update(const PatchList& patch_list, const fs::path& exe_path);

// True when the patcher at `exe_path` may update the game with this list: it is the listed
// patcher (or the list names none), or its digest is among the patcher entry's `allows`.
bool list_allows_current_patcher(const PatchList& patch_list, const fs::path& exe_path);

}  // namespace k9
