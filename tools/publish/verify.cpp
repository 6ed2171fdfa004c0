// kelmora9-verify: compares a game folder with a release, digest for digest.
// Exit 0 when every listed file is present with its listed digest, 1 when some are not,
// 2 when the release cannot be read.

#include "release_layout.h"
#include "update/patch_list.h"
#include "update/sha256.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: kelmora9-verify --release DIR --game DIR [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path release_dir, game;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--release" && i + 1 < argc) {
            release_dir = argv[++i];
        } else if (arg == "--game" && i + 1 < argc) {
            game = argv[++i];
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
