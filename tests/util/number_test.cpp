/*
 * Fixes which strings the decimal parsers accept and where their ranges end. A refusal is expected
 * as an empty optional, which keeps a parsed zero distinct from a failure.
 */
#include "util/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

TEST(ParseInt64, Table) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The last row passes an explicit length of 2, since a plain literal would be cut at the NUL
    // and become "1", which parses.
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"007", 7},
        {"1048576", 1048576},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // one past the range
        {"18446744073709551616", std::nullopt},
        {"222222222222222222222222", std::nullopt},  // the length that once overflowed the header parser
        {"00000000000000000000000000001", 1},          // leading zeros are not digits of value
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(k9::parse_int64(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ParseUint64, RangeEdges) {
    EXPECT_EQ(k9::parse_uint64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(k9::parse_uint64("18446744073709551616"), std::nullopt);
    // Has twenty digits like the maximum itself, so counting digits cannot reject it.
    EXPECT_EQ(k9::parse_uint64("99999999999999999999"), std::nullopt);
    // The limit is inclusive: 599 passes under 599, 600 does not.
    EXPECT_EQ(k9::parse_decimal("599", 599), 599u);
    EXPECT_EQ(k9::parse_decimal("600", 599), std::nullopt);
}
