// kelmora9-verify: compares a game folder with a release the way the patcher does. The
// release's patch list is planned with the patcher's own planner (latest patch key, "exe"
// entries merged over it, paths with "\" read as "/", entries that would leave the game
// folder skipped, the game's settings files protected once present), and every file that
// plan would fetch is reported.
// Exit 0 when the plan fetches nothing, 1 when it fetches some file, 2 when the release
// cannot be read or planned, 3 when --public-key is given and the patch list's signature is
// missing or does not match (the folder is then not compared).

#include "release_layout.h"
#include "config/settings.h"
#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"
#include "update/list/signature.h"
#include "util/paths.h"
#include "util/utf8_path.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: kelmora9-verify --release DIR --game DIR [--public-key BASE64[,BASE64]] [--quiet]\n";
    return 2;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + k9::utf8_from_path(file));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + k9::utf8_from_path(file));
    return text;
}

// Why the plan fetches `job`: its file is missing, cannot be read, or has another digest.
void report(const k9::Job& job, const fs::path& game) {
    const std::optional<fs::path> file = k9::resolve_below(game, job.local_rel);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) {
        std::cout << "missing: " << job.local_rel << std::endl;
        return;
    }
    try {
        const std::string got = k9::sha256_file(*file);
        std::cout << "differs: " << job.local_rel << " (listed " << job.hash << ", found " << got << ")" << std::endl;
    } catch (const std::exception& err) {
        std::cout << "unreadable: " << job.local_rel << ": " << err.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path release_dir, game;
    bool quiet = false;
    std::vector<std::string> public_keys;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--release" && i + 1 < argc) {
            release_dir = k9::path_from_utf8(argv[++i]);
        } else if (arg == "--game" && i + 1 < argc) {
            game = k9::path_from_utf8(argv[++i]);
        } else if (arg == "--public-key" && i + 1 < argc) {
            for (const std::string& key : k9::split_public_keys(argv[++i])) {
                const auto raw = k9::base64_decode(key);
                if (!raw || raw->size() != k9::ED25519_PUBLIC_KEY_BYTES) {
                    std::cerr << "kelmora9-verify: --public-key \"" << key
                              << "\" is not base64 of a 32-byte Ed25519 public key\n";
                    return 2;
                }
                public_keys.push_back(key);
            }
            if (public_keys.empty()) return usage();
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return usage();
        }
    }
    if (release_dir.empty() || game.empty()) return usage();

    const fs::path list = release_dir / k9::path_from_utf8(k9::release::LIST_FILE);
    const std::string list_name = k9::utf8_from_path(list);
    std::vector<k9::Job> jobs;
    std::string key_name;
    try {
        const std::string text = read_file(list);
        if (!public_keys.empty()) {
            // Over the bytes read, before anything of them is parsed, as the patcher does.
            const fs::path sig = release_dir / k9::path_from_utf8(k9::release::SIGNATURE_FILE);
            const std::string sig_name = k9::utf8_from_path(sig);
            std::string sig_text;
            try {
                sig_text = read_file(sig);
            } catch (const std::exception&) {
                std::cerr << "kelmora9-verify: " << k9::SIGNATURE_MISSING << ": " << sig_name << std::endl;
                return 3;
            }
            try {
                k9::verify_patch_list_signature(public_keys, text, sig_text, sig_name);
            } catch (const std::exception& e) {
                std::cerr << "kelmora9-verify: " << e.what() << std::endl;
                return 3;
            }
            std::cout << "signature of " << list_name << ": ok" << std::endl;
        }
        k9::PatchList patch_list;
        try {
            patch_list = k9::decode_patch_list(text);
        } catch (const std::exception& e) {
            throw std::runtime_error(list_name + ": " + e.what());
        }
        if (!patch_list.key && patch_list.entries.empty())
            throw std::runtime_error(list_name + " has no patch entries");
        key_name = patch_list.key ? *patch_list.key : std::string("\"exe\" entries");

        // The patcher's own record: its protection patterns and repair mode.
        k9::Context context;
        context.settings = k9::build_settings(k9::Deployment{});
        context.local.game_root = game;
        jobs = k9::build_jobs(patch_list, context);
    } catch (const std::exception& e) {
        std::cerr << "kelmora9-verify: error: " << e.what() << std::endl;
        return 2;
    }
    if (!quiet)
        for (const k9::Job& job : jobs) report(job, game);
    if (jobs.empty())
        std::cout << "every listed file matches " << key_name << std::endl;
    else
        std::cout << jobs.size() << " of the listed files would be fetched for " << key_name << std::endl;
    return jobs.empty() ? 0 : 1;
}
