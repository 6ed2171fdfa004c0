/*
 * Downloads the patch list, turns its bytes into a JSON document and picks the highest version
 * among its patch keys. fetch_patchlist drives the first two steps: read_patchlist_body collects
 * the body under a size limit, the signature check gets those bytes as received, and
 * parse_patchlist then consumes them. Parsing feeds RapidJSON's reader into DomBuilder, which
 * builds the tree in the returned document's own allocator and stops the reader at the depth or
 * value bound. latest_patch_key and json_is_empty work on a finished tree.
 */
#include "update/patch_list.h"

#include "update/http_client.h"
#include "update/signature.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace k9 {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole decimal number of any length, kept as sign and digits without leading zeros,
// so comparing never overflows and the key can be rebuilt without leading zeros.
struct Whole {
    bool negative = false;
    std::string digits;  // "0" for zero

    // With one sign on both sides the longer digit string is the larger, and equal lengths compare
    // as text; this holds only while digits has no leading zeros. For negatives the answer is
    // turned round: -12 against -9 has shorter false, so -12 is the smaller.
    bool operator<(const Whole& o) const {
        if (negative != o.negative) return negative;
        const bool shorter = digits.size() != o.digits.size() ? digits.size() < o.digits.size()
                                                              : digits < o.digits;
        // Settled before the sign is applied: !shorter is also true for two equal negatives and
        // would make a number less than itself.
        const bool equal = digits == o.digits;
        if (equal) return false;
        return negative ? !shorter : shorter;
    }
    bool operator==(const Whole& o) const { return negative == o.negative && digits == o.digits; }
    std::string text() const { return (negative ? "-" : "") + digits; }
};

// Strips blanks at both ends, then one sign, then accepts digits only: " +007 " gives 7, while "",
// "-", "+ 5" and "1e3" give nothing.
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
    // "-0" and "0" must become one value, because both comparisons look at the sign.
    if (w.digits == "0") w.negative = false;
    return w;
}

// Builds the document from the reader's events on a stack of its own. RapidJSON's own DOM
// builder and its iterative reader keep their stacks in a helper that does arithmetic on a
// null pointer at the first push, which the sanitizers rightly report; the recursive,
// in-place reader used here never touches its stack, and the depth bound below keeps its
// recursion short.
class DomBuilder {
public:
    using Value = rapidjson::Value;
    using SizeType = rapidjson::SizeType;

