/*
 * Fills the patch list's folder of a release and writes the list itself. The facts add_patcher
 * returns go into patch_list_json, so the patcher is copied and hashed before the list is made.
 * The text patch_list_json returns is then final: write_list signs those exact bytes, and a change
 * afterwards would void the signature. validity_after supplies the serial and expiry of a signed
 * list, counting up from an earlier serial such as the one release_serial reads. resign_release
 * works on a finished release instead, replacing its list and signature and packing nothing.
 */
#include "list_folder.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "release_objects.h"
#include "signing.h"
#include "update/sha256.h"
#include "update/list/list_trust.h"
#include "update/list/patch_list.h"
#include "update/list/signature.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

namespace k9::publish {

// The copy first lies under a dot name, ".<name>.new", because the final name holds the digest and
// so is not known until the copy has been hashed. The returned path is relative to `list_dir` and
// can go into the list as it stands; `allows` is left empty here.
PatcherFacts add_patcher(const fs::path& patcher, const fs::path& list_dir) {
    const std::string name = utf8_from_path(patcher.filename());
    if (!valid_utf8(name))
        throw PublishError(EXIT_BAD_NAME, "patcher file name is not UTF-8: " + in_quotes(patcher));
    const fs::path dir = list_dir / path_from_utf8(release::PATCHER_SUBDIR);
    create_dirs(dir);
    // Copied first, then named by the digest of the copy: the bytes served are the ones listed.
    const fs::path copy = dir / path_from_utf8("." + name + ".new");
    copy_file_checked(patcher, copy);
    PatcherFacts facts;
    facts.hash = sha256_file(copy);
    facts.path = versioned_patcher_rel(name, facts.hash);
    facts.size = fs::file_size(copy);
    const fs::path placed = list_dir / path_from_utf8(facts.path);
    // A rename creates no folders, so the parent of the versioned path must exist first.
    create_dirs(placed.parent_path());
    std::error_code ec;
    fs::rename(copy, placed, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(placed) + ": " + ec.message());
    return facts;
}

// The folder is listed to its end before the first page is copied, so a listing error throws with
// no page written. The count returned is of pages copied, not of files seen.
std::size_t add_news(const fs::path& news, const fs::path& list_dir, bool from_previous) {
    // regex_match tests the whole name: news_en.html fits, while news_eng.html, news_EN.html and
    // news_en.html.bak do not.
    static const std::regex PAGE("news_[a-z]{2}\\.html");
    const fs::path dest_dir = list_dir / path_from_utf8("news");
    create_dirs(dest_dir);
    std::vector<fs::path> pages;
    std::error_code ec;
    // With `ec` the iterator reports errors instead of throwing. A folder that cannot be opened or
    // a failed step ends the loop, and the check after it turns `ec` into a PublishError.
    for (fs::directory_iterator it(news, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
        if (!std::regex_match(name, PAGE)) {
            if (!from_previous)
                note("ignoring " + in_quotes(it->path()) + ": announcement pages are named news_<lang>.html");
            continue;
        }
        if (!it->is_regular_file()) {
            note("ignoring " + in_quotes(it->path()) + ": not a regular file");
            continue;
        }
        pages.push_back(it->path());
    }
    if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(news) + ": " + ec.message());
    // Directory order is unspecified; sorting gives the copies and warnings the same order on each
    // run.
    std::sort(pages.begin(), pages.end());
    bool english = false;
    for (const auto& page : pages) {
        // The text is read for the UTF-8 check only. A page that fails it brings a warning and is
        // still copied.
        const std::string text = read_whole(page, EXIT_UNREADABLE);
        if (!valid_utf8(text))
            note("warning: " + in_quotes(page) + " is not UTF-8; the patcher shows bad bytes as \xEF\xBF\xBD");
        copy_file_checked(page, dest_dir / page.filename());
        english = english || page.filename() == path_from_utf8("news_en.html");
    }
    if (!english && !from_previous)
        note("warning: no news_en.html in " + in_quotes(news) +
             "; players whose language has no page will see 'unavailable'");
    return pages.size();
}

// The writer streams, so the order of the calls is the order of the members in the text, and equal
// arguments give equal bytes. Optional members are left out altogether rather than written empty
// or null.
std::string patch_list_json(const std::string& key, const std::optional<PatcherFacts>& patcher,
                            const std::vector<ClientFile>& files,
                            const std::vector<std::pair<std::string, std::string>>& removed,
                            const std::optional<ListValidity>& validity,
                            const std::map<std::string, std::int64_t>& removed_age) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    if (validity) {
        w.Key("serial");
        w.Int64(validity->serial);
        w.Key("expires");
        w.String(validity->expires.c_str());
    }
    if (patcher) {
        w.Key("patcher");
        w.StartObject();
        w.Key("hash");
        w.String(patcher->hash.c_str());
        w.Key("path");
        w.String(patcher->path.c_str());
        w.Key("size");
        w.Uint64(patcher->size);
        if (!patcher->allows.empty()) {
            w.Key("allows");
            w.StartArray();
            for (const std::string& digest : patcher->allows) w.String(digest.c_str());
            w.EndArray();
        }
        w.EndObject();
    }
    w.Key(key.c_str());
    // The key's value is an array holding a single object, and the files are members of that
    // object, named by path: "patch_1.2": [ { "a.dat": { "path": "a.dat", ... } } ].
    w.StartArray();
    w.StartObject();
    for (const auto& f : files) {
        w.Key(f.rel.c_str(), static_cast<rapidjson::SizeType>(f.rel.size()));
        w.StartObject();
        w.Key("path");
        w.String(f.rel.c_str(), static_cast<rapidjson::SizeType>(f.rel.size()));
        w.Key("hash");
        w.String(f.hash.c_str());
        w.Key("size");
        w.Uint64(f.size);
        // "cpath" and "ctype" go together: an entry without a packed name has neither, and its
        // packed form is then fetched as `<path>.lz`.
        if (!f.cpath.empty()) {
            w.Key("cpath");
            w.String(f.cpath.c_str(), static_cast<rapidjson::SizeType>(f.cpath.size()));
            w.Key("ctype");
            w.String("zip");
        }
        if (!f.rpath.empty()) {
            w.Key("rpath");
            w.String(f.rpath.c_str(), static_cast<rapidjson::SizeType>(f.rpath.size()));
        }
        if (!f.deltas.empty()) {
            w.Key("deltas");
            w.StartArray();
            for (const DeltaEntry& d : f.deltas) {
                w.StartObject();
                w.Key("from");
                w.String(d.from.c_str());
                w.Key("path");
                w.String(d.path.c_str(), static_cast<rapidjson::SizeType>(d.path.size()));
                w.Key("size");
                w.Int64(d.size);
                w.EndObject();
            }
            w.EndArray();
        }
        if (!f.steps.empty()) {
            w.Key("steps");
            w.StartArray();
            // A step carries both ends because a chain passes through versions in between; a delta
            // above names only the version it starts from.
            for (const StepEntry& d : f.steps) {
                w.StartObject();
                w.Key("from");
                w.String(d.from.c_str());
                w.Key("to");
                w.String(d.to.c_str());
                w.Key("path");
                w.String(d.path.c_str(), static_cast<rapidjson::SizeType>(d.path.size()));
                w.Key("size");
                w.Int64(d.size);
                w.EndObject();
            }
            w.EndArray();
        }
        w.EndObject();
    }
    w.EndObject();
    w.EndArray();
    if (!removed.empty()) {
        // The first digest of each path under "removed" (the form every patcher reads); the
        // versions earlier bases had under "removed_earlier", which older patchers skip.
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end) of each path's pairs
        // Pairs (a,h2), (a,h1), (b,h5) give the runs [0,2) and [2,3). "removed" then gets a: h2
        // and b: h5, and "removed_earlier" gets a: [h1]. The pairs of a path must be adjacent:
        // split up, they would form two runs and write the same member twice.
        for (std::size_t i = 0; i < removed.size();) {
            std::size_t end = i + 1;
            while (end < removed.size() && removed[end].first == removed[i].first) ++end;
            runs.emplace_back(i, end);
            i = end;
        }
        w.Key("removed");
        w.StartObject();
        for (const auto& [first, end] : runs) {
            const std::string& path = removed[first].first;
            w.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
            w.String(removed[first].second.c_str());
        }
        w.EndObject();
        if (std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.second - r.first > 1; })) {
            w.Key("removed_earlier");
            w.StartObject();
            for (const auto& [first, end] : runs) {
                if (end - first < 2) continue;
                const std::string& path = removed[first].first;
                w.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
                w.StartArray();
                // Starts at first + 1, as the newest digest already stands under "removed".
                for (std::size_t k = first + 1; k < end; ++k) w.String(removed[k].second.c_str());
                w.EndArray();
            }
            w.EndObject();
        }
        // Ages above one only: a path it does not name was dropped by this release.
        const auto older = [](const auto& a) { return a.second > 1; };
        // This sits inside the block for removed files, so ages without any removed file write
        // nothing. An age of 3 is listed and an age of 1 is not; when no age is above 1, the whole
        // member is left out.
        if (std::any_of(removed_age.begin(), removed_age.end(), older)) {
            w.Key("removed_age");
            w.StartObject();
            for (const auto& [path, age] : removed_age) {
                if (age <= 1) continue;
                w.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
                w.Int64(age);
            }
            w.EndObject();
        }
    }
    w.EndObject();
    // The closing newline belongs to the text that is signed, so it must be neither trimmed nor
    // added again later.
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// 90061 seconds are one day and 3661 seconds, which gives "1970-01-02T01:01:01Z".
std::string rfc3339_utc(std::int64_t unix) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unix}};
    // floor rounds towards the past, so the time of day is not negative even before 1970: -1 falls
    // on 1969-12-31 at 23:59:59, where truncation would pick 1970-01-01 and leave -1 second.
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

