// kelmora9-verify: compares a game folder with a release, digest for digest.
// Exit 0 when every listed file is present with its listed digest, 1 when some are not,
// 2 when the release cannot be read, 3 when --public-key is given and the patch list's
// signature is missing or does not match (the folder is then not compared).

#include "release_layout.h"
#include "config/settings.h"
#include "util/utf8_path.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "update/signature.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: kelmora9-verify --release DIR --game DIR [--public-key BASE64[,BASE64]] [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path release_dir, game;
    bool quiet = false;
    std::vector<std::string> public_keys;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--release" && i + 1 < argc) {
            release_dir = argv[++i];
        } else if (arg == "--game" && i + 1 < argc) {
            game = argv[++i];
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

    const fs::path list = release_dir / std::string(k9::release::LIST_FILE);
    std::size_t listed = 0, matching = 0;
    try {
        std::ifstream in(list, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + list.string());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!public_keys.empty()) {
            // Over the bytes read, before anything of them is parsed, as the patcher does.
            const fs::path sig = release_dir / k9::path_from_utf8(k9::release::SIGNATURE_FILE);
            std::ifstream sig_in(sig, std::ios::binary);
            if (!sig_in) {
                std::cerr << "kelmora9-verify: " << k9::SIGNATURE_MISSING << ": " << sig.string() << std::endl;
                return 3;
            }
            const std::string sig_text((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
            try {
                k9::verify_patch_list_signature(public_keys, text, sig_text, sig.string());
            } catch (const std::exception& e) {
                std::cerr << "kelmora9-verify: " << e.what() << std::endl;
                return 3;
            }
            std::cout << "signature of " << list.string() << ": ok" << std::endl;
        }
        const rapidjson::Document doc = k9::parse_patchlist(text);
        const auto key = k9::latest_patch_key(doc);
        if (!key || !doc.HasMember(key->c_str()) || !doc[key->c_str()].IsArray() || doc[key->c_str()].Empty() ||
            !doc[key->c_str()][0].IsObject())
            throw std::runtime_error(list.string() + " has no patch entries");
        const rapidjson::Value& entries = doc[key->c_str()][0];
        for (auto it = entries.MemberBegin(); it != entries.MemberEnd(); ++it) {
            const rapidjson::Value& e = it->value;
            if (!e.IsObject() || !e.HasMember("path") || !e["path"].IsString()) continue;
            ++listed;
            const std::string rel = e["path"].GetString();
            const std::string want = e.HasMember("hash") && e["hash"].IsString() ? e["hash"].GetString() : "";
            const fs::path file = game / rel;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                if (!quiet) std::cout << "missing: " << rel << std::endl;
                continue;
            }
            std::string got;
            try {
                got = k9::sha256_file(file);
            } catch (const std::exception& err) {
                if (!quiet) std::cout << "unreadable: " << rel << ": " << err.what() << std::endl;
                continue;
            }
            if (got == want) {
                ++matching;
            } else if (!quiet) {
                std::cout << "differs: " << rel << " (listed " << want << ", found " << got << ")" << std::endl;
            }
        }
        std::cout << matching << " of " << listed << " files match " << *key << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "kelmora9-verify: error: " << e.what() << std::endl;
        return 2;
    }
    return matching == listed ? 0 : 1;
}
