#include "update/pass/self_update.h"

#include "platform/platform.h"
#include "update/sha256.h"
#include "util/text.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace {

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

}  // namespace

fs::path get_current_exe_path() { return platform::own_executable_path(); }

bool check_patcher_update(const PatchList& patch_list) {
    return check_patcher_update(patch_list, get_current_exe_path());
}

bool check_patcher_update(const PatchList& patch_list, const fs::path& exe_path) {
    if (!patch_list.patcher) return false;
    const PatcherEntry& patcher = *patch_list.patcher;
    if (patcher.hash.empty() && patcher.hash_error.empty()) return false;
    if (!file_exists(exe_path)) return false;

    try {
        if (!patcher.hash_error.empty()) throw std::runtime_error(patcher.hash_error);
        return ascii_lower(sha256_file(exe_path)) != ascii_lower(patcher.hash);
    } catch (const std::exception& e) {
        std::cout << "[check_patcher_update] hash check error: " << e.what() << std::endl;
        return false;
    }
}

bool list_allows_current_patcher(const PatchList& patch_list, const fs::path& exe_path) {
    if (!check_patcher_update(patch_list, exe_path)) return true;
    const std::vector<std::string>& allows = patch_list.patcher->allows;
    if (allows.empty()) return false;
    try {
        return std::find(allows.begin(), allows.end(), ascii_lower(sha256_file(exe_path))) != allows.end();
    } catch (const std::exception& e) {
        std::cout << "[check_patcher_update] hash check error: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace k9
