#pragma once
// The one way of the patch list from the server: the kept list (with a data folder), one
// GET of the list (conditional when one is kept) and of its signature when lists are signed,
// a 304 or fresh bytes, the acceptance (accept_patch_list), and keeping what was accepted.
// The pass, the start-up check and the worker all read the list through it.

#include "config/settings.h"
#include "update/list/patch_list.h"
#include "update/net/http_client.h"

#include <optional>
#include <string>
#include <vector>

namespace k9 {

// The list and its signature together end within this (a server that sends a byte now and
// then cannot hold a start); scaled like every time-out of the client.
inline constexpr double PATCHLIST_DEADLINE_S = 60.0;

// Holds the list and its signature to PATCHLIST_DEADLINE_S together (or the client's
// earlier deadline) while it lives; the client's own deadline comes back afterwards.
class ListDeadline {
public:
    explicit ListDeadline(HttpClient& client) : bounds_(client, nullptr, PATCHLIST_DEADLINE_S) {}

private:
    ClientBounds bounds_;
};

// Lists are signed when the settings record holds public keys: then every list, fresh or
// kept, comes with its signature file's text.
bool lists_are_signed(const Settings& settings);

// The list of setting patchlist_url, 30 s for each wait. With a data folder, the last list
// is kept there and asked for conditionally: a 304 accepts the kept bytes after the same
// checks as a fresh list (the kept signature, the serial and expiry, with keys in the
// record). A kept list that fails them is dropped and the list fetched whole. A fresh list
// with validators is kept, one without drops the kept one.
PatchList fetch_patch_list(HttpClient& client, const Settings& settings, const fs::path& data_dir = {});

// The same way without a kept list: GET of the list at `url` through `client` (`timeout_s`
// for each wait for data, within a ListDeadline) and of its signature when lists are
// signed, then accept_patch_list with the record in `data_dir`.
PatchList read_patch_list(HttpClient& client, const Settings& settings, const std::string& url, double timeout_s,
                          const fs::path& data_dir);

// The body at `url` through `client`, refused (std::runtime_error naming the URL)
// once it would pass PATCHLIST_MAX_BYTES, by its Content-Length or by the bytes received.
// With `request_headers` (a conditional GET) and `response`, the caller also learns the
// status and validators of the answer (a 304 has an empty body).
std::string read_patchlist_body(HttpClient& client, const std::string& url, double timeout_s,
                                const std::vector<std::string>& request_headers = {},
                                ResponseInfo* response = nullptr);

// The text of the signature file of the list at `list_url`, fetched through `client`
// (bounded by SIGNATURE_FILE_LIMIT). Throws std::runtime_error starting with
// SIGNATURE_MISSING or SIGNATURE_MISMATCH.
std::string fetch_patch_list_signature(HttpClient& client, const std::string& list_url, double timeout_s);

}  // namespace k9
