#pragma once
// The compiled-in settings record. Every key may be missing (std::nullopt); each read
// site applies its own fallback, so tests can build records with keys left out.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k9 {

namespace fs = std::filesystem;

// The deployment values an operator chooses when building the patcher.
struct Deployment {
    std::string patch_server;    // scheme://host[:port]
    std::string web_site;        // scheme://host
    std::string discord_invite;  // whole invitation URL, may be empty
    // Ed25519 public keys that sign the patch list: base64 of 32 bytes, up to two,
    // separated by a comma. Empty: patch lists are taken unsigned.
    std::string patch_list_public_key = "";
};

// Defined per executable (deployment_values.cpp, compiled with the operator's values).
Deployment compiled_deployment();

struct Settings {
    std::optional<std::string> patcher_title;
    std::optional<std::string> exe_name;
    std::optional<std::string> config_exe_name;
    std::optional<std::string> APP_NAME;
    std::optional<std::vector<std::string>> protect_globs;
    std::optional<bool> repair_mode;
    std::optional<std::string> pack_path;
    std::optional<std::string> version_file_name;
    std::optional<std::string> arguments;
    std::optional<std::string> updater_patch;
    std::optional<bool> auto_updater;
    std::optional<std::string> patchlist_url;
    std::optional<std::string> pack_url;
    std::optional<std::string> news_url_base;
    std::optional<std::string> site_url;
    std::optional<std::string> register_url;
    std::optional<std::string> discord_url;
    std::optional<std::string> logo_path;
    std::optional<std::string> background_image_path;
    std::optional<std::string> icon_path;
    std::optional<std::string> update_complete;
    std::optional<std::string> game_mutex_name;
    // Base64 Ed25519 public keys; missing or empty: the patch list is not signature-checked.
    std::optional<std::vector<std::string>> patch_list_public_keys;
};

// "KEY1, KEY2" -> {"KEY1", "KEY2"}: split at commas, blanks dropped, empty items left out.
std::vector<std::string> split_public_keys(std::string_view text);

// The full record for a deployment. Takes update_complete from t(), so the language
// must be chosen first.
Settings build_settings(const Deployment& deployment);

// Values derived once at start-up, read-only afterwards.
struct LocalState {
    fs::path game_root;           // GAME_ROOT
    std::string app_name;         // APP_NAME
    fs::path data_dir;            // DATA_DIR
    fs::path version_file;        // VERSION_FILE
    std::string game_mutex_name;  // GAME_MUTEX_NAME
};

class HttpSession;
struct ListedFiles;

// Everything a step needs from start-up: the record and the derived values.
struct Context {
    Settings settings;
    LocalState local;
    // The process's HTTP session (made in the application); a pass given none makes its own.
    HttpSession* http = nullptr;
    // The files the pass's patch list names: the only ones an archive may write besides the
    // job's own (none when missing).
    std::shared_ptr<const ListedFiles> listed_files;
    // Why this run's self-update failed, when the worker started this patcher again after
    // it: the run hands over no more, and updates the game only if the list allows it.
    std::optional<std::string> self_update_failure;
};

}  // namespace k9
