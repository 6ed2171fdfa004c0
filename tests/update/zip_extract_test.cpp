#include "update/zip_extract.h"

#include "support/temp_folder.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace fs = std::filesystem;
using k9::safe_extract_zip;
using k9::test::RawMember;
using k9::test::read_file;
using k9::test::TempFolder;
using k9::test::write_file;
using k9::test::ZipMember;
using Kind = ZipMember::Kind;

namespace {

// Compressible but not trivial content, large enough to span several data blocks.
std::string sample(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The generator depends on the seed alone, so the same arguments give the same string and a
    // test can compare against its own copy. The arithmetic is unsigned and may wrap.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The high bits are used because the low bits of such a generator repeat quickly. Letters
        // run from 'a' to 'g', and at each multiple of 64 they are shifted by 10 to 'k' to 'q'.
        s[i] = static_cast<char>('a' + ((x >> 16) % 7) + (i % 64 == 0 ? 10 : 0));
    }
    return s;
}

// Every path below root, relative, "/"-separated.
std::set<std::string> tree(const fs::path& root) {
    // A sorted set makes the comparison independent of the order in which the system lists a
    // folder.
    std::set<std::string> out;
    // The iterator throws if root does not exist, so callers need an existing folder. It lists
    // symbolic links but does not descend through them.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

// Searches the whole relative path, so a staging folder counts as well as a staging file. Needs an
// existing root, like tree().
bool has_temp_files(const fs::path& root) {
    for (const std::string& p : tree(root))
        if (p.find(".k9-") != std::string::npos) return true;
    return false;
}

// Turns a failure into text the tests can search. Only std::runtime_error and its descendants,
// such as filesystem errors, are caught; another exception escapes and fails the test.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // A marker rather than an empty string, so that a test expecting a failure prints something
    // readable when none came.
    return "(no failure)";
}

// build writes an archive to the given path with small as top.txt, big as data/sub/big.bin and a
// folder named empty; the shared test body relies on these three places.
struct MethodCase {
    const char* label;
    std::function<void(const fs::path&, const std::string& small, const std::string& big)> build;
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct. The other case types have the same helper.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.label; }

class ZipMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ZipMethods, WritesEveryMemberWithItsContent) {
    TempFolder tmp;
    const std::string small = "hello", big = sample(700'000, 7);
    const fs::path zip = tmp / "a.zip";
    GetParam().build(zip, small, big);

    const fs::path root = tmp / "root";
    fs::create_directories(root);
    // The old text has 26 characters and the new one 5, so writing over it in place without
    // cutting it off would leave a tail that the comparison below finds.
    write_file(root / "top.txt", "old content that is longer");
    safe_extract_zip(zip, root);

    EXPECT_EQ(read_file(root / "top.txt"), small);
    // No member names data or data/sub as a folder, so the extractor has to create missing parents
    // itself.
    EXPECT_EQ(read_file(root / "data/sub/big.bin"), big);
    EXPECT_TRUE(fs::is_directory(root / "empty"));
    EXPECT_FALSE(has_temp_files(root));
}

// Used by the cases built through write_zip; raw_members gives the same three members to the raw
// writer.
std::vector<ZipMember> standard_members(const std::string& small, const std::string& big) {
    return {{"top.txt", small, Kind::file}, {"data/sub/big.bin", big, Kind::file}, {"empty/", "", Kind::folder}};
}

// The method applies to the two files. The folder entry has no data to compress and is stored with
// method 0 in every case.
std::vector<RawMember> raw_members(const std::string& small, const std::string& big, int method) {
    return {{"top.txt", small, method, false}, {"data/sub/big.bin", big, method, false}, {"empty/", "", 0, false}};
}

// All cases must lead to the same tree, which is why one body can check them. In the raw cases 12
// and 14 are the method numbers the zip format assigns to bzip2 and LZMA. Labels become part of
// the test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, ZipMethods,
    ::testing::Values(
        MethodCase{"stored",
                   [](const fs::path& z, const std::string& s, const std::string& b) {
                       k9::test::write_zip(z, standard_members(s, b), {"zip:compression=store"});
                   }},
        MethodCase{"deflate",
                   [](const fs::path& z, const std::string& s, const std::string& b) {
                       k9::test::write_zip(z, standard_members(s, b), {"zip:compression=deflate"});
                   }},
        MethodCase{"zip64",
                   [](const fs::path& z, const std::string& s, const std::string& b) {
                       k9::test::write_zip(z, standard_members(s, b), {"zip:compression=deflate", "zip:zip64"});
                   }},
        MethodCase{"bzip2", [](const fs::path& z, const std::string& s,
                               const std::string& b) { k9::test::write_raw_zip(z, raw_members(s, b, 12)); }},
        MethodCase{"lzma", [](const fs::path& z, const std::string& s,
                              const std::string& b) { k9::test::write_raw_zip(z, raw_members(s, b, 14)); }},
        MethodCase{"backslash_names",
                   [](const fs::path& z, const std::string& s, const std::string& b) {
                       // Each "\\" is a single backslash in the member name. The body still looks
                       // for data/sub/big.bin and a folder named empty, so backslashes have to
                       // work as separators on every platform.
                       k9::test::write_raw_zip(z, {{"top.txt", s, 0, false},
                                                   {"data\\sub\\big.bin", b, 0, false},
                                                   {"empty\\", "", 0, false}});
                   }}),
    [](const ::testing::TestParamInfo<MethodCase>& p) { return std::string(p.param.label); });

