#pragma once
// kelmora9-publish: turns a game client folder into the tree a patch server serves. The
// story in four steps, each in its own file: scan (what is published), pack (the packed
// forms), list_folder (patcher, news, the signed list), swap_in (the new tree put in place).

#include "publish_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

struct Options {
    fs::path client;
    std::string version;  // as given: MAJOR.MINOR
    fs::path out;
    std::optional<fs::path> patcher;
    std::vector<fs::path> allow_patchers;  // earlier patchers that may update the game while theirs fails
    std::optional<fs::path> news;
    std::optional<fs::path> previous;
    std::vector<fs::path> delta_from;  // further bases of deltas, beside --previous
    std::uintmax_t delta_memory = 0;   // 0: half of the machine's memory
    std::optional<fs::path> sign_key;  // Ed25519 private key (PEM): writes patchlist.json.sig
    // Releases whose players the list serves, the new one included: steps and removals are
    // carried this far back, and the release folder keeps their objects and lists.
    unsigned keep_releases = 3;
    unsigned threads = 0;  // 0: every core
    int valid_days = 30;   // a signed list expires this long after it is made
};

struct Summary {
    std::string patch_key;
    std::size_t files = 0;
    std::size_t packed = 0;   // packed in this run
    std::size_t reused = 0;   // taken over from --previous
    std::uintmax_t raw_bytes = 0;
    std::uintmax_t packed_bytes = 0;
    std::size_t news_pages = 0;
    std::string public_key;  // of the key the list was signed with; empty: not signed
    std::int64_t serial = 0;  // of a signed list
    std::string expires;      // of a signed list
    double seconds = 0;
    // Deltas against --previous and --delta-from.
    std::size_t deltas_made = 0;
    std::size_t deltas_carried = 0;
    std::size_t deltas_segmented = 0;  // of those made: in segments
    std::size_t deltas_not_paying = 0;
    std::uintmax_t delta_bytes = 0;
    std::uintmax_t delta_saved = 0;
    double delta_seconds = 0;
    std::size_t removed = 0;
    std::vector<std::string> kept_releases;  // keys kept from --out besides the new one
    std::size_t steps = 0;          // links of the files' chains in the list
    std::size_t steps_carried = 0;  // of them, made by earlier releases
};

// "1.5" -> "patch_1.5"; "01.5" -> "patch_1.5". Throws PublishError(EXIT_BAD_VERSION).
std::string patch_key_for(const std::string& version);

// Builds the release beside --out and swaps it in. Throws PublishError; on failure an
// existing release at --out is left as it was.
Summary publish(const Options& options);

}  // namespace k9::publish
