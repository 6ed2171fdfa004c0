/*
 * Checks how patch list text becomes typed data, from raw JSON to the decoded list.
 * parse_patchlist turns text into a document or refuses it, latest_patch_key picks the release key
 * from such a document, and decode_patch_list goes from text to the typed list in one call. The
 * time parser and the test for empty values are checked on their own. Most cases sit in tables
 * where a null cause or name means that the input must be accepted. The tests share no changing
 * state and can run in any order.
 */
#include "update/list/patch_list.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using k9::decode_patch_list;
using k9::json_is_empty;
using k9::latest_patch_key;
using k9::parse_patchlist;

namespace {

// One document and the key expected from it; nullopt means that no member name counts as a patch
// key.
struct KeyCase {
    const char* label;
    const char* document;
    std::optional<std::string> latest;
};

// Keys are compared as numbers, major first: 1.10 beats 1.9, and 2.0 beats 1.99. The result is
// rebuilt from the numbers, so "patch_01.5" comes back as "patch_1.5" and "patch_ 2 . +3 " as
// "patch_2.3". The values play no part, as an empty array does as well as a filled one. The
// 23-digit majors differ only in the last digit and do not fit in 64 bits, so they must be
// compared without rounding or overflow.
const KeyCase KEY_CASES[] = {
    {"numeric_minor", R"({"patch_1.9": [{}], "patch_1.10": [{}]})", "patch_1.10"},
    {"major_first", R"({"patch_2.0": [{}], "patch_1.99": [{}]})", "patch_2.0"},
    {"order_irrelevant", R"({"patch_3.1": [{}], "patch_1.0": [{}], "patch_3.0": [{}]})", "patch_3.1"},
    {"malformed_names_ignored",
     R"({"patch_1.5.1": 1, "patch_1": 1, "patch_a.b": 1, "patch_.5": 1, "Patch_2.0": 1, "patch_1.": 1, "patch_1_2": 1})",
     std::nullopt},
    {"malformed_beside_valid", R"({"patch_9.9.9": [{}], "patch_1.2": [{}], "Patch_5.0": [{}]})", "patch_1.2"},
    {"rebuilt_without_leading_zeros", R"({"patch_01.5": [{}]})", "patch_1.5"},
    {"same_numbers_twice", R"({"patch_1.5": [{}], "patch_01.5": [{}]})", "patch_1.5"},
    {"blanks_and_signs", R"({"patch_ 2 . +3 ": [{}], "patch_2.-1": [{}]})", "patch_2.3"},
    {"negative_major", R"({"patch_-1.5": [{}]})", "patch_-1.5"},
    {"huge_numbers", R"({"patch_99999999999999999999999.1": [], "patch_99999999999999999999998.7": []})",
     "patch_99999999999999999999999.1"},
    {"underscore_inside_number", R"({"patch_1_0.5": []})", std::nullopt},
    {"no_keys", R"({"exe": {}, "patcher": {}})", std::nullopt},
    {"empty_object", "{}", std::nullopt},
};

TEST(LatestPatchKey, Table) {
    for (const KeyCase& c : KEY_CASES) {
        const rapidjson::Document doc = parse_patchlist(c.document);
        // Comparing optionals covers both outcomes: a missing key must be nullopt, not an empty
        // string.
        EXPECT_EQ(latest_patch_key(doc), c.latest) << c.label;
    }
}

TEST(LatestPatchKey, NonObjectFails) {
    // An array is valid JSON and gets through the parser, as a later test shows, so it is the key
    // search that throws.
    EXPECT_THROW(latest_patch_key(parse_patchlist("[1, 2]")), std::runtime_error);
}

TEST(ParsePatchlist, KeepsMemberOrderAndValues) {
    // The value of "big" lies above 2^53 and is odd, so a double cannot hold it: read as one, it
    // would come back as 12345678901234568. The check with GetInt64 shows that it was kept as an
    // integer.
    const rapidjson::Document doc = parse_patchlist(R"({"z": 1, "a": 2.5, "m": "x", "big": 12345678901234567})");
    std::string names;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) names += std::string(it->name.GetString()) + ",";
    EXPECT_EQ(names, "z,a,m,big,");
    EXPECT_EQ(doc["big"].GetInt64(), 12345678901234567);
}