TEST(ZipExtract, Zip64ArchiveReallyUsesZip64Records) {
    // Guards the ZIP64 case above: the writer's option must produce ZIP64 extra fields.
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", {{"x", "y", Kind::file}}, {"zip:zip64"});
    const std::string bytes = read_file(tmp / "a.zip");
    // The id of the ZIP64 extra field is 1, stored low byte first. The explicit length 2 is needed
    // because the second byte is zero and would otherwise end the string.
    EXPECT_NE(bytes.find(std::string("\x01\x00", 2)), std::string::npos);
    // Signature of the ZIP64 end of central directory record.
    EXPECT_NE(bytes.find("PK\x06\x06"), std::string::npos);
}

TEST(ZipExtract, CrcMismatchFailsAndLeavesTheOldFileAndEarlierMembers) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    const std::string big = sample(1'500'000, 3);
    // Stored without compression, so the content appears unchanged in the archive and can be found
    // and damaged below.
    k9::test::write_zip(tmp / "a.zip", {{"first.txt", "first", Kind::file}, {"game.pak", big, Kind::file}},
                        {"zip:compression=store"});
    // Damage a byte near the end of the stored member: many blocks are written before the
    // check fails.
    std::string bytes = read_file(tmp / "a.zip");
    // Looks for 64 bytes of content that start 4000 bytes before its end, at position 1,496,000 of
    // 1,500,000.
    const std::size_t at = bytes.find(big.substr(big.size() - 4000, 64));
    ASSERT_NE(at, std::string::npos);
    // Flipping bit 0x20 turns a lower-case letter into upper case, so the byte surely differs. The
    // length stays the same, so each offset in the archive still holds and only the checksum can
    // object.
    bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x20);
    write_file(tmp / "a.zip", bytes);
    write_file(root / "game.pak", "old game file");

    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    // A failure has to name the archive, the member and the cause, which these three checks cover
    // one by one.
    EXPECT_NE(error.find((tmp / "a.zip").string()), std::string::npos) << error;
    EXPECT_NE(error.find("game.pak"), std::string::npos) << error;
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
    EXPECT_EQ(read_file(root / "game.pak"), "old game file");
    // Extraction is not all or nothing: a member finished before the failing one stays in place.
    EXPECT_EQ(read_file(root / "first.txt"), "first");
    EXPECT_FALSE(has_temp_files(root));
}

