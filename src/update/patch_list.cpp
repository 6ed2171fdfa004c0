#include "update/patch_list.h"

#include "update/http_client.h"
#include "update/signature.h"

#include <rapidjson/error/en.h>

#include <stdexcept>
#include <string_view>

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
    if (w.digits == "0") w.negative = false;
    return w;
}

}  // namespace

rapidjson::Document parse_patchlist(const std::string& text) {
    // Iterative: a deeply nested document must fail or parse, never exhaust the stack.
    constexpr unsigned FLAGS =
        rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // a UTF-8 byte order mark
    rapidjson::Document doc;
    doc.Parse<FLAGS>(body.data(), body.size());
    if (doc.HasParseError()) {
        throw std::runtime_error(std::string("patch list is not valid JSON: ") +
                                 rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
                                 std::to_string(doc.GetErrorOffset()) + ")");
    }
    return doc;
}

rapidjson::Document fetch_patchlist(const Settings& settings) {
    if (!settings.patchlist_url || settings.patchlist_url->empty())
        throw std::runtime_error("setting patchlist_url is missing");
    const std::string& url = *settings.patchlist_url;
    const std::string body = get_session().get(url, 30.0);
    check_patch_list_signature(settings, url, body, 30.0);
    try {
        return parse_patchlist(body);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(url + ": " + e.what());
    }
}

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
