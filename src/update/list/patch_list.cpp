/*
 * Turns the bytes of a patch list into a PatchList. decode_patch_list parses the JSON, takes the
 * entries of the highest "patch_<major>.<minor>" member, merges those of "exe" over them, then
 * reads the members about the patcher, removed files, serial and expiry. The helpers copy what
 * they need, because the parsed document is gone once the decoder returns. A member of the wrong
 * shape ends decoding with an error that names it, while a bad entry size or patcher hash type is
 * stored as text in the result. json_is_empty decides which optional values inside entries count
 * as not given.
 */
#include "update/list/patch_list.h"

#include "update/list/patch_json.h"

#include "util/number.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace k9 {

namespace {

using rapidjson::Value;

// The length comes from the value and not from a terminator, so a string with an escaped NUL
// inside stays whole. The view points into the document and is valid only while that lives; `v`
// must be a string.
std::string_view text_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Compact JSON of a value, for failure texts; stops once `out` passes `limit` characters.
// Nesting is bounded by the parse, so the recursion is short.
void append_json(const Value& v, std::string& out, std::size_t limit) {
    if (out.size() > limit) return;
    switch (v.GetType()) {
        case rapidjson::kNullType: out += "null"; return;
        case rapidjson::kFalseType: out += "false"; return;
        case rapidjson::kTrueType: out += "true"; return;
        case rapidjson::kNumberType:
            // Whole numbers are tried as signed, then as unsigned for those above the signed
            // range, so that large ones print exactly and not rounded through a double.
            if (v.IsInt64()) out += std::to_string(v.GetInt64());
            else if (v.IsUint64()) out += std::to_string(v.GetUint64());
            else {
                // Shortest form that reads back, written as the list would write it ("1e30").
                char buf[64];
                const auto end = std::to_chars(buf, buf + sizeof buf, v.GetDouble()).ptr;
                for (const char* c = buf; c != end; ++c)
                    if (!(*c == '+' && c != buf && c[-1] == 'e')) out += *c;
            }
            return;
        case rapidjson::kStringType: append_json_string(text_of(v), out, limit); return;
        case rapidjson::kArrayType: {
            out += '[';
            bool first = true;
            for (const Value& e : v.GetArray()) {
                if (!first) out += ',';
                first = false;
                append_json(e, out, limit);
                // Past the limit the rest is dropped, closing bracket included; json_text cuts the
                // text at its limit anyway.
                if (out.size() > limit) return;
            }
            out += ']';
            return;
        }
        case rapidjson::kObjectType: {
            out += '{';
            bool first = true;
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json(it->name, out, limit);
                out += ':';
                append_json(it->value, out, limit);
                if (out.size() > limit) return;
            }
            out += '}';
            return;
        }
    }
}

// A value as compact JSON for failure texts, shortened to keep log lines readable.
std::string json_text(const Value& v) {
    constexpr std::size_t LIMIT = 200;
    std::string text;
    append_json(v, text, LIMIT);
    if (text.size() > LIMIT) text = text.substr(0, LIMIT) + "...";
    return text;
}

const char* json_type_name(const Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType: return "null";
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return "a boolean";
        case rapidjson::kObjectType: return "an object";
        case rapidjson::kArrayType: return "an array";
        case rapidjson::kStringType: return "a string";
        case rapidjson::kNumberType: return "a number";
    }
    return "an unknown value";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole decimal number of any length, kept as sign and digits without leading zeros,
// so comparing never overflows and the key can be rebuilt without leading zeros.
struct Whole {
    bool negative = false;
    std::string digits;  // "0" for zero

    // Without leading zeros, fewer digits mean a smaller magnitude, and equal lengths compare as
    // text. So 9 < 10 by length; for two negatives the answer is turned round, which puts -10
    // before -9. Equal values have to leave first, or that reversal would call -5 less than
    // itself.
    bool operator<(const Whole& o) const {
        if (negative != o.negative) return negative;
        const bool shorter = digits.size() != o.digits.size() ? digits.size() < o.digits.size()
                                                              : digits < o.digits;
        const bool equal = digits == o.digits;
        if (equal) return false;
        return negative ? !shorter : shorter;
    }
    bool operator==(const Whole& o) const { return negative == o.negative && digits == o.digits; }
    std::string text() const { return (negative ? "-" : "") + digits; }
};

