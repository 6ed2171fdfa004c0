// kelmora9-verify: compares a game folder with a release the way the patcher does. The
// release's patch list is planned with the patcher's own planner (latest patch key, "exe"
// entries merged over it, paths with "\" read as "/", entries that would leave the game
// folder skipped, the game's settings files protected once present), and every file that
// plan would fetch is reported.
// It also says when the list has expired or expires within 7 days (a signed list must
// carry "serial" and "expires"), and names each `removed` entry the patcher refuses (its
// programs, or another spelling of a file the list places).
// Exit 0 when the plan fetches nothing, 1 when it fetches some file, 2 when the release
// cannot be read or planned, 3 when --public-key is given and the patch list's signature is
// missing or does not match (the folder is then not compared), 4 when the list has expired,
// expires within 7 days or (signed) lacks its serial or expiry, 5 when `removed` names a
// file the patcher refuses to remove; 4 before 5 before 1.

#include "release_layout.h"
#include "config/settings.h"
#include "update/plan/job_planner.h"
#include "update/list/list_trust.h"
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
#include <set>
#include <cstdint>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t EXPIRY_WARNING_S = 7 * 86400;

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
    bool validity_fault = false;
    std::size_t refused_removals = 0;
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

        // What an operator's cron is to catch before the players' patchers refuse the list.
        const std::int64_t now = k9::unix_now();
        if (!public_keys.empty() && (!patch_list.serial || !patch_list.expires_unix)) {
            std::cout << "validity: " << list_name << " is signed but has no "
                      << (!patch_list.serial ? "\"serial\"" : "\"expires\"")
                      << "; a patcher with keys refuses it" << std::endl;
            validity_fault = true;
        } else if (patch_list.expires_unix && *patch_list.expires_unix <= now) {
            std::cout << "validity: the patch list expired at " << *patch_list.expires
                      << "; publish or resign the release" << std::endl;
            validity_fault = true;
        } else if (patch_list.expires_unix && *patch_list.expires_unix - now < EXPIRY_WARNING_S) {
            std::cout << "validity: the patch list expires at " << *patch_list.expires
                      << ", within 7 days; resign the release before then" << std::endl;
            validity_fault = true;
        }

        // The patcher's own record: its protection patterns and repair mode.
        k9::Context context;
        context.settings = k9::build_settings(k9::Deployment{});
        context.local.game_root = game;
        jobs = k9::build_jobs(patch_list, context);
        const k9::RemovalGuard guard = k9::RemovalGuard::for_list(patch_list, context.settings);
        std::set<std::string> seen;  // a path of several digests is one entry
        for (const auto& [rel, digest] : patch_list.removed) {
            if (!seen.insert(rel).second) continue;
            if (const auto why = guard.refuses(rel)) {
                std::cout << "refused removal: " << rel << " (it names " << *why << "); the patcher keeps it" << std::endl;
                ++refused_removals;
            }
        }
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
    if (validity_fault) return 4;
    if (refused_removals > 0) return 5;
    return jobs.empty() ? 0 : 1;
}
