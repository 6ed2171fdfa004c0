/*
 * Tests the k9 ZIP reader: listing the central directory, finding local headers, decoding member
 * names and reading LZMA dictionary sizes. Each parameterised case carries a function that yields
 * an archive as a string, written by libarchive, assembled by raw_zip or read from disk, and in
 * many cases patched at fixed record offsets. The test body wraps those bytes in MemoryBytes,
 * reads the directory, and then follows an entry to its local header where the case calls for it.
 * Failures are expected as std::runtime_error and told apart by message text, so rewording a
 * message in the reader breaks these tests.
 */
#include "update/apply/zip_directory.h"

#include "support/temp_folder.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using k9::MemoryBytes;
using k9::ZipEntry;
using k9::test::RawLayout;
using k9::test::RawMember;
using k9::test::read_file;
using k9::test::TempFolder;
using k9::test::ZipMember;
using Kind = ZipMember::Kind;

namespace {

// The span borrows the string's storage, so the string must outlive it and must not be resized
// meanwhile. That is why the tests keep each archive in a named local.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::vector<ZipEntry> directory_of(const std::string& zip) {
    MemoryBytes bytes(bytes_of(zip));
    return k9::read_zip_directory(bytes);
}

// An archive from libarchive's own writer.
std::string written_zip(const std::vector<ZipMember>& members, const std::vector<std::string>& options) {
    // The archive goes through a real file and comes back as a string, so callers hold plain bytes
    // and need nothing from the folder after the return.
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", members, options);
    return read_file(tmp / "a.zip");
}

// Deterministic filler, so two calls with the same size compare equal. The i / 13 term shifts the
// letters by one every 13 bytes, which stretches the repeat from 26 bytes to 169. Index 13 gives
// 91 + 1 = 92, and 92 % 26 = 14, the letter 'o'.
std::string sample(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

// Overwrites two bytes in place, low byte first as ZIP fields are stored: 500 (0x01F4) becomes F4
// 01. Both at and at + 1 must lie inside the string, as nothing here grows it.
void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// The low half goes first, so 0x12345678 is laid down as 78 56 34 12.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

// Inverse of put32. It starts from the highest byte at + 3 and shifts down to at; the cast to
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the result.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
    return v;
}

// These helpers find records by signature and return npos when there is none. Callers add field
// offsets to the result unchecked, so they suit archives known to hold the record and no member
// data containing the same four bytes.
std::size_t end_record(const std::string& zip) { return zip.rfind("PK\x05\x06"); }
std::size_t first_record(const std::string& zip) { return zip.find("PK\x01\x02"); }
std::size_t last_record(const std::string& zip) { return zip.rfind("PK\x01\x02"); }

// Positions matter: the reordered cases name members by index, and the offset tests patch the
// record of index 1. The 70,000-byte member pushes what is laid out after it beyond the reach of a
// 16-bit offset.
const std::vector<RawMember> THREE = {
    {"first.txt", "the first member", 0, false},
    {"dir/second.bin", sample(70'000), 0, false},
    {"third.txt", "third", 0, false},
};

// Leaving stored as nullopt skips the local header and content checks, which suits folders and
// compressed members whose bytes at the data offset are not the original content.
struct Expected {
    std::string name;
    std::uint16_t method;
    std::uint64_t size;
    std::optional<std::string> stored;  // a stored member's content, found at its data offset
};

// The archive is built by a function, so the work happens when the test runs and not when the
// cases are set up.
struct ReadCase {
    const char* label;
    std::function<std::string()> build;
    std::vector<Expected> entries;  // in directory order
};

// GoogleTest finds this overload by argument lookup and prints the label; without it a failing
// parameter would be shown as a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ZipDirectoryRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ZipDirectoryRead, ListsTheRecordsInDirectoryOrder) {
    const ReadCase& c = GetParam();
    const std::string zip = c.build();
    MemoryBytes bytes(bytes_of(zip));
    const std::vector<ZipEntry> entries = k9::read_zip_directory(bytes);
    // Fatal on a mismatch, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Expected& want = c.entries[i];
        EXPECT_EQ(entries[i].name, want.name) << i;
        EXPECT_EQ(entries[i].method, want.method) << want.name;
        EXPECT_EQ(entries[i].size, want.size) << want.name;
        if (!want.stored) continue;
        // Method 0 leaves the data unchanged, so the compressed and uncompressed sizes must agree.
        EXPECT_EQ(entries[i].compressed_size, want.size) << want.name;
        // The data offset comes from the local header, whose own name and extra field lengths
        // decide where the content begins; the directory record can't supply it alone.
        const k9::LocalHeader local = k9::read_local_header(bytes, entries[i]);
        EXPECT_EQ(local.method, 0);
        const std::uint64_t at = local.data_offset;
        const std::vector<unsigned char> data = bytes.read_at(at, static_cast<std::size_t>(entries[i].size));
        EXPECT_EQ(std::string(data.begin(), data.end()), *want.stored) << want.name;
    }
}

