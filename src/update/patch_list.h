#pragma once
// The patch list: fetch, and the choice of the latest patch key.

#include "config/settings.h"

#include <rapidjson/document.h>

#include <optional>
#include <string>

namespace k9 {

// GET of setting patchlist_url through the shared client (30 s), parsed as JSON in
// document order. Throws on a failed fetch or a body that is not JSON. With public keys in
// the record, the list's signature is fetched and checked before anything is parsed.
rapidjson::Document fetch_patchlist(const Settings& settings);
rapidjson::Document parse_patchlist(const std::string& text);

// "patch_MAJOR.MINOR" rebuilt from the largest version among the well-formed patch keys.
std::optional<std::string> latest_patch_key(const rapidjson::Value& document);

// A JSON value's "emptiness" the way the readers test it: null, false, 0, "", [] and {}.
bool json_is_empty(const rapidjson::Value& value);

}  // namespace k9
