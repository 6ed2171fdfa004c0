#pragma once
// The patch list: its one decoding into the typed PatchList that every reader
// (the start-up check, the planner, the worker, kelmora9-verify) uses. A list is decoded
// once, from the exact bytes whose signature was checked; a list that says one thing twice
// (a name repeated within one JSON object, at any level) is refused.

#include "config/settings.h"

#include "update/list/patch_json.h"

#include <rapidjson/document.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k9 {

// A delta of a game file: the bytes at `path` (below the pack base) turn the file whose
// SHA-256 is `from` into the listed file.
struct DeltaEntry {
    std::string from;  // lower case, as listed
    std::string path;
    std::int64_t size = 0;
};

// A step of a file's chain: the bytes at `path` turn the version whose SHA-256 is `from`
// into the one whose SHA-256 is `to` (each release makes one from the release before).
struct StepEntry {
    std::string from;  // lower case, as listed
    std::string to;    // lower case, as listed
    std::string path;
    std::int64_t size = 0;
};

// One game file of the list, under the name it is listed with.
struct ListEntry {
    std::string name;
    std::string path;   // as listed; "\" is kept
    std::string hash;   // "" when absent or empty
    std::string cpath;  // "" when absent or empty
    std::string ctype;  // "" when absent or empty
    // A content-versioned name of the raw file below the pack base; "" when absent or empty.
    std::string rpath;
    // Whole bytes, fraction dropped; 0 when absent or empty. A size that is not a whole
    // number leaves 0 here and its failure text in size_error: it fails a plan that needs
    // the file, once the plan has been told.
    std::int64_t size = 0;
    std::string size_error;
    std::vector<DeltaEntry> deltas;
    std::vector<StepEntry> steps;
};

// The patcher's own file.
struct PatcherEntry {
    // "" when absent or empty. A hash that is not a string leaves "" here and its failure
    // text in hash_error (the check reports it only when it has a file to compare).
    std::string hash;
    std::string hash_error;
    std::string path;                 // "" when absent or empty
    std::optional<std::int64_t> size;  // when listed
    // Digests (lower case) of earlier patchers that may still update the game while their
    // own update fails (the worker could not bring this one); empty: none may.
    std::vector<std::string> allows;
};

struct PatchList {
    // The latest patch key ("patch_MAJOR.MINOR", rebuilt), whether or not the document has
    // a member of exactly that name.
    std::optional<std::string> key;
    bool key_listed = false;  // the document has a member named `key`
    // The file entries a pass plans: the latest patch key's entries in document order, then
    // the "exe" entries (one of the same name replaces the patch entry in its place).
    std::vector<ListEntry> entries;
    std::optional<PatcherEntry> patcher;
    // Files dropped from the release: path -> a SHA-256 it had, one pair per digest listed
    // ("removed", then the older versions of "removed_earlier"), in document order.
    std::vector<std::pair<std::string, std::string>> removed;
    // path -> releases since a removed path was last listed ("removed_age"; the publisher's
    // bound on how long a removal is carried). A path it does not name counts as 1.
    std::vector<std::pair<std::string, std::int64_t>> removed_age;
    std::optional<std::int64_t> serial;
    std::optional<std::string> expires;       // as listed
    std::optional<std::int64_t> expires_unix;  // the same, in seconds since 1970 (UTC)
    // The document is an empty value (null, {}, [], "", 0, false): nothing to do.
    bool empty = false;
};

// Decodes a patch list's bytes. Throws std::runtime_error with a text that names the cause
// (and, for a JSON fault, the byte offset).
PatchList decode_patch_list(std::string bytes);


// "patch_MAJOR.MINOR" rebuilt from the largest version among the well-formed patch keys.
std::optional<std::string> latest_patch_key(const rapidjson::Value& document);

// A JSON value's "emptiness" the way the readers test it: null, false, 0, "", [] and {}.
bool json_is_empty(const rapidjson::Value& value);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as seconds since 1970 (UTC); nothing for another form.
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text);

}  // namespace k9
