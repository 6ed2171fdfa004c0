#include "update/list/patch_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace k9 {

void append_json_string(std::string_view s, std::string& out, std::size_t limit) {
    out += '"';
    for (char c : s) {
        if (out.size() > limit) return;
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

namespace {

// Builds the document from the reader's events on a stack of its own. RapidJSON's own DOM
// builder and its iterative reader keep their stacks in a helper that does arithmetic on a
// null pointer at the first push, which the sanitizers rightly report; the recursive,
// in-place reader used here never touches its stack, and the depth bound below keeps its
// recursion short.
class DomBuilder {
public:
    using Value = rapidjson::Value;
    using SizeType = rapidjson::SizeType;

    explicit DomBuilder(rapidjson::Document::AllocatorType& allocator) : allocator_(allocator) {}

    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool Int(int i) { return add(Value(i)); }
    bool Uint(unsigned u) { return add(Value(u)); }
    bool Int64(std::int64_t i) { return add(Value(i)); }
    bool Uint64(std::uint64_t u) { return add(Value(u)); }
    bool Double(double d) { return add(Value(d)); }
    bool RawNumber(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    bool String(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    bool Key(const char* s, SizeType n, bool) { return add(Value(s, n, allocator_)); }
    bool StartObject() { return open(); }
    bool StartArray() { return open(); }

    bool EndObject(SizeType) {
        const std::size_t start = close();
        if (!names_unique(start)) return false;
        Value object(rapidjson::kObjectType);
        for (std::size_t i = start; i + 1 < stack_.size(); i += 2) object.AddMember(stack_[i], stack_[i + 1], allocator_);
        stack_.resize(start);
        stack_.push_back(std::move(object));
        return true;
    }

    bool EndArray(SizeType) {
        const std::size_t start = close();
        Value array(rapidjson::kArrayType);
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
    // The first name found twice within one object, when the parse stopped for it.
    const std::optional<std::string>& repeated() const { return repeated_; }

private:
    static std::string_view name_at(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

    // Whether the names of the object whose members start at `start` are all different;
    // notes the first repeated one otherwise. Small objects (most entries) are compared
    // pairwise, larger ones through a hash set.
    bool names_unique(std::size_t start) {
        const std::size_t count = (stack_.size() - start) / 2;
        if (count < 2) return true;
        if (count <= 16) {
            for (std::size_t i = start; i + 1 < stack_.size(); i += 2)
                for (std::size_t j = start; j < i; j += 2)
                    if (name_at(stack_[i]) == name_at(stack_[j])) return refuse(stack_[i]);
            return true;
        }
        std::unordered_set<std::string_view> seen;
        seen.reserve(count);
        for (std::size_t i = start; i + 1 < stack_.size(); i += 2)
            if (!seen.insert(name_at(stack_[i])).second) return refuse(stack_[i]);
        return true;
    }
    bool refuse(const Value& name) {
        repeated_ = std::string(name_at(name));
        return false;
    }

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
    std::optional<std::string> repeated_;
};


// The member of that name (the parse has refused repeated names).
}  // namespace

rapidjson::Document parse_patchlist(std::string text) {
    // In place: strings are decoded inside `text`, then copied into the document.
    constexpr unsigned FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;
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
    rapidjson::InsituStringStream stream(text.data() + skip);
    rapidjson::Reader reader;
    reader.Parse<FLAGS>(stream, builder);
    if (builder.too_deep())
        throw std::runtime_error("patch list nests deeper than " + std::to_string(PATCHLIST_MAX_DEPTH) +
                                 " levels (at byte " + std::to_string(reader.GetErrorOffset()) + ")");
    if (builder.too_many())
        throw std::runtime_error("patch list holds more than " + std::to_string(PATCHLIST_MAX_VALUES) +
                                 " JSON values (at byte " + std::to_string(reader.GetErrorOffset()) + ")");
    if (builder.repeated()) {
        std::string name;
        append_json_string(*builder.repeated(), name, 200);
        throw std::runtime_error("patch list names " + name + " twice in one object (at byte " +
                                 std::to_string(reader.GetErrorOffset()) +
                                 "); a list whose members are ambiguous is refused");
    }
    if (reader.HasParseError()) {
        throw std::runtime_error(std::string("patch list is not valid JSON: ") +
                                 rapidjson::GetParseError_En(reader.GetParseErrorCode()) + " (at byte " +
                                 std::to_string(reader.GetErrorOffset()) + ")");
    }
    static_cast<rapidjson::Value&>(doc) = builder.root();
    return doc;
}

}  // namespace k9
