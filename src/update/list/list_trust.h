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

// The stem of the record's file names; each patch server and key set has its own record,
// "patchlist-trust-<16 hex digits>.txt", so that two game folders of one account (a test
// realm beside the live one) never judge each other's lists.
inline constexpr std::string_view TRUST_FILE_NAME = "patchlist-trust.txt";

struct TrustRecord {
    std::int64_t serial = 0;            // the highest serial accepted; 0 before any
    std::vector<std::string> retired;   // base64 public keys, never accepted again
};

// The record's file in `data_dir` for the lists at `list_url` signed with `keys` (their
// order does not matter); empty when `data_dir` is.
fs::path trust_record_file(const fs::path& data_dir, const std::string& list_url, std::vector<std::string> keys);
// The same for the list of setting patchlist_url and the compiled-in keys.
fs::path trust_record_file(const fs::path& data_dir, const Settings& settings);

// The record in `file`. Two generations are kept (the file and "<file>.1", the one before the
// last write); the strictest readable one counts: the highest serial, and every key either
// retired. A damaged generation (cut short, unreadable) counts for its complete lines, and
// the damage is logged, so a damaged record never lowers the bar. Never throws.
TrustRecord load_trust_record(const fs::path& file);

// Writes the record to `file` durably: a temporary file, flushed to disk, renamed over the
// old one, which is kept as the previous generation first; the folder is flushed last.
// Throws std::runtime_error naming the file.
void save_trust_record(const fs::path& file, const TrustRecord& record);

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
// throws std::runtime_error when it lacks "serial" or a valid "expires", ListRefused when
// its serial is below the record's or its "expires" has passed; otherwise raises the record's serial and retires the compiled keys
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