// The parser accepts any JSON value at the top level. Whether the list is an object is judged by
// the functions that read it.
TEST(ParsePatchlist, AnyJsonValueIsReturned) {
    EXPECT_TRUE(parse_patchlist("[]").IsArray());
    EXPECT_TRUE(parse_patchlist("null").IsNull());
    EXPECT_TRUE(parse_patchlist(" 3 ").IsNumber());
}

TEST(ParsePatchlist, ErrorsNameTheCauseAndOffset) {
    const struct {
        const char* text;
        // Offsets count bytes from 0: in the second text the closing brace, found where a value
        // should stand, is byte 6.
        const char* cause;
    } cases[] = {{"", "empty"}, {"{\"a\": }", "at byte 6"}, {"<html>challenge</html>", "Invalid value"},
                 {"{} trailing", "root"}};
    for (const auto& c : cases) {
        try {
            parse_patchlist(c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

TEST(ParsePatchlist, ByteOrderMarkDeepNestingAndEncoding) {
    // The three bytes of a UTF-8 byte order mark before the document are skipped and do not count
    // as an invalid value.
    EXPECT_TRUE(parse_patchlist("\xEF\xBB\xBF{\"patch_1.0\": []}").IsObject());
    // 0xC3 opens a two-byte letter, but 0x28 is a plain "(" and cannot continue it.
    EXPECT_THROW(parse_patchlist("{\"a\": \"\xC3\x28\"}"), std::runtime_error);  // not UTF-8
}

// Wraps inner in depth pairs of open and close: depth 2 with "[", "1" and "]" gives "[[1]]". An
// inner text that is itself an object or array adds one more level.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(ParsePatchlist, BoundsOnNestingValuesAndNulBytes) {
    const std::size_t max_depth = k9::PATCHLIST_MAX_DEPTH;
    // One "0," for each value allowed and a last "0" make 8000001 elements, so the limit is passed
    // inside a single flat array and nesting plays no part.
    const std::string many_values = "[" + [] {
        std::string s;
        for (std::size_t i = 0; i < k9::PATCHLIST_MAX_VALUES; ++i) s += "0,";
        return s;
    }() + "0]";
    // At the limit of 64 levels a text parses; the 65th opening bracket is refused. The very deep
    // texts must give the same plain error and not exhaust the stack, and the unclosed one must
    // fail on its depth before its missing brackets matter. Texts with a raw NUL are built with an
    // explicit length, since a C string would end at that byte. The last two end inside a
    // multi-byte letter, where the parser must stop at the end of the text.
    const struct {
        const char* label;
        std::string text;
        const char* cause;  // nullptr: parses
    } cases[] = {
        {"arrays at the depth limit", nested(max_depth, "[", "1", "]"), nullptr},
        {"objects at the depth limit", nested(max_depth, "{\"a\":", "1", "}"), nullptr},
        {"arrays one level deeper", nested(max_depth + 1, "[", "", "]"), "nests deeper than 64 levels (at byte 65)"},
        {"objects one level deeper", nested(max_depth + 1, "{\"a\":", "{}", "}"), "nests deeper than 64 levels"},
        {"nesting far deeper than a stack holds", nested(300000, "[", "", "]"), "nests deeper than 64 levels"},
        {"unclosed deep nesting", std::string(1000000, '['), "nests deeper than 64 levels"},
        {"one value more than the limit", many_values, "more than 8000000 JSON values"},
        {"NUL byte after the document", std::string("{}\0{}", 5), "NUL byte (at byte 2)"},
        {"NUL byte in a string", std::string("{\"a\0b\": 1}", 10), "NUL byte (at byte 3)"},
        {"escaped NUL in a string", "{\"a\\u0000b\": 1}", nullptr},
        {"letter cut short at the end", "{\"a\": \"\xF0\x9F", "Invalid encoding in string"},
        {"lead byte as the last byte", "{\"a\": \"\xE4", "Invalid encoding in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            const rapidjson::Document doc = parse_patchlist(c.text);
            // Getting here means that the text parsed, which is a failure for a case that names a
            // cause.
            EXPECT_EQ(c.cause, nullptr) << "parsed";
        } catch (const std::runtime_error& e) {
            // ASSERT leaves the test here, because the next line would pass a null cause to
            // find().
            ASSERT_NE(c.cause, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
    // An escaped NUL is allowed and becomes a real zero byte. Names and values must then be read
    // with their length: as a C string, the name "a\0b" would end after "a".
    const rapidjson::Document doc = parse_patchlist("{\"a\\u0000b\": \"x\\u0000\"}");
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(std::string(doc.MemberBegin()->name.GetString(), doc.MemberBegin()->name.GetStringLength()),
              std::string("a\0b", 3));
    EXPECT_EQ(doc.MemberBegin()->value.GetStringLength(), 2u);
}

TEST(ParsePatchlist, ANameTwiceInOneObjectIsRefusedAtAnyLevel) {
    const struct {
        const char* label;
        const char* text;
        const char* name;  // nullptr: parses
    } cases[] = {
        {"top level", R"({"serial": 3, "patch_1.0": [{}], "serial": 4})", "\"serial\""},
        {"patch entries", R"({"patch_1.0": [{"a": {"path": "a"}, "b": {"path": "b"}, "a": {"path": "c"}}]})", "\"a\""},
        {"inside an entry", R"({"patch_1.0": [{"a": {"path": "a", "hash": "x", "path": "b"}}]})", "\"path\""},
        {"patcher", R"({"patcher": {"hash": "ab", "hash": "cd"}})", "\"hash\""},
        {"a delta", R"({"exe": {"e": {"path": "e", "deltas": [{"from": "a", "from": "b"}]}}})", "\"from\""},
        {"an older key nobody reads", R"({"patch_0.1": [{"x": 1, "x": 2}], "patch_1.0": [{}]})", "\"x\""},
        {"a large object", nullptr, "\"k7\""},
        {"escaped spelling of the same name", R"({"a": 1, "\u0061": 2})", "\"a\""},
        {"same name in two objects", R"({"a": {"x": 1}, "b": {"x": 1}})", nullptr},
        {"names that differ in case", R"({"A": 1, "a": 2})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.text ? c.text : "";
        if (!c.text) {  // past the pairwise comparison of small objects
            text = "{";
            // Writes k0 to k39 and then k7 once more: 41 members, with the two equal names far
            // apart.
            for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
            text += "\"k7\": 0}";
        }
        try {
            parse_patchlist(text);
            EXPECT_EQ(c.name, nullptr) << "parsed";
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.name, nullptr) << e.what();
            // The message must quote the name and give an offset; the offset's value is not
            // checked.
            EXPECT_NE(std::string(e.what()).find(std::string("names ") + c.name + " twice in one object (at byte "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(DecodePatchList, TypedMembers) {
    // One document with every member the decoder reads, along with an older release and an unknown
    // member that must be ignored although their values have other types. Mixed-case digests and a
    // size given as text are there on purpose, for the checks below.
    const k9::PatchList list = decode_patch_list(R"({
        "serial": 12, "expires": "2027-01-16T00:00:00Z",
        "patcher": {"hash": "AB", "path": "patcher/p.exe", "size": 2048, "allows": ["0A", "0b"]},
        "patch_1.4": "an older release, never read",
        "patch_1.5": [{
            "a": {"path": "data\\a.pak", "hash": "aa", "size": 10, "cpath": "packs/a.zip", "ctype": "zip",
                  "deltas": [{"from": "F0", "path": "deltas/a.pak.f0", "size": "7"}],
                  "steps": [{"from": "E1", "to": "AA", "path": "deltas/a.pak.e1", "size": 9},
                            {"from": "e0", "to": "e1", "path": "deltas/a.pak.e0", "size": 4}]},
            "b": {"path": "b.txt", "size": "x1"},
            "c": {"path": "c.txt"}
        }],
        "exe": {"b": {"path": "bin/b.exe", "hash": "bb"}, "d": {"path": "d.exe"}},
        "removed": {"old/gone.txt": "CC", "old/changed.txt": "D1"},
        "removed_earlier": {"old/changed.txt": ["d2", "D3"]},
        "removed_age": {"old/changed.txt": 3},
        "unknown member": [1, 2, 3]
    })");
    EXPECT_FALSE(list.empty);
    EXPECT_EQ(list.key, "patch_1.5");
    EXPECT_TRUE(list.key_listed);
    EXPECT_EQ(list.serial, 12);
    EXPECT_EQ(list.expires, "2027-01-16T00:00:00Z");
    // The same moment in Unix seconds, which can be compared with a clock without parsing the text
    // again.
    EXPECT_EQ(list.expires_unix, 1800057600);
    ASSERT_TRUE(list.patcher);
    EXPECT_EQ(list.patcher->hash, "AB");
    EXPECT_EQ(list.patcher->path, "patcher/p.exe");
    EXPECT_EQ(list.patcher->size, 2048);
    // The digests in "allows" are lowered to "0a", while the patcher's own hash above keeps its
    // case as "AB". Code that compares that hash has to allow for this.
    EXPECT_EQ(list.patcher->allows, (std::vector<std::string>{"0a", "0b"}));
    // Three entries come from the release and two from "exe"; "b" is in both, which leaves four.
    ASSERT_EQ(list.entries.size(), 4u);
    const k9::ListEntry& a = list.entries[0];
    EXPECT_EQ(a.name, "a");
    // The path is kept as written, with its backslash; decoding does not normalise separators.
    EXPECT_EQ(a.path, "data\\a.pak");
    EXPECT_EQ(a.hash, "aa");
    EXPECT_EQ(a.size, 10);
    EXPECT_EQ(a.cpath, "packs/a.zip");
    EXPECT_EQ(a.ctype, "zip");
    ASSERT_EQ(a.deltas.size(), 1u);
    EXPECT_EQ(a.deltas[0].from, "f0");
    EXPECT_EQ(a.deltas[0].path, "deltas/a.pak.f0");
    // The list gives this size as the text "7". Digits in a string are taken as a number.
    EXPECT_EQ(a.deltas[0].size, 7);
    // The chain's steps, digests in lower case, in the order listed.
    ASSERT_EQ(a.steps.size(), 2u);
    EXPECT_EQ(a.steps[0].from, "e1");
    EXPECT_EQ(a.steps[0].to, "aa");
    EXPECT_EQ(a.steps[0].path, "deltas/a.pak.e1");
    EXPECT_EQ(a.steps[0].size, 9);
    EXPECT_EQ(a.steps[1].from, "e0");
    EXPECT_EQ(a.steps[1].to, "e1");
    EXPECT_EQ(a.steps[1].size, 4);
    EXPECT_TRUE(list.entries[1].steps.empty());
    // "exe" replaces the patch entry of its name in place, and adds its own after.
    EXPECT_EQ(list.entries[1].name, "b");
    EXPECT_EQ(list.entries[1].path, "bin/b.exe");
    // The release's "b" has the size "x1", which would leave an error here. The entry from "exe"
    // replaces the whole entry, its size error included, and does not merge with it.
    EXPECT_TRUE(list.entries[1].size_error.empty());
    EXPECT_EQ(list.entries[2].name, "c");
    EXPECT_EQ(list.entries[3].name, "d");
    // A file that had several versions in the releases before comes with each digest.
    EXPECT_EQ(list.removed, (std::vector<std::pair<std::string, std::string>>{{"old/gone.txt", "cc"},
                                                                            {"old/changed.txt", "d1"},
                                                                            {"old/changed.txt", "d2"},
                                                                            {"old/changed.txt", "d3"}}));
    // The path appears once here although it has three digests in the removed list: the age
    // belongs to the path, not to a digest.
    EXPECT_EQ(list.removed_age, (std::vector<std::pair<std::string, std::int64_t>>{{"old/changed.txt", 3}}));

    // Without the optional members.
    const k9::PatchList plain = decode_patch_list(R"({"patch_1.0": [{"b": {"path": "b.txt", "size": "x1"}}]})");
    // Missing members stay unset and do not become 0 or an empty text, so a list without a serial
    // can be told from one with serial 0.
    EXPECT_FALSE(plain.serial);
    EXPECT_FALSE(plain.expires);
    EXPECT_FALSE(plain.patcher);
    EXPECT_TRUE(plain.removed.empty());
    ASSERT_EQ(plain.entries.size(), 1u);
    // A bad size in an entry does not refuse the list; the error is stored with the entry. A bad
    // size of the patcher, in a steps item or in a deltas item does refuse it, as the next test
    // shows.
    EXPECT_NE(plain.entries[0].size_error.find("size is not a whole number: \"x1\""), std::string::npos);

    // Empty values of any JSON type decode to a list marked empty instead of throwing. Only a
    // filled value of the wrong type, such as [1], is an error.
    for (const char* empty : {"{}", "[]", "null", "\"\"", "0"}) EXPECT_TRUE(decode_patch_list(empty).empty) << empty;
}

TEST(DecodePatchList, MalformedMembersRefuseTheList) {
    // A null cause means that the list must decode: "deltas" may be an empty object, and "steps"
    // an empty array. The other texts must throw, and nearly all of them break a single rule. Many
    // have no patch key at all, so these members are checked even when there is no release to
    // read. 2027-02-29 fails because 2027 is not a leap year, and an offset such as +01:00 fails
    // because only "Z" is taken. A null "exe" is refused and not treated as missing.
    const struct {
        const char* text;
        const char* cause;
    } cases[] = {
        {"[1]", "patch list is an array, not a JSON object"},
        {R"({"patcher": "x"})", "\"patcher\" is a string, not a JSON object"},
        {R"({"patcher": {"path": 5}})", "\"path\" is not a string"},
        {R"({"patcher": {"size": -1}})", "size is not a whole number"},
        {R"({"patcher": {"allows": "ab"}})", "\"allows\" is not an array of digests"},
        {R"({"patcher": {"allows": ["ab", 5]}})", "\"allows\" is not an array of digests"},
        {R"({"serial": -1})", "\"serial\" is not a whole number of 0 or more: -1"},
        {R"({"serial": 1.5})", "\"serial\""},
        {R"({"serial": "3"})", "\"serial\""},
        {R"({"expires": "2027-01-16"})", "\"expires\" is not a UTC time"},
        {R"({"expires": "2027-01-16T00:00:00+01:00"})", "\"expires\""},
        {R"({"expires": "2027-02-29T00:00:00Z"})", "\"expires\""},
        {R"({"expires": 1800000000})", "\"expires\""},
        {R"({"removed": ["a"]})", "\"removed\" is not an object"},
        {R"({"removed": {"a": 1}})", "\"removed\": \"a\" is not followed by a digest"},
        {R"({"removed": {"a": []}})", "\"removed\": \"a\" is not followed by a digest"},
        // Older patchers read "removed" alone: it holds one digest per path, never an array.
        {R"({"removed": {"a": ["d1"]}})", "\"removed\": \"a\" is not followed by a digest"},
        {R"({"removed_earlier": {"a": "d1"}})", "\"removed_earlier\": \"a\" is not followed by an array of digests"},
        {R"({"removed_earlier": {"a": []}})", "\"removed_earlier\": \"a\""},
        {R"({"removed_earlier": {"a": ["d1", 2]}})", "\"removed_earlier\": \"a\""},
        {R"({"removed_earlier": ["a"]})", "\"removed_earlier\" is not an object"},
        {R"({"patch_1.0": [{"a": {"path": "a", "deltas": {}}}]})", nullptr},
        {R"({"patch_1.0": [{"a": {"path": "a", "deltas": [1]}}]})", "\"a\": \"deltas\" holds 1"},
        {R"({"patch_1.0": [{"a": {"path": "a", "deltas": [{"from": "f"}]}}]})", "without a \"from\" digest and a \"path\""},
        {R"({"patch_1.0": [{"a": {"path": "a", "deltas": [{"from": "f", "path": "p"}]}}]})", "without a whole \"size\""},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": []}}]})", nullptr},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": {"from": "f"}}}]})", "\"a\": \"steps\" is not an array"},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": ["x"]}}]})", "\"a\": \"steps\" holds \"x\", not an object"},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": [{"from": "f", "path": "p", "size": 1}]}}]})",
         "without \"from\" and \"to\" digests and a \"path\""},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": [{"from": "f", "to": "t", "path": "", "size": 1}]}}]})",
         "without \"from\" and \"to\" digests and a \"path\""},
        {R"({"patch_1.0": [{"a": {"path": "a", "steps": [{"from": "f", "to": "t", "path": "p", "size": -1}]}}]})",
         "without a whole \"size\""},
        {R"({"removed_age": {"a": 0}})", "\"removed_age\": \"a\" is not followed by a whole number of releases"},
        {R"({"removed_age": {"a": "2"}})", "\"removed_age\": \"a\""},
        {R"({"removed_age": [2]})", "\"removed_age\" is not an object"},
        {R"({"exe": null})", "\"exe\" is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            decode_patch_list(c.text);
            // Fails a case that should have thrown; for the two with a null cause this is the
            // expected end.
            EXPECT_EQ(c.cause, nullptr) << "decoded";
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.cause, nullptr) << e.what();
            // Only part of the message is compared, so its wording around the cause can change
            // without breaking the table.
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

TEST(ParseRfc3339Utc, Table) {
    // Accepted times may have a small "t" or "z" and a fraction, which is dropped: 12:00:00.250
    // counts as 12:00:00. For the leap second, 2027-01-01 starts at 1798761600, so 23:59:60 gives
    // 1798761599, the same as 23:59:59. Refused are a missing "Z", a blank in place of the "T",
    // dates that do not exist, hour 24, a point with no digits after it and anything after the
    // "Z".
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-16T00:00:00Z", 1800057600},
        {"2024-02-29T23:59:59z", 1709251199},
        {"2000-03-01t12:00:00.250Z", 951912000},
        {"2026-12-31T23:59:60Z", 1798761599},  // a leap second reads as the second before
        {"2026-12-31T23:59:59", std::nullopt},
        {"2026-12-31 23:59:59Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:00:00.Z", std::nullopt},
        {"2026-01-01T00:00:00Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(k9::parse_rfc3339_utc(c.text), c.seconds) << c.text;
}

TEST(JsonIsEmpty, Table) {
    // Containers count by their number of members and not by what is in them, so [0] and
    // {"a":null} are not empty. A string of one blank is not empty either, and a number is empty
    // only when it equals zero, whether written 0 or 0.0.
    const struct {
        const char* json;
        bool empty;
    } cases[] = {{"null", true},  {"false", true}, {"0", true},  {"0.0", true},   {"\"\"", true},
                 {"[]", true},    {"{}", true},    {"true", false}, {"1", false}, {"-1", false},
                 {"0.5", false},  {"\" \"", false}, {"[0]", false}, {"{\"a\":null}", false}};
    for (const auto& c : cases) EXPECT_EQ(json_is_empty(parse_patchlist(c.json)), c.empty) << c.json;
}

}  // namespace