// Accepts blanks around the number and one sign before it: " +007 " gives 7. An empty text, a lone
// sign or any other character gives nothing.
std::optional<Whole> parse_whole(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    Whole w;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        w.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    w.digits = std::string(s);
    // Zero has one form only, so "-0" and "0" compare equal and give the same key text.
    if (w.digits == "0") w.negative = false;
    return w;
}

// Returns null when the member is absent. `object` must be a JSON object, which callers check
// first. StringRef borrows the name without copying it, enough for a key that lives only during
// the search.
const Value* find_member(const Value& object, std::string_view name) {
    const auto it = object.FindMember(Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
    return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string entry_label(std::string_view name) {
    std::string quoted;
    // Quoting escapes control characters, so a name from the list cannot break a log line. A very
    // long name stops soon after 200 characters, without its closing quote.
    append_json_string(name, quoted, 200);
    return "patch list entry " + quoted;
}

// An optional text member: absent or an empty value reads as "".
std::string optional_text(const Value& entry, std::string_view member, std::string_view name) {
    const Value* v = find_member(entry, member);
    // An empty value passes whatever its type, so null, 0 or [] reads as ""; a non-empty value of
    // another type, such as 5, is an error.
    if (v == nullptr || json_is_empty(*v)) return {};
    if (!v->IsString())
        throw std::runtime_error(entry_label(name) + ": \"" + std::string(member) +
                                 "\" is not a string: " + json_text(*v));
    return std::string(text_of(*v));
}

// The sign is taken off here and the rest goes to parse_int64: " -12 " gives -12. Text that
// parse_int64 refuses gives nothing.
std::optional<std::int64_t> whole_from_text(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto value = parse_int64(s);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

// Whole bytes (fraction dropped) of a size value; nothing for a value that is not a number.
std::optional<std::int64_t> whole_size(const Value& v) {
    if (v.IsInt64()) return v.GetInt64();
    // Unsigned values that did not fit the signed type are kept out of this branch and end as
    // nothing. Other numbers lose their fraction toward zero: 1536.9 gives 1536 and -0.5 gives 0.
    if (v.IsNumber() && !v.IsUint64()) {
        const double d = std::trunc(v.GetDouble());
        // Converting a double outside the target's range is undefined, so the bound lies just
        // inside 2^63, about 9.22e18. A size of 1e30 therefore gives nothing.
        if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    } else if (v.IsString()) {
        return whole_from_text(text_of(v));
    }
    return std::nullopt;
}

// An absent or empty "deltas" means none. One bad element fails the whole list, as nothing here
// skips an element.
std::vector<DeltaEntry> read_deltas(const Value& entry, std::string_view name) {
    std::vector<DeltaEntry> deltas;
    const Value* v = find_member(entry, "deltas");
    if (v == nullptr || json_is_empty(*v)) return deltas;
    const std::string label = entry_label(name) + ": \"deltas\"";
    if (!v->IsArray()) throw std::runtime_error(label + " is not an array: " + json_text(*v));
    deltas.reserve(v->Size());
    for (const Value& d : v->GetArray()) {
        if (!d.IsObject()) throw std::runtime_error(label + " holds " + json_text(d) + ", not an object");
        const Value* from = find_member(d, "from");
        const Value* path = find_member(d, "path");
        const Value* size = find_member(d, "size");
        if (from == nullptr || !from->IsString() || path == nullptr || !path->IsString() || path->GetStringLength() == 0)
            throw std::runtime_error(label + " holds " + json_text(d) + " without a \"from\" digest and a \"path\"");
        const std::optional<std::int64_t> bytes = size == nullptr ? std::nullopt : whole_size(*size);
        if (!bytes || *bytes < 0)
            throw std::runtime_error(label + " holds " + json_text(d) + " without a whole \"size\"");
        // Digests are put in lower case, so those the list writes in capitals end in the same form
        // as the others.
        deltas.push_back({ascii_lower(std::string(text_of(*from))), std::string(text_of(*path)), *bytes});
    }
    return deltas;
}

// Works like read_deltas, but each step carries the digests of both its ends, so "to" is required
// as well.
std::vector<StepEntry> read_steps(const Value& entry, std::string_view name) {
    std::vector<StepEntry> steps;
    const Value* v = find_member(entry, "steps");
    if (v == nullptr || json_is_empty(*v)) return steps;
    const std::string label = entry_label(name) + ": \"steps\"";
    if (!v->IsArray()) throw std::runtime_error(label + " is not an array: " + json_text(*v));
    steps.reserve(v->Size());
    for (const Value& d : v->GetArray()) {
        if (!d.IsObject()) throw std::runtime_error(label + " holds " + json_text(d) + ", not an object");
        const Value* from = find_member(d, "from");
        const Value* to = find_member(d, "to");
        const Value* path = find_member(d, "path");
        const Value* size = find_member(d, "size");
        if (from == nullptr || !from->IsString() || to == nullptr || !to->IsString() || path == nullptr ||
            !path->IsString() || path->GetStringLength() == 0)
            throw std::runtime_error(label + " holds " + json_text(d) + " without \"from\" and \"to\" digests and a \"path\"");
        const std::optional<std::int64_t> bytes = size == nullptr ? std::nullopt : whole_size(*size);
        if (!bytes || *bytes < 0)
            throw std::runtime_error(label + " holds " + json_text(d) + " without a whole \"size\"");
        steps.push_back({ascii_lower(std::string(text_of(*from))), ascii_lower(std::string(text_of(*to))),
                         std::string(text_of(*path)), *bytes});
    }
    return steps;
}

ListEntry read_entry(std::string_view name, const Value& entry) {
    if (!entry.IsObject()) throw std::runtime_error(entry_label(name) + " is not an object");
    const Value* path = find_member(entry, "path");
    if (path == nullptr) throw std::runtime_error(entry_label(name) + " has no \"path\"");
    if (!path->IsString())
        throw std::runtime_error(entry_label(name) + ": \"path\" is not a string: " + json_text(*path));
    ListEntry e;
    e.name = std::string(name);
    e.path = std::string(text_of(*path));
    e.hash = optional_text(entry, "hash", name);
    e.cpath = optional_text(entry, "cpath", name);
    e.ctype = optional_text(entry, "ctype", name);
    e.rpath = optional_text(entry, "rpath", name);
    if (const Value* size = find_member(entry, "size"); size != nullptr && !json_is_empty(*size)) {
        // A bad size does not stop the decoding; its text is kept with this entry, and the other
        // entries can still be read. The sizes of deltas and steps are stricter and throw.
        if (const auto bytes = whole_size(*size))
            e.size = *bytes;
        else
            e.size_error = entry_label(name) + ": size is not a whole number: " + json_text(*size);
    }
    e.deltas = read_deltas(entry, name);
    e.steps = read_steps(entry, name);
    return e;
}

// Entries keyed by name in first-seen order; a later entry of the same name replaces the
// earlier one in place.
class EntryMerge {
public:
    // Example: putting a, b and then a new a leaves the order a, b, with the new content at the
    // first place. try_emplace copies the name into the index before the entry is moved, and for a
    // new name it records the position the push then fills.
    void put(ListEntry entry) {
        auto [it, inserted] = index_.try_emplace(entry.name, entries_.size());
        if (inserted)
            entries_.push_back(std::move(entry));
        else
            entries_[it->second] = std::move(entry);
    }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }
    // Moves the entries out while the index keeps its old positions, so this must be the last call
    // on the object.
    std::vector<ListEntry> take() { return std::move(entries_); }

private:
    std::vector<ListEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

PatcherEntry read_patcher(const Value& v) {
    if (!v.IsObject())
        throw std::runtime_error(std::string("patch list entry \"patcher\" is ") + json_type_name(v) +
                                 ", not a JSON object");
    PatcherEntry p;
    if (const Value* hash = find_member(v, "hash"); hash != nullptr && !json_is_empty(*hash)) {
        // A hash of another type is noted in hash_error and decoding goes on, unlike a bad "size"
        // or "allows" below, which throws.
        if (hash->IsString())
            p.hash = std::string(text_of(*hash));
        else
            p.hash_error = std::string("\"hash\" of \"patcher\" is ") + json_type_name(*hash) + ", not a string";
    }
    p.path = optional_text(v, "path", "patcher");
    if (const Value* size = find_member(v, "size"); size != nullptr && !json_is_empty(*size)) {
        const auto bytes = whole_size(*size);
        if (!bytes || *bytes < 0)
            throw std::runtime_error("patch list entry \"patcher\": size is not a whole number: " + json_text(*size));
        p.size = *bytes;
    }
    if (const Value* allows = find_member(v, "allows"); allows != nullptr && !json_is_empty(*allows)) {
        // The type of every element is checked before the first is read, so the loop below can
        // take each one as a string.
        if (!allows->IsArray() ||
            !std::all_of(allows->Begin(), allows->End(), [](const Value& d) { return d.IsString(); }))
            throw std::runtime_error("patch list entry \"patcher\": \"allows\" is not an array of digests: " +
                                     json_text(*allows));
        for (const Value& d : allows->GetArray()) p.allows.push_back(ascii_lower(std::string(text_of(d))));
    }
    return p;
}

// Gives pairs of path and lower-case digest in the order of the list. An empty path or a digest
// that is not a string fails the list.
std::vector<std::pair<std::string, std::string>> read_removed(const Value& v) {
    std::vector<std::pair<std::string, std::string>> removed;
    if (!v.IsObject()) throw std::runtime_error("patch list member \"removed\" is not an object: " + json_text(v));
    removed.reserve(v.MemberCount());
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        if (!it->value.IsString() || it->name.GetStringLength() == 0)
            throw std::runtime_error("patch list member \"removed\": " + json_text(it->name) +
                                     " is not followed by a digest: " + json_text(it->value));
        removed.emplace_back(std::string(text_of(it->name)), ascii_lower(std::string(text_of(it->value))));
    }
    return removed;
}

// The older versions of removed files (those of earlier bases): path -> array of digests.
// A member of its own, so lists that carry it still read in patchers that know only "removed".
void read_removed_earlier(const Value& v, std::vector<std::pair<std::string, std::string>>& removed) {
    if (!v.IsObject())
        throw std::runtime_error("patch list member \"removed_earlier\" is not an object: " + json_text(v));
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        // An empty array is refused too: a path listed here must bring at least one digest.
        const bool digests = it->value.IsArray() && !it->value.Empty() &&
                             std::all_of(it->value.Begin(), it->value.End(), [](const Value& d) { return d.IsString(); });
        if (!digests || it->name.GetStringLength() == 0)
            throw std::runtime_error("patch list member \"removed_earlier\": " + json_text(it->name) +
                                     " is not followed by an array of digests: " + json_text(it->value));
        // Appends to the pairs of "removed", so one path can occur several times. Example:
        // "removed" with a: X and "removed_earlier" with a: [Y, Z] give (a, x), (a, y) and (a, z).
        for (const Value& d : it->value.GetArray())
            removed.emplace_back(std::string(text_of(it->name)), ascii_lower(std::string(text_of(d))));
    }
}

std::vector<std::pair<std::string, std::int64_t>> read_removed_age(const Value& v) {
    if (!v.IsObject()) throw std::runtime_error("patch list member \"removed_age\" is not an object: " + json_text(v));
    std::vector<std::pair<std::string, std::int64_t>> ages;
    ages.reserve(v.MemberCount());
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        // Takes only JSON integers of 1 or more; 0, 2.0 and "2" are refused.
        if (!it->value.IsInt64() || it->value.GetInt64() < 1 || it->name.GetStringLength() == 0)
            throw std::runtime_error("patch list member \"removed_age\": " + json_text(it->name) +
                                     " is not followed by a whole number of releases: " + json_text(it->value));
        ages.emplace_back(std::string(text_of(it->name)), it->value.GetInt64());
    }
    return ages;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so that a leap day falls at its end: January and February belong
    // to the year before.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted first to round down. January of
    // year 0 becomes year -1, which lies in era -1 as year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // Check with 1970-01-01: the year becomes 1969, era 4, year 369 of the era, day 306 of the
    // year and day 135080 of the era; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}


}  // namespace