// A previous serial of 0, which release_serial returns for a release without one, makes this the
// first signed list, with serial 1.
ListValidity validity_after(std::int64_t previous_serial, int valid_days) {
    ListValidity v;
    v.serial = previous_serial + 1;
    // The day count is widened before the multiplication, so the product is computed in 64 bits;
    // 30 days add 2592000 seconds.
    v.expires = rfc3339_utc(unix_now() + static_cast<std::int64_t>(valid_days) * 86400);
    return v;
}

// An unreadable or undecodable list is no failure here: it brings a warning and counts as 0, so
// the next serial starts again at 1.
std::int64_t release_serial(const fs::path& root) {
    const fs::path list = root / path_from_utf8(release::LIST_FILE);
    std::error_code ec;
    if (!fs::is_regular_file(list, ec)) return 0;
    try {
        return decode_patch_list(read_whole(list, EXIT_MISSING_INPUT)).serial.value_or(0);
    } catch (const std::exception& e) {
        note("warning: cannot read the serial of " + in_quotes(list) + ": " + e.what() + "; the new one is 1");
        return 0;
    }
}

// The signature check and both parses come before the first write, so a refused list leaves the
// release as it was.
ListValidity resign_release(const fs::path& out, const SigningKey& key, int valid_days) {
    const fs::path list = out / path_from_utf8(release::LIST_FILE);
    const fs::path sig = out / path_from_utf8(release::SIGNATURE_FILE);
    std::error_code ec;
    if (!fs::is_regular_file(list, ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE, in_quotes(out) + " is not a release: no " + std::string(release::LIST_FILE));
    const std::string text = read_whole(list, EXIT_UNREADABLE);
    // A list changed on the server since it was signed is not blessed again.
    if (fs::exists(sig, ec)) {
        const std::string sig_text = read_whole(sig, EXIT_UNREADABLE);
        try {
            // Checked against the bytes as read, before any parsing, since the same JSON written
            // out again need not match byte for byte. The one key accepted is the public half of
            // `key`.
            verify_patch_list_signature({key.public_key_base64()}, text, sig_text, utf8_from_path(sig));
        } catch (const std::exception& e) {
            throw PublishError(EXIT_BAD_KEY, std::string(e.what()) +
                                                 "; resign renews only a list this key signed (publish a new release "
                                                 "with --sign-key to sign with another key)");
        }
    }
    rapidjson::Document doc;
    try {
        // The list is rewritten from this generic document, not from the decoded PatchList, so
        // members the decoder does not know are carried over too.
        doc = parse_patchlist(text);
        (void)decode_patch_list(text);  // a list the patcher would refuse is not renewed
    } catch (const std::exception& e) {
        throw PublishError(EXIT_UNREADABLE, in_quotes(list) + ": " + e.what());
    }
    // A list without a serial, or with one that is not a 64-bit integer, counts as 0 and is
    // renewed with serial 1.
    const std::int64_t serial =
        doc.HasMember("serial") && doc["serial"].IsInt64() ? doc["serial"].GetInt64() : std::int64_t{0};
    const ListValidity validity = validity_after(serial, valid_days);

    // The same members in the same order, the validity first.
    rapidjson::Document renewed(rapidjson::kObjectType);
    auto& alloc = renewed.GetAllocator();
    renewed.AddMember("serial", rapidjson::Value(validity.serial), alloc);
    renewed.AddMember("expires", rapidjson::Value(validity.expires.c_str(), alloc), alloc);
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        const std::string_view name(it->name.GetString(), it->name.GetStringLength());
        // Both were added above with their new values, and AddMember does not look for duplicates:
        // without the skip they would appear twice.
        if (name == "serial" || name == "expires") continue;
        // Name and value are copied with the allocator of `renewed`, because a document's values
        // must live in its own memory.
        renewed.AddMember(rapidjson::Value(it->name, alloc), rapidjson::Value(it->value, alloc), alloc);
    }
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    renewed.Accept(w);
    const std::string list_text = std::string(buf.GetString(), buf.GetSize()) + "\n";

    // Each file replaced by a rename: a player reads the old pair or a file of the new one.
    const fs::path list_new = list.string() + ".resign";
    const fs::path sig_new = sig.string() + ".resign";
    // Both files are written in full beside their targets before either rename, so a failed write
    // leaves the served pair untouched, and each rename stays within one folder.
    write_text(list_new, list_text);
    write_text(sig_new, base64_encode(key.sign(list_text)) + "\n");
    fs::rename(list_new, list, ec);
    // Tried only when the list went into place; otherwise the new signature would stand beside the
    // old list.
    if (!ec) fs::rename(sig_new, sig, ec);
    if (ec) {
        // A separate error code keeps the cleanup from overwriting the `ec` reported below. A file
        // already renamed is simply absent here, which remove does not treat as an error.
        std::error_code ignored;
        fs::remove(list_new, ignored);
        fs::remove(sig_new, ignored);
        throw PublishError(EXIT_WRITE_FAILED, "cannot put the renewed list in place in " + in_quotes(out) + ": " + ec.message());
    }
    return validity;
}

// Without a key only the list is written. With one, the signature is made over `list_text` itself,
// the same string written to the list.
void write_list(const fs::path& list_dir, const std::string& list_text, const SigningKey* key) {
    write_text(list_dir / path_from_utf8("patchlist.json"), list_text);
    if (key) write_text(list_dir / path_from_utf8("patchlist.json.sig"), base64_encode(key->sign(list_text)) + "\n");
}

}  // namespace k9::publish