TEST(ZipExtract, RecordedCrcThatDoesNotMatchFails) {
    TempFolder tmp;
    // The counterpart of the damaged archive above: here the flag makes the recorded CRC wrong
    // while the content is intact. It uses bzip2, so the check is also covered for a method other
    // than store.
    k9::test::write_raw_zip(tmp / "a.zip", {{"a.txt", "abc", 12, true}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("a.txt"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(tmp / "root/a.txt"));
}

TEST(ZipExtract, EncryptedMemberFails) {
    TempFolder tmp;
    // The password goes to the writer alone; the extractor is called without one and must refuse
    // the member by name instead of writing undecoded bytes.
    k9::test::write_zip(tmp / "a.zip", {{"secret.txt", "secret", Kind::file}}, {"zip:encryption=zipcrypt"}, "pw");
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("secret.txt"), std::string::npos) << error;
    EXPECT_NE(error.find("encrypted"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(tmp / "root/secret.txt"));
}

TEST(ZipExtract, UnsafeNamesAreSkippedAndTheRestWritten) {
    TempFolder tmp;
    const fs::path root = tmp / "game/root";
    fs::create_directories(root);
    const std::string absolute = (tmp / "abs.txt").string();
    k9::test::write_zip(tmp / "a.zip", {{"../escape1.txt", "x", Kind::file},
                                        {"a/../../escape2.txt", "x", Kind::file},
                                        {absolute, "x", Kind::file},
                                        {"C:drive.txt", "x", Kind::file},
                                        {"c:/drive2.txt", "x", Kind::file},
                                        {"ok/inside.txt", "fine", Kind::file}});
    k9::test::write_raw_zip(tmp / "b.zip", {{"..\\escape3.txt", "x", 0, false},
                                            {"\\escape4.txt", "x", 0, false},
                                            {"sub\\..\\..\\escape5.txt", "x", 0, false},
                                            {"ok\\second.txt", "fine too", 0, false}});
    safe_extract_zip(tmp / "a.zip", root);
    safe_extract_zip(tmp / "b.zip", root);

    EXPECT_EQ(tree(root), (std::set<std::string>{"ok", "ok/inside.txt", "ok/second.txt"}));
    EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"a.zip", "b.zip", "game", "game/root", "game/root/ok",
                                                       "game/root/ok/inside.txt", "game/root/ok/second.txt"}));
}

// The game program is published executable; unpacked without the mode it could not start.
TEST(ZipExtract, ExecutableMembersStayExecutable) {
    TempFolder tmp;
    const fs::path root = tmp / "game";
    fs::create_directories(root);
    k9::test::write_zip(tmp / "a.zip", {{"Kelmora9DX11.bin", "#!/bin/sh\n", Kind::executable},
                                        {"data/plain.txt", "text", Kind::file}},
                        {"zip:compression=deflate"});
    safe_extract_zip(tmp / "a.zip", root);
    const auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(fs::status(root / "Kelmora9DX11.bin").permissions() & exec_bits, exec_bits);
    EXPECT_EQ(fs::status(root / "data/plain.txt").permissions() & exec_bits, fs::perms::none);
}

TEST(ZipExtract, SymbolicLinkMembersAreNeverCreated) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(tmp / "outside");
    // One link has an absolute target and one a relative target, and both lead to the folder
    // outside. Each is followed by a file named below it, which would land there if the link had
    // been created.
    k9::test::write_zip(tmp / "a.zip", {{"link", (tmp / "outside").string(), Kind::symlink},
                                        {"link/evil.txt", "x", Kind::file},
                                        {"rel", "../outside", Kind::symlink},
                                        {"rel/evil2.txt", "x", Kind::file}});
    safe_extract_zip(tmp / "a.zip", root);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_FALSE(fs::is_symlink(root / "rel"));
    // With the link member skipped, "link" is just a missing parent and becomes an ordinary folder
    // inside the root.
    EXPECT_EQ(read_file(root / "link/evil.txt"), "x");
}