PatchList decode_patch_list(std::string bytes) {
    const rapidjson::Document doc = parse_patchlist(std::move(bytes));
    PatchList list;
    // Comes before the object check, so null, false, 0, "", [] and {} all give a list marked empty
    // and not an error. Text with no JSON value at all has already failed in the parse.
    if (json_is_empty(doc)) {
        list.empty = true;
        return list;
    }
    if (!doc.IsObject())
        throw std::runtime_error(std::string("patch list is ") + json_type_name(doc) + ", not a JSON object");

    list.key = latest_patch_key(doc);
    EntryMerge merged;
    if (list.key) {
        // The key is rebuilt without leading zeros, so it may differ from the name in the
        // document: "patch_01.2" yields "patch_1.2". If no member has the rebuilt name, key_listed
        // is not set and no entries come from it.
        if (const Value* patch = find_member(doc, *list.key)) {
            list.key_listed = true;
            // The emptiness test has to stand before the access to element 0. Elements after the
            // first are not read.
            if (!patch->IsArray() || patch->Empty() || !(*patch)[0].IsObject())
                throw std::runtime_error("patch list member \"" + *list.key +
                                         "\" is not an array whose first element is an object");
            const Value& entries = (*patch)[0];
            merged.reserve(entries.MemberCount());
            for (auto it = entries.MemberBegin(); it != entries.MemberEnd(); ++it)
                merged.put(read_entry(text_of(it->name), it->value));
        }
    }
    // Read after the patch entries, so an "exe" entry of the same name replaces the patch one but
    // keeps its position.
    if (const Value* exe = find_member(doc, "exe")) {
        if (!exe->IsObject()) throw std::runtime_error("patch list member \"exe\" is not an object");
        for (auto it = exe->MemberBegin(); it != exe->MemberEnd(); ++it)
            merged.put(read_entry(text_of(it->name), it->value));
    }
    list.entries = merged.take();

    if (const Value* patcher = find_member(doc, "patcher")) list.patcher = read_patcher(*patcher);
    if (const Value* removed = find_member(doc, "removed")) list.removed = read_removed(*removed);
    // Must follow read_removed, whose result is assigned to list.removed and would discard pairs
    // appended earlier.
    if (const Value* earlier = find_member(doc, "removed_earlier")) read_removed_earlier(*earlier, list.removed);
    if (const Value* age = find_member(doc, "removed_age")) list.removed_age = read_removed_age(*age);
    if (const Value* serial = find_member(doc, "serial")) {
        // Once present, the member must be a JSON integer: null, 3.0 and "3" are refused and not
        // treated as absent.
        if (!serial->IsInt64() || serial->GetInt64() < 0)
            throw std::runtime_error("patch list member \"serial\" is not a whole number of 0 or more: " +
                                     json_text(*serial));
        list.serial = serial->GetInt64();
    }
    if (const Value* expires = find_member(doc, "expires")) {
        const std::optional<std::int64_t> when =
            expires->IsString() ? parse_rfc3339_utc(text_of(*expires)) : std::nullopt;
        if (!when)
            throw std::runtime_error("patch list member \"expires\" is not a UTC time such as "
                                     "\"2027-01-16T00:00:00Z\": " + json_text(*expires));
        // The text as written serves the expiry message in judge_signed_list; the seconds serve
        // the comparison with the clock.
        list.expires = std::string(text_of(*expires));
        list.expires_unix = when;
    }
    return list;
}

