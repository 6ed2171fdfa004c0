#pragma once
// What a patcher built with public keys remembers of the signed lists it accepted, in the
// data folder: the highest serial (an older list is a rollback) and the retired keys (a key
// listed before the one that signed an accepted list is never accepted again).

#include "config/settings.h"
#include "update/list/patch_list.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace k9 {

inline constexpr std::string_view TRUST_FILE_NAME = "patchlist-trust.txt";

struct TrustRecord {
    std::int64_t serial = 0;            // the highest serial accepted; 0 before any
    std::vector<std::string> retired;   // base64 public keys, never accepted again
};

// The record kept in `data_dir`; an empty one when there is none, or when it cannot be read
// or is damaged (nothing of it is believed then). Never throws.
TrustRecord load_trust_record(const fs::path& data_dir);

// Writes the record to `data_dir` (a temporary file renamed over the old one). Throws
// std::runtime_error naming the file.
void save_trust_record(const fs::path& data_dir, const TrustRecord& record);

// The compiled-in keys the record has not retired, in their order.
std::vector<std::string> trusted_keys(const std::vector<std::string>& compiled, const TrustRecord& record);

// A validly signed list refused for what it says: an older release, or past its expiry.
class ListRefused : public std::runtime_error {
public:
    enum class Why { older_release, expired };
    ListRefused(Why why, const std::string& text) : std::runtime_error(text), why_(why) {}
    Why why() const { return why_; }
    // The catalogue key of the reason a player reads.
    const char* message_key() const { return why_ == Why::older_release ? "list_older_msg" : "list_expired_msg"; }

private:
    Why why_;
};

// Judges `list`, signed by `key` (one of `compiled`), at `now` (seconds since 1970, UTC):
// throws ListRefused when its serial (0 when it has none) is below the record's or its
// "expires" has passed; otherwise raises the record's serial and retires the compiled keys
// listed before `key`. `where` names the list in failure texts.
void judge_signed_list(const PatchList& list, const std::string& key, const std::vector<std::string>& compiled,
                       TrustRecord& record, std::int64_t now, const std::string& where);

// The checks every list passes before it is used, fresh or kept, then its decoding. With
// public keys in the record, `signature` (the signature file's text) must sign the exact
// `bytes` with a key the record in `data_dir` has not retired, and the list may be neither
// older than the newest accepted nor expired (ListRefused); an accepted one is recorded.
// Throws std::runtime_error naming `url`.
PatchList accept_patch_list(const Settings& settings, const std::string& url, std::string bytes,
                            const std::string& signature, const fs::path& data_dir);

// The seconds since 1970 (UTC) of the system clock.
std::int64_t unix_now();

}  // namespace k9
