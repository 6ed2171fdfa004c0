/*
 * Turns the operator's deployment values into the settings record the patcher reads.
 * build_settings fills every field: names and paths are literals, URLs are joined onto the two
 * server addresses, and the signing keys go through split_public_keys.
 */
#include "config/settings.h"

#include "i18n/i18n.h"

namespace k9 {

namespace {
std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

std::vector<std::string> split_public_keys(std::string_view text) {
    std::vector<std::string> keys;
    std::string item;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The index one past the end reads as a comma, so the last key is stored by the same
        // branch as the others: "A, B" stores A at i = 1 and B at i = 4.
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',') {
            if (!item.empty()) keys.push_back(item);
            item.clear();
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            item += c;
        }
    }
    return keys;
}

Settings build_settings(const Deployment& deployment) {
    // Trailing slashes go first because the URLs below add their own: "host//" would otherwise
    // give "host///Kelmora9" as pack_url.
    const std::string patch = without_trailing_slashes(deployment.patch_server);
    const std::string site = without_trailing_slashes(deployment.web_site);

    Settings s;
    s.patcher_title = "Kelmora9 Patcher v1.0";
    s.exe_name = "Kelmora9DX11.bin";
    s.config_exe_name = "./config.exe";
    s.APP_NAME = "Kelmora9";
    s.protect_globs = std::vector<std::string>{"Kelmora9.cfg",   "channel.inf", "channel_info.txt",
                                               "config.ini",     "loca.cfg",    "locale.cfg",
                                               "locale_list.txt", "mouse.cfg"};
    s.repair_mode = false;
    s.pack_path = ".";
    s.version_file_name = "version.pkl";
    s.arguments = "";
    s.updater_patch = "worker.exe";
    s.auto_updater = true;
    s.patchlist_url = patch + "/Kelmora9patcherlist/patchlist.json";
    s.pack_url = patch + "/Kelmora9";
    s.news_url_base = patch + "/Kelmora9patcherlist/news";
    s.site_url = site + "/";
    s.register_url = site + "/Register";
    s.discord_url = deployment.discord_invite;
    s.logo_path = "images/logo.png";
    s.background_image_path = "images/background.jpg";
    s.icon_path = "images/icon.ico";
    s.update_complete = t("update_complete");
    s.game_mutex_name = "Kelmora9GameMutex";
    s.patch_list_public_keys = split_public_keys(deployment.patch_list_public_key);
    return s;
}

}  // namespace k9