std::optional<std::int64_t> parse_rfc3339_utc(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
    if (t.size() < 20) return std::nullopt;
    static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd";
    // The shape has 19 characters and the text at least 20, so these reads and the one just after
    // the loop stay inside the text. The digits confirmed here are what `num` relies on.
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        if (SHAPE[i] == 'd' ? !is_digit(t[i]) : SHAPE[i] == 'T' ? (t[i] != 'T' && t[i] != 't') : t[i] != SHAPE[i])
            return std::nullopt;
    }
    std::size_t end = SHAPE.size();
    if (t[end] == '.') {
        ++end;
        const std::size_t digits = end;
        while (end < t.size() && is_digit(t[end])) ++end;
        // A point needs at least one digit after it. The fraction is then left out of the result,
        // so 12:00:00.9 counts as 12:00:00.
        if (end == digits) return std::nullopt;
    }
    // The length test comes first, so a fraction that runs to the end of the text returns here
    // before t[end] is read. An offset such as +00:00 is refused, as only Z is taken for UTC.
    if (end + 1 != t.size() || (t[end] != 'Z' && t[end] != 'z')) return std::nullopt;
    const auto num = [&](std::size_t at, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
        return v;
    };
    const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    // Years divisible by 4 are leap years except full centuries not divisible by 400: 2000 has a
    // 29 February and 2100 has none.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > DAYS[month - 1] + (month == 2 && leap ? 1u : 0u)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
    // A leap second counts as second 59, so the result stays within its own minute. Example:
    // 2027-01-16T00:00:00Z is day 20834, and 20834 * 86400 = 1800057600.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + std::min(second, 59u);
}

