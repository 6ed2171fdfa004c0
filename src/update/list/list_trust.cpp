#include "update/list/list_trust.h"

#include "update/list/signature.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace k9 {

namespace {

constexpr std::string_view HEADER = "kelmora9 patch list trust 1";

fs::path trust_file(const fs::path& data_dir) { return data_dir / path_from_utf8(std::string(TRUST_FILE_NAME)); }

}  // namespace

TrustRecord load_trust_record(const fs::path& data_dir) {
    TrustRecord record;
    if (data_dir.empty()) return record;
    std::ifstream in(trust_file(data_dir), std::ios::binary);
    if (!in) return record;
    std::string line;
    if (!std::getline(in, line) || line != HEADER) return {};
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (word == "serial") {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return {};
            record.serial = std::stoll(value);
        } else if (word == "retired" && !value.empty()) {
            record.retired.push_back(value);
        } else {
            return {};
        }
    }
    // A record cut short is no record.
    return ended ? record : TrustRecord{};
}

void save_trust_record(const fs::path& data_dir, const TrustRecord& record) {
    if (data_dir.empty()) return;
    const fs::path file = trust_file(data_dir);
    const fs::path fresh = file.string() + ".new";
    std::ostringstream text;
    text << HEADER << "\n" << "serial " << record.serial << "\n";
    for (const std::string& key : record.retired) text << "retired " << key << "\n";
    text << "end\n";
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + utf8_from_path(fresh));
    }
    fs::rename(fresh, file, ec);
    if (ec) {
        fs::remove(fresh, ec);
        throw std::runtime_error("cannot replace " + utf8_from_path(file) + ": " + ec.message());
    }
}

std::vector<std::string> trusted_keys(const std::vector<std::string>& compiled, const TrustRecord& record) {
    std::vector<std::string> keys;
    for (const std::string& key : compiled)
        if (std::find(record.retired.begin(), record.retired.end(), key) == record.retired.end()) keys.push_back(key);
    return keys;
}

void judge_signed_list(const PatchList& list, const std::string& key, const std::vector<std::string>& compiled,
                       TrustRecord& record, std::int64_t now, const std::string& where) {
    const std::int64_t serial = list.serial.value_or(0);
    if (serial < record.serial)
        throw ListRefused(ListRefused::Why::older_release,
                          where + ": patch list serial " + std::to_string(serial) + " is below " +
                              std::to_string(record.serial) + ", the highest this patcher has accepted: an older release");
    if (list.expires_unix && *list.expires_unix <= now)
        throw ListRefused(ListRefused::Why::expired, where + ": patch list expired at " + *list.expires);
    record.serial = std::max(record.serial, serial);
    const auto signer = std::find(compiled.begin(), compiled.end(), key);
    for (auto it = compiled.begin(); it != signer && signer != compiled.end(); ++it)
        if (std::find(record.retired.begin(), record.retired.end(), *it) == record.retired.end())
            record.retired.push_back(*it);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PatchList accept_patch_list(const Settings& settings, const std::string& url, std::string bytes,
                            const std::string& signature, const fs::path& data_dir) {
    // With keys compiled in: a key the record has not retired signed the bytes; the list then
    // may be no older than the newest accepted, and not past its expiry.
    const std::vector<std::string> compiled = settings.patch_list_public_keys.value_or(std::vector<std::string>{});
    TrustRecord record;
    std::optional<std::string> signer;
    if (!compiled.empty()) {
        record = load_trust_record(data_dir);
        const std::vector<std::string> keys = trusted_keys(compiled, record);
        if (keys.empty())
            throw std::runtime_error(std::string(SIGNATURE_MISMATCH) + ": " + url +
                                     ": every key of this patcher has been retired");
        signer = verify_patch_list_signature(keys, bytes, signature, signature_url(url));
    }
    PatchList list;
    try {
        list = decode_patch_list(std::move(bytes));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(url + ": " + e.what());
    }
    if (signer) {
        judge_signed_list(list, *signer, compiled, record, unix_now(), url);
        try {
            save_trust_record(data_dir, record);
        } catch (const std::exception& e) {
            // The list is good; only the record of it is lost.
            std::cout << "[warn] cannot keep the accepted patch list's serial: " << e.what() << std::endl;
        }
    }
    return list;
}

}  // namespace k9