TEST(ZipExtract, RefusesToWriteThroughAnExistingSymbolicLink) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", root / "sub");
    k9::test::write_zip(tmp / "a.zip", {{"sub/evil.txt", "x", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// Feeds one archive with two members named dup.txt, in which the order of the data and the order
// of the central directory can differ.
struct OrderCase {
    const char* label;
    std::vector<std::size_t> cd_order;  // central directory order of the laid-out members
    const char* expected;               // content of dup.txt afterwards
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class ZipDirectoryOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ZipDirectoryOrder, LaterMemberOfTheDirectoryWins) {
    TempFolder tmp;
    // Each member uses a different method, so the outcome cannot depend on how one of them is
    // decoded.
    k9::test::write_raw_zip(tmp / "a.zip",
                            {{"dup.txt", "laid out first", 0, false},
                             {"other.txt", "other", 12, false},
                             {"dup.txt", "laid out last", 14, false}},
                            GetParam().cd_order);
    safe_extract_zip(tmp / "a.zip", tmp / "root");
    EXPECT_EQ(read_file(tmp / "root/dup.txt"), GetParam().expected);
    EXPECT_EQ(read_file(tmp / "root/other.txt"), "other");
    EXPECT_FALSE(has_temp_files(tmp / "root"));
}

// The last index naming a dup.txt decides. For "mixed", {1, 2, 0} means other.txt, then "laid out
// last", then "laid out first", so the latter remains even though its data comes first in the
// archive.
INSTANTIATE_TEST_SUITE_P(Order, ZipDirectoryOrder,
                         ::testing::Values(OrderCase{"same_as_layout", {0, 1, 2}, "laid out last"},
                                           OrderCase{"reversed", {2, 1, 0}, "laid out first"},
                                           OrderCase{"mixed", {1, 2, 0}, "laid out first"}),
                         [](const ::testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.label); });

TEST(ZipExtract, FailureKeepsEarlierMembersInDirectoryOrderOnly) {
    // Directory order: good.txt, bad.txt (damaged), late.txt; laid out: late, bad, good.
    TempFolder tmp;
    // Index 2 is good.txt, 1 is bad.txt and 0 is late.txt. An extractor that followed the layout
    // would leave late.txt and not good.txt, the reverse of the set expected below.
    k9::test::write_raw_zip(tmp / "a.zip",
                            {{"late.txt", "late", 0, false}, {"bad.txt", "bad", 0, true}, {"good.txt", "good", 0, false}},
                            {2, 1, 0});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("bad.txt"), std::string::npos) << error;
    EXPECT_EQ(tree(tmp / "root"), (std::set<std::string>{"good.txt"}));
}

TEST(ZipExtract, TargetThatIsAFolderFailsAndKeepsIt) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    // The folder is not empty, so it can neither be replaced by a file nor removed as an empty one
    // without losing something.
    fs::create_directories(root / "a.txt/inner");
    k9::test::write_zip(tmp / "a.zip", {{"before.txt", "before", Kind::file},
                                        {"a.txt", sample(800'000, 1), Kind::file},
                                        {"after.txt", "after", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    EXPECT_NE(error.find("a.txt"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(root / "a.txt/inner"));
    EXPECT_EQ(read_file(root / "before.txt"), "before");
    // The first failing member ends the run; members after it are not tried.
    EXPECT_FALSE(fs::exists(root / "after.txt"));
    EXPECT_FALSE(has_temp_files(root));
}

TEST(ZipExtract, FileInTheWayOfAFolderFails) {
    TempFolder tmp;
    // A plain file stands where the member needs a parent folder. It must not be deleted to make
    // room.
    write_file(tmp / "root/data", "a file");
    k9::test::write_zip(tmp / "a.zip", {{"data/x.txt", "x", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("data/x.txt"), std::string::npos) << error;
    EXPECT_EQ(read_file(tmp / "root/data"), "a file");
}

TEST(ZipExtract, NotAZipFails) {
    TempFolder tmp;
    write_file(tmp / "plain.lz", "this is the raw game file, not an archive\n");
    // Two ways to have no archive: a file with other content and a path that does not exist. Both
    // must fail with the path in the message.
    for (const fs::path& p : {tmp / "plain.lz", tmp / "missing.zip"}) {
        const std::string error = failure_of([&] { safe_extract_zip(p, tmp / "root"); });
        EXPECT_NE(error.find(p.string()), std::string::npos) << error;
    }
    // Whether the root gets created is left open. The existence test comes first because is_empty
    // throws for a missing path.
    EXPECT_TRUE(!fs::exists(tmp / "root") || fs::is_empty(tmp / "root"));
}

TEST(ZipExtract, EmptyArchiveWritesNothing) {
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", {});
    safe_extract_zip(tmp / "a.zip", tmp / "root");
    EXPECT_TRUE(!fs::exists(tmp / "root") || fs::is_empty(tmp / "root"));
}

}  // namespace