// Builds the expectations for an archive of THREE. The order must match the one given to raw_zip:
// {2, 0, 1} expects third.txt, first.txt, then dir/second.bin. Taking sizes and contents from
// THREE keeps the two sides in step.
std::vector<Expected> three_stored(std::vector<std::size_t> order = {0, 1, 2}) {
    std::vector<Expected> out;
    for (std::size_t i : order) out.push_back({THREE[i].name, 0, THREE[i].data.size(), THREE[i].data});
    return out;
}

// The labels become test names, so each must be unique within the suite and use letters, digits
// and underscores. The stub cases check that content is still found when foreign bytes, 5,002 or
// 777 of them, precede the archive.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipDirectoryRead,
    ::testing::Values(
        ReadCase{"stored_by_libarchive",
                 [] {
                     // The folder is expected as an entry of its own, with its trailing slash and
                     // size 0, so it counts towards the three entries.
                     return written_zip({{"a.txt", "alpha", Kind::file},
                                         {"dir/", "", Kind::folder},
                                         {"dir/b.bin", sample(100'000), Kind::file}},
                                        {"zip:compression=store"});
                 },
                 {{"a.txt", 0, 5, "alpha"}, {"dir/", 0, 0, std::nullopt}, {"dir/b.bin", 0, 100'000, sample(100'000)}}},
        ReadCase{"deflate_by_libarchive",
                 [] { return written_zip({{"big.txt", sample(200'000), Kind::file}}, {"zip:compression=deflate"}); },
                 {{"big.txt", 8, 200'000, std::nullopt}}},
        ReadCase{"zip64_by_libarchive",
                 [] {
                     // The expected sizes 5 and 4 are the uncompressed lengths of "alpha" and
                     // "beta", although both members are listed with method 8.
                     return written_zip({{"a.txt", "alpha", Kind::file}, {"b.txt", "beta", Kind::file}},
                                        {"zip:zip64"});
                 },
                 {{"a.txt", 8, 5, std::nullopt}, {"b.txt", 8, 4, std::nullopt}}},
        ReadCase{"zip64_records_only", [] { return k9::test::raw_zip(THREE, {}, RawLayout{true, "", ""}); },
                 three_stored()},
        ReadCase{"directory_order_unlike_layout", [] { return k9::test::raw_zip(THREE, {2, 0, 1}); },
                 three_stored({2, 0, 1})},
        ReadCase{"comment_at_the_end",
                 [] { return k9::test::raw_zip(THREE, {}, RawLayout{false, "made by the release tool", ""}); },
                 three_stored()},
        ReadCase{"longest_comment",
                 [] { return k9::test::raw_zip(THREE, {}, RawLayout{false, std::string(65535, 'c'), ""}); },
                 three_stored()},
        ReadCase{"stub_before_the_archive",
                 [] { return k9::test::raw_zip(THREE, {}, RawLayout{false, "", "MZ" + std::string(5000, '\x90')}); },
                 three_stored()},
        ReadCase{"stub_before_a_zip64_archive",
                 [] { return k9::test::raw_zip(THREE, {1, 2, 0}, RawLayout{true, "", std::string(777, 'S')}); },
                 three_stored({1, 2, 0})},
        ReadCase{"every_method",
                 [] {
                     // Listing has to report the method number as recorded, whichever it is.
                     // Expected sizes are the lengths of the given texts, such as 8 for
                     // "deflated", and content is compared just for the method 0 member.
                     return k9::test::raw_zip({{"s", "stored", 0, false},
                                               {"d", "deflated", 8, false},
                                               {"b", "bzip2", 12, false},
                                               {"l", "lzma", 14, false}});
                 },
                 {{"s", 0, 6, "stored"},
                  {"d", 8, 8, std::nullopt},
                  {"b", 12, 5, std::nullopt},
                  {"l", 14, 4, std::nullopt}}},
        ReadCase{"no_members", [] { return written_zip({}, {}); }, {}}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.label); });

// Pretends to be a large archive: zeros, then the given tail.
class FarTail final : public k9::ByteSource {
public:
    // The tail must not be longer than size: read_at subtracts the two as unsigned values, and the
    // difference would wrap.
    FarTail(std::uint64_t size, std::string tail) : size_(size), tail_(std::move(tail)) {}
    std::uint64_t size() const override { return size_; }
    // Bytes are made up on demand, so a source of 1 GiB costs no more memory than its tail and
    // what is asked for. A read that crosses the end comes back short, and one starting at or past
    // it comes back empty.
    std::vector<unsigned char> read_at(std::uint64_t offset, std::size_t n) override {
        std::vector<unsigned char> out;
        for (std::uint64_t at = offset; at < size_ && out.size() < n; ++at) {
            // With a size of 2^30 and a tail of 22 bytes, the zeros stop at 2^30 - 22 and that
            // offset yields tail_[0].
            const std::uint64_t tail_start = size_ - tail_.size();
            out.push_back(at < tail_start ? 0 : static_cast<unsigned char>(tail_[at - tail_start]));
        }
        return out;
    }

private:
    std::uint64_t size_;
    std::string tail_;
};

// The cause is matched as a part of the exception's message, so the message may carry further
// detail around it.
struct BrokenCase {
    const char* label;
    std::function<std::string()> build;
    const char* cause;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.label; }

class ZipDirectoryBroken : public ::testing::TestWithParam<BrokenCase> {};

// Reaching the line after directory_of means that the damage went unnoticed, which is a failure.
// An exception not derived from std::runtime_error isn't caught here, and GoogleTest reports it as
// a failure too.
TEST_P(ZipDirectoryBroken, FailsWithItsCause) {
    const BrokenCase& c = GetParam();
    const std::string zip = c.build();
    try {
        directory_of(zip);
        ADD_FAILURE() << "read a directory from " << c.label;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
}

// Returns a fresh archive on each call, so a case can patch its copy without affecting the others.
std::string three() { return k9::test::raw_zip(THREE); }

// The early cases sit around the end record's limits. Its fixed part is 22 bytes, so 4 + 10 = 14
// bytes are too short; cutting 10 bytes off three() leaves 12 of them. A comment holds at most
// 65,535 bytes, so 65,636 trailing spaces put the record out of reach.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipDirectoryBroken,
    ::testing::Values(
        BrokenCase{"empty", [] { return std::string(); }, "not a ZIP archive (too short)"},
        BrokenCase{"shorter_than_an_end_record", [] { return std::string("PK\x05\x06", 4) + std::string(10, '\0'); },
                   "not a ZIP archive (too short)"},
        BrokenCase{"plain_text", [] { return std::string(100, 'x'); },
                   "not a ZIP archive (no end of central directory)"},
        BrokenCase{"end_record_cut_off", [] { return three().substr(0, three().size() - 10); },
                   "not a ZIP archive (no end of central directory)"},
        BrokenCase{"end_record_further_back_than_a_comment_reaches",
                   [] { return three() + std::string(65536 + 100, ' '); },
                   "not a ZIP archive (no end of central directory)"},
        BrokenCase{"directory_larger_than_what_precedes_it",
                   [] {
                       // Offset 12 of the end record holds the directory size. One more than the
                       // number of bytes before the end record means that the directory would have
                       // to start ahead of byte 0.
                       std::string z = three();
                       put32(z, end_record(z) + 12, static_cast<std::uint32_t>(end_record(z) + 1));
                       return z;
                   },
                   "damaged central directory"},
        BrokenCase{"directory_cut_in_the_middle",
                   [] {
                       // Keeps 10 bytes of the last record and joins the end record straight on.
                       // The end record still states the full directory size, which no longer fits
                       // what is there.
                       const std::string z = three();
                       const std::size_t cut = last_record(z) + 10;
                       return z.substr(0, cut) + z.substr(end_record(z));
                   },
                   "damaged central directory"},
        BrokenCase{"bad_record_signature",
                   [] {
                       // Changes the last byte of the four-byte signature from 2 to 3; the two
                       // records before it stay valid, so the reader must check each record and
                       // not just the first.
                       std::string z = three();
                       z[last_record(z) + 3] = '\x03';
                       return z;
                   },
                   "damaged central directory"},
        BrokenCase{"more_entries_than_records",
                   [] {
                       // Offset 10 holds the total entry count. Claiming 4 with three records
                       // present makes the reader run out of directory while looking for the last
                       // one.
                       std::string z = three();
                       put16(z, end_record(z) + 10, 4);
                       return z;
                   },
                   "damaged central directory"},
        BrokenCase{"name_running_past_the_directory",
                   [] {
                       // Offset 28 of a directory record is the name length. The last record is
                       // used because an inflated length there can't be absorbed by a following
                       // record.
                       std::string z = three();
                       put16(z, last_record(z) + 28, 500);
                       return z;
                   },
                   "damaged central directory"}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::string(p.param.label); });

// The source is 1 GiB, so a 300 MiB directory would fit in front of the end record. That leaves
// the size limit as the reason to refuse, and the exact message comparison tells it from a damaged
// directory.
TEST(ZipDirectory, RefusesADirectoryAboveItsSizeLimitWithoutReadingIt) {
    std::string end(22, '\0');
    end.replace(0, 4, "PK\x05\x06");
    // One entry is claimed, so the archive doesn't pass for an empty one whose directory needs no
    // reading.
    put16(end, 10, 1);
    put32(end, 12, 300u << 20);  // a 300 MiB directory
    FarTail bytes(1ull << 30, end);
    try {
        k9::read_zip_directory(bytes);
        ADD_FAILURE() << "read a 300 MiB directory";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "central directory too large");
    }
}

TEST(ZipDirectory, MembersSharingALocalHeaderAreListedWithTheSameOffset) {
    std::string z = three();
    // Searching from 4 bytes past the first signature skips that record and lands on the second.
    // Offset 42 of a directory record is its local header offset.
    const std::size_t second = z.find("PK\x01\x02", first_record(z) + 4);
    put32(z, second + 42, get32(z, first_record(z) + 42));
    MemoryBytes bytes(bytes_of(z));
    const std::vector<ZipEntry> entries = k9::read_zip_directory(bytes);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].local_header_offset, entries[0].local_header_offset);
    // The names differ in length, 9 bytes for first.txt and 14 for dir/second.bin. A data offset
    // worked out from the directory's name would differ by 5, so equality shows that the local
    // header's lengths are used.
    EXPECT_EQ(k9::read_local_header(bytes, entries[1]).data_offset,
              k9::read_local_header(bytes, entries[0]).data_offset);
    EXPECT_NE(entries[2].local_header_offset, entries[0].local_header_offset);
}

struct OffsetCase {
    const char* label;
    std::function<std::string()> build;  // the second record of three() points nowhere useful
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.label; }

class ZipDirectoryBadOffset : public ::testing::TestWithParam<OffsetCase> {};

// A bad offset must not stop the listing: all three entries are still read, and the error appears
// when the local header of the patched entry is asked for.
TEST_P(ZipDirectoryBadOffset, HasNoLocalHeaderThere) {
    const std::string z = GetParam().build();
    MemoryBytes bytes(bytes_of(z));
    const std::vector<ZipEntry> entries = k9::read_zip_directory(bytes);
    ASSERT_EQ(entries.size(), 3u);
    try {
        k9::read_local_header(bytes, entries[1]);
        ADD_FAILURE() << "found a local header";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no local header at offset"), std::string::npos) << e.what();
    }
}

// Patches the second record's local header offset. With to_the_end set, by counts from the end of
// the archive, otherwise from the old offset. A negative by is converted to unsigned and wraps in
// the sum, so a size of 71,000 with -10 gives 70,990.
std::string second_offset_moved(std::int64_t by, bool to_the_end) {
    std::string z = three();
    const std::size_t second = z.find("PK\x01\x02", first_record(z) + 4);
    const std::uint32_t old = get32(z, second + 42);
    put32(z, second + 42, to_the_end ? static_cast<std::uint32_t>(z.size() + static_cast<std::size_t>(by))
                                     : static_cast<std::uint32_t>(static_cast<std::int64_t>(old) + by));
    return z;
}

// The moves cover distinct misses: beyond the file, too near its end for a 30-byte header, and one
// byte off the true signature. Going back 20 stays within the first member, whose header, name and
// data take at least 30 + 9 + 16 = 55 bytes.
INSTANTIATE_TEST_SUITE_P(
    Offsets, ZipDirectoryBadOffset,
    ::testing::Values(OffsetCase{"past_the_end", [] { return second_offset_moved(100, true); }},
                      OffsetCase{"on_the_last_bytes", [] { return second_offset_moved(-10, true); }},
                      OffsetCase{"inside_the_first_member", [] { return second_offset_moved(-20, false); }},
                      OffsetCase{"inside_its_own_header", [] { return second_offset_moved(1, false); }},
                      OffsetCase{"archive_with_its_start_cut_off",
                                 [] {
                                     // Drops the first member and the second one's four signature
                                     // bytes. The directory at the end is intact, so three entries
                                     // are still listed, but their recorded offsets no longer
                                     // match the shortened file.
                                     const std::string z = three();
                                     return z.substr(get32(z, z.find("PK\x01\x02", first_record(z) + 4) + 42) + 4);
                                 }}),
    [](const ::testing::TestParamInfo<OffsetCase>& p) { return std::string(p.param.label); });

// raw holds the bytes as they stand in the archive, and name the expected result, in UTF-8 for the
// cases that are converted.
struct NameCase {
    const char* label;
    std::string raw;
    std::uint16_t flags;
    std::string name;  // as read
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ZipNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZipNames, DecodeAsUtf8OrCodePage437) {
    const NameCase& c = GetParam();
    EXPECT_EQ(k9::decode_zip_name(c.raw, c.flags), c.name);
    // The same through a directory record, which carries the flags.
    RawMember member{c.raw, "x", 0, false};
    // Bit 11 (0x0800) marks a name as UTF-8. RawMember takes it as a bool, so other bits in
    // c.flags would not reach the archive, and the last check masks the entry's flags to this bit.
    member.utf8_flag = (c.flags & 0x0800) != 0;
    const std::vector<ZipEntry> entries = directory_of(k9::test::raw_zip({member}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
    EXPECT_EQ(entries[0].flags & 0x0800, c.flags & 0x0800);
}

// Unflagged names are kept if they are strictly valid UTF-8 and converted from code page 437
// otherwise. C0 AF and E0 80 AF are overlong forms of '/', ED A0 80 would be the surrogate U+D800,
// and F4 90 80 80 would be U+110000, one past the last code point. A flagged name is passed
// through even when its bytes are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Names, ZipNames,
    ::testing::Values(NameCase{"ascii", "data/game.pak", 0, "data/game.pak"},
                      NameCase{"cp437_accent", "caf\x82.txt", 0, "caf\xC3\xA9.txt"},
                      NameCase{"cp437_box_drawing", "\xC9\xCD\xBB.txt", 0, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97.txt"},
                      NameCase{"cp437_greek_and_sharp_s", "\xE6\xE1\xFF", 0, "\xC2\xB5\xC3\x9F\xC2\xA0"},
                      NameCase{"utf8_without_the_flag", "caf\xC3\xA9/\xE2\x82\xAC.txt", 0,
                               "caf\xC3\xA9/\xE2\x82\xAC.txt"},
                      NameCase{"utf8_four_bytes_without_the_flag", "\xF0\x9F\x8E\xAE.txt", 0,
                               "\xF0\x9F\x8E\xAE.txt"},
                      NameCase{"utf8_flagged", "caf\xC3\xA9.txt", 0x0800, "caf\xC3\xA9.txt"},
                      NameCase{"flag_wins_over_code_page", "caf\x82.txt", 0x0800, "caf\x82.txt"},
                      NameCase{"two_byte_overlong_is_code_page", "\xC0\xAF", 0, "\xE2\x94\x94\xC2\xBB"},
                      // Well-formed in shape but not UTF-8: read as code page 437 like any other.
                      NameCase{"three_byte_overlong_is_code_page", "\xE0\x80\xAF", 0,
                               "\xCE\xB1\xC3\x87\xC2\xBB"},
                      NameCase{"surrogate_is_code_page", "\xED\xA0\x80", 0, "\xCF\x86\xC3\xA1\xC3\x87"},
                      NameCase{"past_u10ffff_is_code_page", "\xF4\x90\x80\x80", 0,
                               "\xE2\x8C\xA0\xC3\x89\xC3\x87\xC3\x87"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.label); });

// An empty dictionary means that reading must fail with cause in the message; where a dictionary
// is given, cause goes unused.
struct LzmaCase {
    const char* label;
    std::function<std::string()> build;  // an archive whose first member is LZMA
    std::optional<std::uint32_t> dictionary;
    const char* cause;  // without a dictionary
};

void PrintTo(const LzmaCase& c, std::ostream* os) { *os << c.label; }

class LzmaHeader : public ::testing::TestWithParam<LzmaCase> {};

// One body serves both outcomes. The assertion on c.dictionary after a successful read fails the
// cases that should have thrown and guards the dereference that follows; the one in the handler
// fails those that should not have.
TEST_P(LzmaHeader, DeclaresItsDictionary) {
    const LzmaCase& c = GetParam();
    const std::string z = c.build();
    MemoryBytes bytes(bytes_of(z));
    const std::vector<ZipEntry> entries = k9::read_zip_directory(bytes);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].method, k9::ZIP_METHOD_LZMA);
    try {
        const k9::LocalHeader local = k9::read_local_header(bytes, entries[0]);
        EXPECT_EQ(local.method, k9::ZIP_METHOD_LZMA);
        const std::uint32_t dictionary = k9::lzma_dictionary_size(bytes, local.data_offset);
        ASSERT_TRUE(c.dictionary) << "read a dictionary of " << dictionary;
        EXPECT_EQ(dictionary, *c.dictionary);
    } catch (const std::runtime_error& e) {
        ASSERT_FALSE(c.dictionary) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
}

// The LZMA member comes first, so it is entries[0] and its local header starts at byte 0, which
// the property-size patch below relies on.
std::string lzma_zip(std::uint32_t dictionary, const std::string& data = "lzma data") {
    RawMember m{"l.txt", data, 14, false};
    m.lzma_dictionary = dictionary;
    return k9::test::raw_zip({m, {"after.txt", "after", 0, false}});
}

// 0xF6800000 is 3,944 MiB, above 2^31, so it would turn negative if held in a signed 32-bit
// integer. The size is read from the header alone, so the placeholder text "lzma data" is enough
// as content.
INSTANTIATE_TEST_SUITE_P(
    Lzma, LzmaHeader,
    ::testing::Values(
        LzmaCase{"one_mebibyte", [] { return lzma_zip(1u << 20); }, 1u << 20, ""},
        LzmaCase{"nearly_four_gibibytes", [] { return lzma_zip(0xF6800000u); }, 0xF6800000u, ""},
        LzmaCase{"fuzzer_reproducer",
                 [] { return read_file(std::string(K9_SOURCE_DIR) + "/fuzz/corpus/zip_extract/lzma-huge-dictionary"); },
                 0xF6800000u, ""},
        LzmaCase{"properties_of_four_bytes",
                 [] {
                     std::string z = lzma_zip(1u << 20);
                     // Byte 37 is the low byte of the two-byte property size, changed from 5 to 4.
                     // The sum counts no extra field, so it holds as long as raw_zip writes none
                     // in the local header.
                     z[30 + 5 + 2] = '\x04';  // local header, the name "l.txt", the version
                     return z;
                 },
                 std::nullopt, "damaged LZMA header (4 bytes of properties instead of 5)"}),
    [](const ::testing::TestParamInfo<LzmaCase>& p) { return std::string(p.param.label); });

TEST(LzmaHeader, CutShortFails) {
    // Two version bytes, the property size 5 in two bytes, one property byte, then the dictionary
    // size, low byte first. The explicit length 8 is needed because the literal contains zero
    // bytes, at which the constructor would otherwise stop.
    const std::string header("\x09\x14\x05\x00\x5d\x00\x00\x10", 8);  // one byte of the dictionary missing
    // The ninth byte completes 00 00 10 00, or 0x00100000. Reading this version first shows that
    // the missing byte alone causes the failure below.
    const std::string whole = header + '\0';
    MemoryBytes complete(bytes_of(whole));
    EXPECT_EQ(k9::lzma_dictionary_size(complete, 0), 0x00100000u);
    MemoryBytes bytes(bytes_of(header));
    try {
        k9::lzma_dictionary_size(bytes, 0);
        ADD_FAILURE() << "read a dictionary from 8 bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "truncated LZMA header");
    }
}

}  // namespace