// Versions compare as numbers, major before minor: of "patch_1.9" and "patch_1.10" the second
// wins, although it sorts first as text. Gives nothing when no name fits.
std::optional<std::string> latest_patch_key(const rapidjson::Value& document) {
    if (!document.IsObject()) throw std::runtime_error("patch list is not a JSON object");
    static constexpr std::string_view PREFIX = "patch_";
    std::optional<std::pair<Whole, Whole>> best;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        const std::string_view name(it->name.GetString(), it->name.GetStringLength());
        if (name.substr(0, PREFIX.size()) != PREFIX) continue;
        const std::string_view rest = name.substr(PREFIX.size());
        const std::size_t dot = rest.find('.');
        // Exactly one dot is required, so "patch_1" and "patch_1.2.3" are passed over without an
        // error, as are parts that are not whole numbers.
        if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos)
            continue;
        auto major = parse_whole(rest.substr(0, dot));
        auto minor = parse_whole(rest.substr(dot + 1));
        if (!major || !minor) continue;
        std::pair<Whole, Whole> version{std::move(*major), std::move(*minor)};
        if (!best || best->first < version.first ||
            (best->first == version.first && best->second < version.second))
            best = std::move(version);
    }
    if (!best) return std::nullopt;
    return std::string(PREFIX) + best->first.text() + "." + best->second.text();
}

bool json_is_empty(const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
        case rapidjson::kFalseType:
            return true;
        case rapidjson::kTrueType:
            return false;
        case rapidjson::kNumberType:
            // Asks for the integer types first, so large whole numbers are compared without going
            // through a double. The last comparison also counts 0.0 and -0.0 as empty.
            if (value.IsUint64()) return value.GetUint64() == 0;
            if (value.IsInt64()) return value.GetInt64() == 0;
            return value.GetDouble() == 0.0;
        case rapidjson::kStringType:
            return value.GetStringLength() == 0;
        case rapidjson::kArrayType:
            return value.Empty();
        case rapidjson::kObjectType:
            return value.MemberCount() == 0;
    }
    return false;
}

}  // namespace k9
