#pragma once
// The game root, the data directory and the stored client version.

#include "config/settings.h"

#include <optional>
#include <string>
#include <vector>

namespace k9 {

// The first candidate root under which "<root>/<app_name>" can be created and written
// (probed with ".w"), else "<temp>/<app_name>" created without a probe.
fs::path _first_writable_dir(const std::vector<std::optional<std::string>>& candidates,
                             const std::string& app_name);

// Write probe: creates `folder`, writes ".w" with "ok" and removes it. A ".w" that is gone
// before its removal counts as removed only when `vanished_ok`.
bool write_probe(const fs::path& folder, bool vanished_ok);

// The candidate roots of this platform, in order: LOCALAPPDATA, APPDATA, PROGRAMDATA,
// then (POSIX) $XDG_DATA_HOME or ~/.local/share.
std::vector<std::optional<std::string>> data_dir_candidates();

// Computes GAME_ROOT, APP_NAME, DATA_DIR, VERSION_FILE (rewriting the setting
// version_file_name to its full path) and GAME_MUTEX_NAME, in that order, from the
// current working directory.
LocalState settle_local_state(Settings& settings);

// Writes the version text in the stored byte layout; errors throw std::runtime_error.
void save_version(const fs::path& version_file, const std::string& value);

// The stored version text; `fallback` when the file does not exist. A file that exists
// but is not in the layout (truncated, foreign) also gives `fallback`: see
// version_file_state().
std::optional<std::string> load_version(const fs::path& version_file,
                                        std::optional<std::string> fallback);

enum class VersionFileState { missing, valid, malformed };
VersionFileState version_file_state(const fs::path& version_file);

// The byte layout itself, for tests and tools.
std::string encode_version(const std::string& value);
std::optional<std::string> decode_version(const std::string& bytes);

}  // namespace k9
