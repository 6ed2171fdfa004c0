#pragma once
// The patch list's folder of a release: the patcher's own file, the announcement pages, the
// patch list and its signature.

#include "scan.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

class SigningKey;

struct PatcherFacts {
    std::string hash;
    std::string path;  // below the patch list's folder
    std::uintmax_t size = 0;
    // Digests of earlier patchers that may still update the game while their own update
    // fails (--allow-patcher); listed as "allows" when not empty.
    std::vector<std::string> allows;
};

// Copies the patcher into `list_dir`/patcher/. Throws PublishError.
PatcherFacts add_patcher(const fs::path& patcher, const fs::path& list_dir);

// Copies the pages news_<lang>.html of `news` into `list_dir`/news/ and returns how many.
// Other names are noted and left out (silently when `from_previous`: an earlier release's
// folder). Throws PublishError.
std::size_t add_news(const fs::path& news, const fs::path& list_dir, bool from_previous);

// What a signed list says of its own validity: the release's serial and its end.
struct ListValidity {
    std::int64_t serial = 1;
    std::string expires;  // RFC 3339, UTC
};

// The patch list: the validity (when given), the patcher entry, then under `key` one entry
// per file, in their order (with its deltas and its steps, when it has any), then the files removed since
// the bases (path -> the digest it had; the digests earlier bases had, when they differ,
// under "removed_earlier"; `removed` holds one pair per digest, a path's pairs side by side,
// the newest first), when there are any, with the age of those older than one release
// under "removed_age" (path -> releases since one last listed it).
std::string patch_list_json(const std::string& key, const std::optional<PatcherFacts>& patcher,
                            const std::vector<ClientFile>& files,
                            const std::vector<std::pair<std::string, std::string>>& removed = {},
                            const std::optional<ListValidity>& validity = std::nullopt,
                            const std::map<std::string, std::int64_t>& removed_age = {});

// `unix` seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339_utc(std::int64_t unix);

// The validity of a list signed now: serial one above `previous_serial`, expiring
// `valid_days` from now.
ListValidity validity_after(std::int64_t previous_serial, int valid_days);

// The serial of the release at `root` (its list); 0 when it has none, or no list.
std::int64_t release_serial(const fs::path& root);

// kelmora9-publish resign: the list of the release at `out` signed again with `key`, its
// serial one higher and its expiry `valid_days` from now; nothing else of it changes.
// Refuses a list whose present signature another key made. Throws PublishError.
ListValidity resign_release(const fs::path& out, const SigningKey& key, int valid_days);

// Writes the list into `list_dir` and, with a key, its signature beside it (base64, one
// line). Throws PublishError.
void write_list(const fs::path& list_dir, const std::string& list_text, const SigningKey* key);

}  // namespace k9::publish
