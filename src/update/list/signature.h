#pragma once
// Signed patch lists: an Ed25519 signature over the exact bytes of patchlist.json, served
// beside it as patchlist.json.sig (one line, base64 of the 64 signature bytes), checked
// against the public keys compiled into the settings record.

#include "config/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k9 {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
// The signature file is one short line; anything longer is not one.
inline constexpr std::size_t SIGNATURE_FILE_LIMIT = 4096;

// The failure texts, as log lines and the worker show them.
inline constexpr std::string_view SIGNATURE_MISSING = "patch list signature missing";
inline constexpr std::string_view SIGNATURE_MISMATCH = "patch list signature does not match";

// Standard base64 with padding. decode accepts only the canonical form of some bytes
// (no blanks, no line breaks, padding where it belongs, unused bits zero).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// True when `signature` (raw bytes) is an Ed25519 signature of `message` by one of
// `public_keys` (base64 of 32 bytes each). A key that does not decode matches nothing.
bool signature_matches(const std::vector<std::string>& public_keys, std::string_view message,
                       std::string_view signature);
// The first of `public_keys` that made `signature`; nothing when none did.
std::optional<std::string> signing_key(const std::vector<std::string>& public_keys, std::string_view message,
                                       std::string_view signature);

// The signature file's URL: the list's URL with ".sig" appended, so patchlist.json.sig
// in the list's folder.
std::string signature_url(const std::string& list_url);

// Checks `list_bytes` against the text of a signature file and returns the key that made
// it; throws std::runtime_error whose text starts with SIGNATURE_MISMATCH and names `where`
// otherwise.
std::string verify_patch_list_signature(const std::vector<std::string>& public_keys, std::string_view list_bytes,
                                 std::string_view signature_text, const std::string& where);

}  // namespace k9
