#pragma once
// Whole numbers read from outside input (HTTP headers, the patch list): digits only, no sign,
// no blank, no empty text, and nothing past the type's range. One parser, so a length or an
// offset can never wrap around.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace k9 {

// `text` as a non-negative whole number not above `max`, or empty when it is not exactly that.
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;  // value * 10 + digit would pass max
        value = value * 10 + digit;
    }
    return value;
}

constexpr std::optional<std::uint64_t> parse_uint64(std::string_view text) {
    return parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

constexpr std::optional<std::int64_t> parse_int64(std::string_view text) {
    const auto value = parse_decimal(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

}  // namespace k9