    // Must be the allocator of the document that takes the root: the values built here keep their
    // memory in it.
    explicit DomBuilder(rapidjson::Document::AllocatorType& allocator) : allocator_(allocator) {}

    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool Int(int i) { return add(Value(i)); }
    bool Uint(unsigned u) { return add(Value(u)); }
    bool Int64(std::int64_t i) { return add(Value(i)); }
    bool Uint64(std::uint64_t u) { return add(Value(u)); }
    bool Double(double d) { return add(Value(d)); }
    // The reader calls this only when told to keep numbers as strings, which parse_patchlist does
    // not ask for.
    bool RawNumber(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    bool String(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    // Keys go on the stack like values, so an open object is a run of key, value, key, value, and
    // each key counts towards PATCHLIST_MAX_VALUES.
    bool Key(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    bool StartObject() { return open(); }
    bool StartArray() { return open(); }

    // Folds everything above the object's start into one value. For {"a":[1,2]} the starts are 0
    // and 1; EndArray replaces 1 and 2 by the array, leaving the key and the array, and this call
    // pairs them and leaves the object alone on the stack.
    bool EndObject(SizeType) {
        const std::size_t start = close();
        Value object(rapidjson::kObjectType);
        for (std::size_t i = start; i + 1 < stack_.size(); i += 2) object.AddMember(stack_[i], stack_[i + 1], allocator_);
        stack_.resize(start);
        stack_.push_back(std::move(object));
        return true;
    }

    bool EndArray(SizeType) {
        const std::size_t start = close();
        Value array(rapidjson::kArrayType);
        // Reserved to the exact count, since the document's pool allocator does not free the
        // single blocks a growing array leaves behind.
        array.Reserve(static_cast<SizeType>(stack_.size() - start), allocator_);
        for (std::size_t i = start; i < stack_.size(); ++i) array.PushBack(stack_[i], allocator_);
        stack_.resize(start);
        stack_.push_back(std::move(array));
        return true;
    }

    // The finished root value (moved out).
    Value& root() { return stack_.front(); }
    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }

private:
    // A false result travels back through the event to the reader, which then stops; the flag
    // keeps the reason for parse_patchlist.
    bool counted() {
        if (++values_ <= PATCHLIST_MAX_VALUES) return true;
        too_many_ = true;
        return false;
    }
    bool add(Value&& v) {
        if (!counted()) return false;
        stack_.push_back(std::move(v));
        return true;
    }
    bool open() {
        if (!counted()) return false;
        // Tested before the push, so 64 levels may be open and the 65th is refused before the
        // reader recurses into it.
        if (starts_.size() >= PATCHLIST_MAX_DEPTH) {
            too_deep_ = true;
            return false;
        }
        starts_.push_back(stack_.size());
        return true;
    }
    std::size_t close() {
        const std::size_t start = starts_.back();
        starts_.pop_back();
        return start;
    }

    rapidjson::Document::AllocatorType& allocator_;
    std::vector<Value> stack_;
    std::vector<std::size_t> starts_;
    std::size_t values_ = 0;
    bool too_deep_ = false;
    bool too_many_ = false;
};

std::string mib(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

rapidjson::Document parse_patchlist(std::string text) {
    // In place: strings are decoded inside `text`, then copied into the document.
    constexpr unsigned FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;
    // Offsets in the error texts count from the first byte after the mark, here and in the reader,
    // whose stream starts there.
    std::size_t skip = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) skip = 3;  // a UTF-8 byte order mark
    // The in-place reader stops at a NUL; JSON text never holds one outside an escape.
    if (const std::size_t nul = text.find('\0', skip); nul != std::string::npos)
        throw std::runtime_error("patch list is not valid JSON: a NUL byte (at byte " + std::to_string(nul - skip) + ")");

    // The encoding check reads all the continuation bytes a lead byte announces before it
    // judges them: a letter cut short at the end would be read past the buffer.
    text.append(4, '\0');

    rapidjson::Document doc;
    DomBuilder builder(doc.GetAllocator());
    // The pointer is taken only after the append above, which may move the buffer.
    rapidjson::InsituStringStream stream(text.data() + skip);
    rapidjson::Reader reader;
    reader.Parse<FLAGS>(stream, builder);
    // Both bounds are asked before HasParseError: a stop by the builder is a parse error too, and
    // would otherwise be told only as a general termination.
    if (builder.too_deep())
        throw std::runtime_error("patch list nests deeper than " + std::to_string(PATCHLIST_MAX_DEPTH) +
                                 " levels (at byte " + std::to_string(reader.GetErrorOffset()) + ")");
    if (builder.too_many())
        throw std::runtime_error("patch list holds more than " + std::to_string(PATCHLIST_MAX_VALUES) +
                                 " JSON values (at byte " + std::to_string(reader.GetErrorOffset()) + ")");
    if (reader.HasParseError()) {
        throw std::runtime_error(std::string("patch list is not valid JSON: ") +
                                 rapidjson::GetParseError_En(reader.GetParseErrorCode()) + " (at byte " +
                                 std::to_string(reader.GetErrorOffset()) + ")");
    }
    // Without a parse error the stack holds exactly one value. The cast selects the value's own
    // assignment, which moves the root in and leaves the document's allocator in place.
    static_cast<rapidjson::Value&>(doc) = builder.root();
    return doc;
}

std::string read_patchlist_body(HttpClient& client, const std::string& url, double timeout_s) {
    std::string body;
    std::optional<std::int64_t> announced;
    bool too_large = false;
    const bool complete = client.get_stream(
        url, timeout_s,
        [&](const ResponseInfo& info) {
            // Each response head starts afresh, so bytes gathered under an earlier one cannot mix
            // with this body.
            body.clear();
            announced.reset();
            if (info.content_length && *info.content_length > static_cast<std::int64_t>(PATCHLIST_MAX_BYTES))
                announced = info.content_length;
            else if (info.content_length && *info.content_length > 0)
                body.reserve(static_cast<std::size_t>(*info.content_length));
        },
        [&](const char* data, std::size_t size) {
            // A body of exactly PATCHLIST_MAX_BYTES still passes. The count of received bytes is
            // needed even with a small Content-Length or none.
            if (announced || body.size() + size > PATCHLIST_MAX_BYTES) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
    // The size causes come before the test of complete, so a transfer refused above is told by its
    // limit and not as aborted.
    if (announced)
        throw std::runtime_error("patch list " + url + " is larger than the " + mib(PATCHLIST_MAX_BYTES) +
                                 " limit (Content-Length " + std::to_string(*announced) + " bytes)");
    if (too_large)
        throw std::runtime_error("patch list " + url + " is larger than the " + mib(PATCHLIST_MAX_BYTES) +
                                 " limit (more than " + std::to_string(PATCHLIST_MAX_BYTES) + " bytes received)");
    // Ended by the client's abort flag: part of a list is no list.
    if (!complete) throw HttpError(url + ": transfer aborted");
    return body;
}

rapidjson::Document fetch_patchlist(HttpClient& client, const Settings& settings) {
    if (!settings.patchlist_url || settings.patchlist_url->empty())
        throw std::runtime_error("setting patchlist_url is missing");
    const std::string& url = *settings.patchlist_url;
    std::string body = read_patchlist_body(client, url, 30.0);
    // Has to come before parsing, which takes the string over and rewrites it in place; an
    // exception here leaves the body unparsed.
    check_patch_list_signature(client, settings, url, body, 30.0);
    try {
        return parse_patchlist(std::move(body));
    } catch (const std::runtime_error& e) {
        // The parser's texts do not know the URL, so it is added here.
        throw std::runtime_error(url + ": " + e.what());
    }
}

// Compares versions as numbers, so patch_1.10 beats patch_1.9. Keys without exactly one dot, such
// as patch_3 or patch_1.2.3, are passed over, as are those with a part that is no whole number.
std::optional<std::string> latest_patch_key(const rapidjson::Value& document) {
    if (!document.IsObject()) throw std::runtime_error("patch list is not a JSON object");
    static constexpr std::string_view PREFIX = "patch_";
    std::optional<std::pair<Whole, Whole>> best;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        const std::string_view name(it->name.GetString(), it->name.GetStringLength());
        if (name.substr(0, PREFIX.size()) != PREFIX) continue;
        const std::string_view rest = name.substr(PREFIX.size());
        const std::size_t dot = rest.find('.');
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
    // May differ from the name in the document: patch_01.10 comes back as patch_1.10.
    return std::string(PREFIX) + best->first.text() + "." + best->second.text();
}

// Looks only at the value itself: [null] and the string "0" are not empty.
bool json_is_empty(const rapidjson::Value& value) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
        case rapidjson::kFalseType:
            return true;
        case rapidjson::kTrueType:
            return false;
        case rapidjson::kNumberType:
            // Integers are compared as integers; only what fits neither 64-bit type is read as a
            // double, where 0.0 and -0.0 both count as zero.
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
