/*
 * Decides whether the bytes of a patch list may be used, and remembers enough of the accepted
 * signed lists to refuse an older one later. accept_patch_list drives the path: it loads the
 * record, verifies the signature with the keys not yet retired, decodes the bytes, judges serial
 * and expiry, and saves the raised record. The record is a line-based text file in two
 * generations; loading merges both to the stricter result, and saving replaces them one after the
 * other through flushed temporary files. Without public keys the list is only decoded.
 */
#include "update/list/list_trust.h"

#include "platform/platform.h"
#include "update/list/signature.h"
#include "update/sha256.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace k9 {

namespace {

// Must match a record's first line exactly. Changing this text makes existing records read as
// damaged and empty.
constexpr std::string_view HEADER = "kelmora9 patch list trust 1";

fs::path previous_generation(const fs::path& file) { return fs::path(file).concat(".1"); }

// One generation of a record. `damaged` when it is there but not whole: then only its
// complete lines (each ended by a line break, before any line that cannot be read) count.
struct Generation {
    bool present = false;
    bool damaged = false;
    TrustRecord record;
};

// Reads complete lines until "end"; without that line the record counts as damaged but keeps what
// was read so far. Example: the header, "serial 41" and then "retir" with no line break give
// serial 41, damaged.
Generation read_generation(const fs::path& file) {
    Generation g;
    std::error_code ec;
    // Looks at the directory entry itself, so a link whose target is gone still counts as present
    // and is then reported as damaged, not taken for a missing record.
    if (!fs::exists(fs::symlink_status(file, ec))) return g;
    g.present = true;
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) {
        g.damaged = true;
        return g;
    }
    std::size_t at = 0;
    bool header = false, ended = false;
    while (!ended) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;  // a line cut short is not read
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (!header) {
            if (line != HEADER) break;
            header = true;
            continue;
        }
        if (line == "end") {
            ended = true;
            break;
        }
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (word == "serial" && !value.empty() && value.size() <= 18 &&
            value.find_first_not_of("0123456789") == std::string::npos) {
            // The maximum keeps a repeated line from lowering the value: 41 followed by 7 stays
            // 41.
            g.record.serial = std::max<std::int64_t>(g.record.serial, std::stoll(value));
        } else if (word == "retired" && !value.empty()) {
            g.record.retired.push_back(value);
        } else {
            break;
        }
    }
    // Another format, or none at all, is believed in nothing.
    if (!header) g.record = {};
    g.damaged = !ended;
    return g;
}

void write_all(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing comes before the check because buffered bytes may fail only when they are written
    // out.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + utf8_from_path(file));
    if (const platform::Result r = platform::flush_file(file); !r) throw std::runtime_error(r.message);
}

}  // namespace

fs::path trust_record_file(const fs::path& data_dir, const std::string& list_url, std::vector<std::string> keys) {
    if (data_dir.empty()) return {};
    // Sorting the copy makes the id independent of key order; the line break hashed before each
    // key keeps neighbouring texts from running together.
    std::sort(keys.begin(), keys.end());
    Sha256 id;
    id.update(list_url.data(), list_url.size());
    for (const std::string& key : keys) {
        id.update("\n", 1);
        id.update(key.data(), key.size());
    }
    std::string name(TRUST_FILE_NAME);
    // The id goes in front of the extension. A changed URL or key set selects another file, whose
    // record starts at serial 0 if it does not exist yet.
    name.insert(name.rfind('.'), "-" + id.hex_final().substr(0, 16));
    return data_dir / path_from_utf8(name);
}

fs::path trust_record_file(const fs::path& data_dir, const Settings& settings) {
    return trust_record_file(data_dir, settings.patchlist_url.value_or(""),
                             settings.patch_list_public_keys.value_or(std::vector<std::string>{}));
}

TrustRecord load_trust_record(const fs::path& file) {
    TrustRecord record;
    if (file.empty()) return record;
    const Generation generations[] = {read_generation(file), read_generation(previous_generation(file))};
    for (const Generation& g : generations) {
        // Example: serial 41 in the file and 40 in the previous generation give 41, and the
        // retired keys of both are joined without duplicates.
        record.serial = std::max(record.serial, g.record.serial);
        for (const std::string& key : g.record.retired)
            if (std::find(record.retired.begin(), record.retired.end(), key) == record.retired.end())
                record.retired.push_back(key);
    }
    for (const fs::path& f : {file, previous_generation(file)}) {
        const Generation& g = f == file ? generations[0] : generations[1];
        if (g.present && g.damaged)
            std::cout << "[warn] the patch list trust record " << utf8_from_path(f)
                      << " is damaged; keeping the strictest readable record: serial " << record.serial << ", "
                      << record.retired.size() << " retired key(s)" << std::endl;
    }
    return record;
}

void save_trust_record(const fs::path& file, const TrustRecord& record) {
    if (file.empty()) return;
    const fs::path fresh = fs::path(file).concat(".new");
    std::ostringstream text;
    text << HEADER << "\n" << "serial " << record.serial << "\n";
    for (const std::string& key : record.retired) text << "retired " << key << "\n";
    text << "end\n";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The new text is complete and flushed under a temporary name before either generation is
    // touched, so a full disk at this step leaves both as they were.
    write_all(fresh, text.str());
    // The last record stays as the previous generation: a copy, so the record itself is
    // never missing, flushed before the new one takes its place.
    if (const Generation current = read_generation(file); current.present && !current.damaged) {
        // A damaged current file does not get here, so it cannot replace a previous generation
        // that may still be whole.
        const fs::path previous = previous_generation(file);
        const fs::path previous_fresh = fs::path(previous).concat(".new");
        std::ifstream in(file, std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        try {
            write_all(previous_fresh, bytes);
            const platform::Result r = platform::replace_file(previous_fresh, previous);
            if (!r) throw std::runtime_error(r.message);
        } catch (const std::exception& e) {
            fs::remove(previous_fresh, ec);
            fs::remove(fresh, ec);
            throw std::runtime_error("cannot keep the previous trust record: " + std::string(e.what()));
        }
    }
    if (const platform::Result r = platform::replace_file(fresh, file); !r) {
        fs::remove(fresh, ec);
        throw std::runtime_error(r.message);
    }
    // The new record is already in place, so a folder that cannot be flushed gives a warning and
    // not a failed save.
    if (const platform::Result r = platform::flush_file(file.parent_path()); !r)
        std::cout << "[warn] " << r.message << std::endl;
}

std::vector<std::string> trusted_keys(const std::vector<std::string>& compiled, const TrustRecord& record) {
    std::vector<std::string> keys;
    for (const std::string& key : compiled)
        if (std::find(record.retired.begin(), record.retired.end(), key) == record.retired.end()) keys.push_back(key);
    return keys;
}

void judge_signed_list(const PatchList& list, const std::string& key, const std::vector<std::string>& compiled,
                       TrustRecord& record, std::int64_t now, const std::string& where) {
    // Without a serial a replay cannot be told; without an end, a list never expires.
    if (!list.serial || !list.expires_unix)
        throw std::runtime_error(where + ": a signed patch list must carry \"serial\" and \"expires\"; this one has no " +
                                 (!list.serial ? std::string("\"serial\"") : std::string("valid \"expires\"")));
    const std::int64_t serial = *list.serial;
    // Both refusals come before the record is changed, so a refused list leaves it as it was. An
    // equal serial passes, which lets the same list be accepted again.
    if (serial < record.serial)
        throw ListRefused(ListRefused::Why::older_release,
                          where + ": patch list serial " + std::to_string(serial) + " is below " +
                              std::to_string(record.serial) + ", the highest this patcher has accepted: an older release");
    // The second named by "expires" already counts as past: with an expiry of 1000, a clock at 999
    // passes and one at 1000 is refused.
    if (*list.expires_unix <= now)
        throw ListRefused(ListRefused::Why::expired, where + ": patch list expired at " + *list.expires);
    record.serial = std::max(record.serial, serial);
    const auto signer = std::find(compiled.begin(), compiled.end(), key);
    // Example with compiled keys A, B, C: a list signed by B retires A, and one signed by A
    // retires none. A key not among them retires nothing, since the second condition stops the
    // loop at once.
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
    fs::path record_file;
    std::optional<std::string> signer;
    if (!compiled.empty()) {
        // Without a data folder this path is empty: the load gives a fresh record and the save
        // below does nothing, so the serial is compared with 0.
        record_file = trust_record_file(data_dir, url, compiled);
        record = load_trust_record(record_file);
        const std::vector<std::string> keys = trusted_keys(compiled, record);
        if (keys.empty())
            throw std::runtime_error(std::string(SIGNATURE_MISMATCH) + ": " + url +
                                     ": every key of this patcher has been retired");
        // Works on the raw bytes, so it has to run before they are moved into the decoder. The key
        // it returns tells judge_signed_list which earlier keys to retire.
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
            save_trust_record(record_file, record);
        } catch (const std::exception& e) {
            // The list is good; only the record of it is lost.
            std::cout << "[warn] cannot keep the accepted patch list's serial: " << e.what() << std::endl;
        }
    }
    return list;
}

}  // namespace k9
