/*
 * Builds zip archives in a temporary folder, unpacks them from a file or from memory, and compares
 * the error text, the result fields and the folder tree with what each case allows. Parameter
 * tables feed a labelled input to one test body, and helpers turn folders into sets or maps so
 * that a stray file counts as much as a missing one. A failing member is expected to leave the old
 * file and the members before it, with no staging file. The file size limit holds for the whole
 * process, so archives are built before it starts and results checked after it ends.
 */
#include "update/apply/zip_extract.h"

#include "util/utf8_path.h"
#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"
#include "update/apply/staging.h"

#include "support/temp_folder.h"
#include "support/zip_builder.h"
#include "support/symlinks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using k9::ExtractOptions;
using k9::ExtractResult;
using k9::safe_extract_zip;
using k9::safe_extract_zip_memory;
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
    // The multiplier spreads neighbouring seeds apart. The arithmetic wraps modulo 2^32, so a
    // given seed and size yield the same text in each run.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The high half of x is used because the low bits of such a generator repeat quickly.
        // Letters fall in a to g, and each index divisible by 64 is moved ten further, into k to
        // q: a remainder of 3 gives d at index 5 but n at index 64.
        s[i] = static_cast<char>('a' + ((x >> 16) % 7) + (i % 64 == 0 ? 10 : 0));
    }
    return s;
}

// Every path below root, relative, "/"-separated.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // A missing root makes this constructor throw, so a root that may not exist needs the check
    // that contents() makes first. Links to folders are listed but not entered, which is the
    // iterator's default.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string());
    return out;
}

// Whether names that differ only in case are two files in `folder` (not on Windows, nor on
// a file system that ignores case).
bool tells_case_apart(const fs::path& folder) {
    // The probe is removed again before returning so that it cannot show up in a later comparison
    // of the tree.
    const fs::path probe = folder / "case-probe";
    write_file(probe, "x");
    // Only the lower-case name was written, so finding the upper-case one means that both
    // spellings reach the same file.
    const bool apart = !fs::exists(folder / "CASE-PROBE");
    fs::remove(probe);
    return apart;
}

// Searches the whole relative path, so a leftover folder counts as well as a leftover file. Meant
// for a folder at rest: tree() can throw when entries vanish under it, which is why
// staging_below() exists for use during an extraction.
bool has_temp_files(const fs::path& root) {
    for (const std::string& p : tree(root))
        if (p.find(".k9-") != std::string::npos) return true;
    return false;
}

// Every file below root with its content ("/" for a folder).
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root counts as an empty one, which lets a case expect an empty map whether or not
    // the extractor created the folder.
    if (!fs::exists(root)) return out;
    for (const std::string& p : tree(root)) out[p] = fs::is_directory(root / p) ? "/" : read_file(root / p);
    return out;
}

// Gives two lower-case digits per digest byte, 64 in all for SHA-256. The tests use this form both
// for the digests they list and for the own_digest they expect back.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: a byte of 0x3C gives 3 and then c.
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

#ifdef _WIN32
// Windows has no limit on the size of the files a process writes: a cap that did not hold
// shows there as a member written whole, without the failure the case expects.
class FileSizeLimit {
public:
    // The parameter is a plain 64-bit integer because rlim_t does not exist here; the tests can
    // then pass the same values on both systems.
    explicit FileSizeLimit(std::uint64_t) {}
};
#else
// Limits the size of any file this process writes while it lives: a write past it fails
// (EFBIG) instead of filling the disk, so a cap that does not hold shows as that failure.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The old limit is read first, to restore it later and to carry its hard maximum over into
        // lim.
        getrlimit(RLIMIT_FSIZE, &old_);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write call
        // returns EFBIG instead and the extractor can report it.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Only the soft limit is lowered. An unprivileged process may raise that again up to the
        // hard limit, but it could not undo a lowered hard limit in the destructor.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so the signal is still ignored for as long as the low limit
        // is in force.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while another guard
    // is active.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    // What std::signal returned, put back by the destructor. Limit and handler belong to the whole
    // process, so two guards must be nested and not overlap.
    void (*old_handler_)(int) = nullptr;
};
#endif

// Runs f and turns its outcome into text for the tests to search. std::runtime_error also covers
// std::system_error and the filesystem errors; another exception type passes through and fails the
// test. The fallback text holds none of the searched words, so a missing failure shows up in the
// same checks.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

// One way to build the same archive from the same two contents. The label becomes part of the test
// name, so it must be unique in its table and hold only letters, digits and underscores.
struct MethodCase {
    const char* label;
    std::function<void(const fs::path&, const std::string& small, const std::string& big)> build;
};

// GoogleTest finds this through argument-dependent lookup and prints the label in its messages
// instead of the raw bytes of the struct.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.label; }

// Carries just the parameter. The temporary folder is made in the test body, so each case starts
// from a new one.
class ZipMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ZipMethods, WritesEveryMemberWithItsContent) {
    TempFolder tmp;
    const std::string small = "hello", big = sample(700'000, 7);
    const fs::path zip = tmp / "a.zip";
    GetParam().build(zip, small, big);

    const fs::path root = tmp / "root";
    fs::create_directories(root);
    // The file in place has 26 bytes and the new one 5, so writing over it without truncating
    // would leave a visible tail.
    write_file(root / "top.txt", "old content that is longer");
    safe_extract_zip(zip, root);

    EXPECT_EQ(read_file(root / "top.txt"), small);
    EXPECT_EQ(read_file(root / "data/sub/big.bin"), big);
    EXPECT_FALSE(fs::exists(root / "empty"));  // a folder member: never written
    EXPECT_FALSE(has_temp_files(root));
}

// Must hold the same names and contents as raw_members(), since one test body checks the archives
// built from both. Here a folder is marked by its kind as well as by the slash at the end of its
// name.
std::vector<ZipMember> standard_members(const std::string& small, const std::string& big) {
    return {{"top.txt", small, Kind::file}, {"data/sub/big.bin", big, Kind::file}, {"empty/", "", Kind::folder}};
}

// The method is the number stored in the zip headers, 12 for bzip2 and 14 for LZMA in the cases
// below. The folder has no data to compress and keeps method 0. The last value is true where a
// test wants a recorded CRC that does not match.
std::vector<RawMember> raw_members(const std::string& small, const std::string& big, int method) {
    return {{"top.txt", small, method, false}, {"data/sub/big.bin", big, method, false}, {"empty/", "", 0, false}};
}

// The last argument turns labels into test names, as in
// Methods/ZipMethods.WritesEveryMemberWithItsContent/zip64, where GoogleTest would otherwise use
// plain indexes.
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
                       // The test body expects data/sub/big.bin and no folder named empty, so a
                       // backslash has to separate folders and, at the end of a name, mark a
                       // folder just as a slash does.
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
    // The length of 2 is needed because the second byte is zero and would end a plain C string.
    // The pair is the ZIP64 extra field id, 1, in little-endian order.
    EXPECT_NE(bytes.find(std::string("\x01\x00", 2)), std::string::npos);
    // The signature of the ZIP64 end of central directory record.
    EXPECT_NE(bytes.find("PK\x06\x06"), std::string::npos);
}

TEST(ZipExtract, CrcMismatchFailsAndLeavesTheOldFileAndEarlierMembers) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    const std::string big = sample(1'500'000, 3);
    k9::test::write_zip(tmp / "a.zip", {{"first.txt", "first", Kind::file}, {"game.pak", big, Kind::file}},
                        {"zip:compression=store"});
    // Damage a byte near the end of the stored member: many blocks are written before the
    // check fails.
    std::string bytes = read_file(tmp / "a.zip");
    // A stored member appears in the archive byte for byte, so a 64-byte piece of its content can
    // be located. This one starts at content offset 1,496,000.
    const std::size_t at = bytes.find(big.substr(big.size() - 4000, 64));
    ASSERT_NE(at, std::string::npos);
    // The flip changes the case of one letter, such as c to C. Sizes and the recorded CRC stay as
    // they were, so only the checksum can notice it.
    bytes[at + 10] = static_cast<char>(bytes[at + 10] ^ 0x20);
    write_file(tmp / "a.zip", bytes);
    write_file(root / "game.pak", "old game file");

    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    // The message has to name the archive, the member and the cause, each checked on its own.
    EXPECT_NE(error.find((tmp / "a.zip").string()), std::string::npos) << error;
    EXPECT_NE(error.find("game.pak"), std::string::npos) << error;
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
    EXPECT_EQ(read_file(root / "game.pak"), "old game file");
    // first.txt comes before the damaged member and was already in place when the failure came.
    EXPECT_EQ(read_file(root / "first.txt"), "first");
    EXPECT_FALSE(has_temp_files(root));
}

TEST(ZipExtract, RecordedCrcThatDoesNotMatchFails) {
    TempFolder tmp;
    // The final true asks for a recorded CRC that does not match, so here the record is wrong and
    // not the data, unlike in the case before.
    k9::test::write_raw_zip(tmp / "a.zip", {{"a.txt", "abc", 12, true}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("a.txt"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(tmp / "root/a.txt"));
}

TEST(ZipExtract, EncryptedMemberFails) {
    TempFolder tmp;
    // The last argument is the password used for writing; the extractor is given none.
    k9::test::write_zip(tmp / "a.zip", {{"secret.txt", "secret", Kind::file}}, {"zip:encryption=zipcrypt"}, "pw");
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("secret.txt"), std::string::npos) << error;
    EXPECT_NE(error.find("encrypted"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(tmp / "root/secret.txt"));
}

TEST(ZipExtract, UnsafeNamesAreSkippedAndTheRestWritten) {
    TempFolder tmp;
    // With root two levels deep, ../escape1.txt and a/../../escape2.txt would both land in game,
    // still inside the temporary folder, where the second tree check would find them.
    const fs::path root = tmp / "game/root";
    fs::create_directories(root);
    // An absolute name that points into the temporary folder, so a write to it would be found by
    // that same check.
    const std::string absolute = (tmp / "abs.txt").string();
    k9::test::write_zip(tmp / "a.zip", {{"../escape1.txt", "x", Kind::file},
                                        {"a/../../escape2.txt", "x", Kind::file},
                                        {absolute, "x", Kind::file},
                                        {"C:drive.txt", "x", Kind::file},
                                        {"c:/drive2.txt", "x", Kind::file},
                                        // Names Windows does not keep as named.
                                        {"CON", "x", Kind::file},
                                        {"ok/aux.txt", "x", Kind::file},
                                        {"lpt1/x.txt", "x", Kind::file},
                                        {"ok/readme.", "x", Kind::file},
                                        {"ok/readme ", "x", Kind::file},
                                        {"_tmp_dl/in-flight.bin", "x", Kind::file},
                                        {"./_TMP_DL/in-flight.bin", "x", Kind::file},
                                        {"ok/inside.txt", "fine", Kind::file}});
    // The same kinds of names spelled with backslashes: sub\..\..\escape5.txt climbs out of root
    // just as its form with slashes would.
    k9::test::write_raw_zip(tmp / "b.zip", {{"..\\escape3.txt", "x", 0, false},
                                            {"\\escape4.txt", "x", 0, false},
                                            {"sub\\..\\..\\escape5.txt", "x", 0, false},
                                            {"_tmp_dl\\in-flight2.bin", "x", 0, false},
                                            {"ok\\second.txt", "fine too", 0, false}});
    safe_extract_zip(tmp / "a.zip", root);
    safe_extract_zip(tmp / "b.zip", root);

    // Exact equality also rules out empty folders such as lpt1, sub or _tmp_dl made for a member
    // that was then skipped.
    EXPECT_EQ(tree(root), (std::set<std::string>{"ok", "ok/inside.txt", "ok/second.txt"}));
    EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"a.zip", "b.zip", "game", "game/root", "game/root/ok",
                                                       "game/root/ok/inside.txt", "game/root/ok/second.txt"}));
}

#ifndef _WIN32  // Windows files have no execute permission
// The game program is published executable; unpacked without the mode it could not start.
TEST(ZipExtract, ExecutableMembersStayExecutable) {
    TempFolder tmp;
    const fs::path root = tmp / "game";
    fs::create_directories(root);
    k9::test::write_zip(tmp / "a.zip", {{"Kelmora9DX11.bin", "#!/bin/sh\n", Kind::executable},
                                        {"data/plain.txt", "text", Kind::file}},
                        {"zip:compression=deflate"});
    safe_extract_zip(tmp / "a.zip", root);
    // The three bits together are 0111 in octal. Comparing the masked value with the whole mask
    // asks for all of them, where a test for nonzero would pass with a single one.
    const auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(fs::status(root / "Kelmora9DX11.bin").permissions() & exec_bits, exec_bits);
    EXPECT_EQ(fs::status(root / "data/plain.txt").permissions() & exec_bits, fs::perms::none);
}
#endif

TEST(ZipExtract, SymbolicLinkMembersAreNeverCreated) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(tmp / "outside");
    // Each link is followed by a file below its name: if the link were made, evil.txt would go
    // through it into outside. With the link skipped, link becomes an ordinary folder of root that
    // holds the file.
    k9::test::write_zip(tmp / "a.zip", {{"link", (tmp / "outside").string(), Kind::symlink},
                                        {"link/evil.txt", "x", Kind::file},
                                        {"rel", "../outside", Kind::symlink},
                                        {"rel/evil2.txt", "x", Kind::file}});
    safe_extract_zip(tmp / "a.zip", root);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_FALSE(fs::is_symlink(root / "rel"));
    EXPECT_EQ(read_file(root / "link/evil.txt"), "x");
}

TEST(ZipExtract, RefusesToWriteThroughAnExistingSymbolicLink) {
    K9_SKIP_WITHOUT_SYMLINKS();
    TempFolder tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    // Here the link is already in the game folder and is not a member of the archive. The file
    // behind it must cause a failure, whereas link members are passed over silently.
    fs::create_directory_symlink(tmp / "outside", root / "sub");
    k9::test::write_zip(tmp / "a.zip", {{"sub/evil.txt", "x", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// cd_order holds indexes into the members as laid out, in the order in which the directory lists
// them. For {1, 2, 0} the directory reads other.txt, the last dup.txt and then the first dup.txt,
// so "laid out first" is what remains in the file.
struct OrderCase {
    const char* label;
    std::vector<std::size_t> cd_order;  // central directory order of the laid-out members
    const char* expected;               // content of dup.txt afterwards
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class ZipDirectoryOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ZipDirectoryOrder, LaterMemberOfTheDirectoryWins) {
    TempFolder tmp;
    // The members are stored, bzip2 and LZMA data, so each directory order also makes the decoders
    // follow one another in a different order.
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

INSTANTIATE_TEST_SUITE_P(Order, ZipDirectoryOrder,
                         ::testing::Values(OrderCase{"same_as_layout", {0, 1, 2}, "laid out last"},
                                           OrderCase{"reversed", {2, 1, 0}, "laid out first"},
                                           OrderCase{"mixed", {1, 2, 0}, "laid out first"}),
                         [](const ::testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.label); });

TEST(ZipExtract, FailureKeepsEarlierMembersInDirectoryOrderOnly) {
    // Directory order: good.txt, bad.txt (damaged), late.txt; laid out: late, bad, good.
    TempFolder tmp;
    k9::test::write_raw_zip(tmp / "a.zip",
                            {{"late.txt", "late", 0, false}, {"bad.txt", "bad", 0, true}, {"good.txt", "good", 0, false}},
                            {2, 1, 0});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("bad.txt"), std::string::npos) << error;
    // Going by the layout would have written late.txt before bad.txt was reached; going by the
    // directory leaves just good.txt.
    EXPECT_EQ(tree(tmp / "root"), (std::set<std::string>{"good.txt"}));
}

TEST(ZipExtract, TargetThatIsAFolderFailsAndKeepsIt) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    // With inner inside it, the folder a.txt must not give way to the file. An empty folder is a
    // different case, tested further down.
    fs::create_directories(root / "a.txt/inner");
    k9::test::write_zip(tmp / "a.zip", {{"before.txt", "before", Kind::file},
                                        {"a.txt", sample(800'000, 1), Kind::file},
                                        {"after.txt", "after", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
    EXPECT_NE(error.find("a.txt"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(root / "a.txt/inner"));
    EXPECT_EQ(read_file(root / "before.txt"), "before");
    // A failure ends the whole extraction, so the members after the failing one are not written.
    EXPECT_FALSE(fs::exists(root / "after.txt"));
    EXPECT_FALSE(has_temp_files(root));
}

TEST(ZipExtract, FileInTheWayOfAFolderFails) {
    TempFolder tmp;
    // The member needs data as a folder, but a file has that name. Making room would destroy a
    // file that the archive does not name as its target.
    write_file(tmp / "root/data", "a file");
    k9::test::write_zip(tmp / "a.zip", {{"data/x.txt", "x", Kind::file}});
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("data/x.txt"), std::string::npos) << error;
    EXPECT_EQ(read_file(tmp / "root/data"), "a file");
}

TEST(ZipExtract, NotAZipFails) {
    TempFolder tmp;
    write_file(tmp / "plain.lz", "this is the raw game file, not an archive\n");
    // One path holds plain text and the other does not exist; for both, the message has to contain
    // the path.
    for (const fs::path& p : {tmp / "plain.lz", tmp / "missing.zip"}) {
        const std::string error = failure_of([&] { safe_extract_zip(p, tmp / "root"); });
        EXPECT_NE(error.find(p.string()), std::string::npos) << error;
    }
    // Whether root is created before the archive proves unreadable is left open; what counts is
    // that nothing is in it.
    EXPECT_TRUE(!fs::exists(tmp / "root") || fs::is_empty(tmp / "root"));
}

TEST(ZipExtract, EmptyArchiveWritesNothing) {
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", {});
    safe_extract_zip(tmp / "a.zip", tmp / "root");
    EXPECT_TRUE(!fs::exists(tmp / "root") || fs::is_empty(tmp / "root"));
}

TEST(ZipExtract, NamesWithADriveOrAColonAreSkipped) {
    // The colon stands in the first part, in a later part, at the start, at the end and between
    // backslashes. On Windows such a name can select a drive or an NTFS stream instead of a plain
    // file.
    const char* const names[] = {"C:drive.txt", "c:/drive2.txt", "a/C:/x.txt", "x:y", "dir/file.txt:stream",
                                 "sub/d:", ":leading.txt", "a\\C:\\y.txt"};
    for (const char* name : names) {
        // A new folder for each name keeps the leftovers of one round out of the next.
        TempFolder tmp;
        const fs::path root = tmp / "root";
        // ok.txt comes second, so it is written only if the name before it is skipped and not
        // treated as a failure.
        k9::test::write_raw_zip(tmp / "a.zip", {{name, "x", 0, false}, {"ok.txt", "fine", 8, false}});
        safe_extract_zip(tmp / "a.zip", root);
        EXPECT_EQ(contents(root), (std::map<std::string, std::string>{{"ok.txt", "fine"}})) << name;
        EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"a.zip", "root", "root/ok.txt"})) << name;
    }
}

// Describes the member the caller asked for and the fate of the file in its place. A wrong digest
// leaves the old file without raising an exception, while a missing digest lets the content
// through uncompared.
struct OwnCase {
    const char* label;
    const char* own_rel;
    const char* place;    // where the job's file is, as the list spells it
    std::size_t size;     // of the own member's content; from 4 MiB on it is written on the helper thread
    bool right_digest;    // the listed digest is the member's (else another file's)
    bool digest_listed;   // a digest is listed at all
    bool placed;          // the new content replaces the old file
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.label; }

class OwnMember : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnMember, PlacedOnlyWhenItsDigestMatches) {
    const OwnCase& c = GetParam();
    TempFolder tmp;
    const fs::path root = tmp / "root";
    const std::string content = sample(c.size, 5);
    k9::test::write_raw_zip(tmp / "a.zip", {{"data/game.pak", content, 8, false},
                                            {"data/other.txt", "other", 8, false}});
    write_file(root / c.place, "old bytes of the game file");

    ExtractOptions options;
    options.own_rel = c.own_rel;
    // An empty string means that no digest is listed. The wrong one is a well-formed digest of
    // other content, so it is the comparison that fails and not the format.
    options.own_hash = !c.digest_listed ? "" : c.right_digest ? sha256_hex(content) : sha256_hex("another file");
    options.own_size = static_cast<std::int64_t>(c.size);
    const ExtractResult result = safe_extract_zip(tmp / "a.zip", root, options);

    EXPECT_FALSE(result.stopped);
    EXPECT_TRUE(result.own_seen);
    // The digest of the member's actual bytes is reported in each case, also when it differs from
    // the listed one or none is listed.
    EXPECT_EQ(result.own_digest, sha256_hex(content));
    EXPECT_EQ(read_file(root / c.place), c.placed ? content : "old bytes of the game file");
    EXPECT_EQ(read_file(root / "data/other.txt"), "other");
    EXPECT_FALSE(has_temp_files(root));
    // The job's file is never written under the archive's spelling: on a file system that
    // tells case apart, that would be another file, and the job's own would keep its old bytes.
    if (tells_case_apart(tmp.path())) {
        const std::string place = c.place;
        // For DATA/Game.PAK the set holds data and data/other.txt from the other member, plus DATA
        // and DATA/Game.PAK. For data/game.pak the folder data is named twice and the set merges
        // it, which leaves three entries.
        std::set<std::string> expected{"data", "data/other.txt", place.substr(0, place.find('/')), place};
        EXPECT_EQ(tree(root), expected);
    }
}

// The 6,000,000 byte cases lie above the 4 MiB mark (4,194,304 bytes) where the helper thread
// takes over, the 1000 byte cases below it. Both ways of writing thus meet a matching digest, a
// wrong one and a name in other case.
INSTANTIATE_TEST_SUITE_P(
    Digest, OwnMember,
    ::testing::Values(OwnCase{"matching", "data/game.pak", "data/game.pak", 1000, true, true, true},
                      OwnCase{"wrong", "data/game.pak", "data/game.pak", 1000, false, true, false},
                      OwnCase{"none_listed", "data/game.pak", "data/game.pak", 1000, false, false, true},
                      OwnCase{"backslash_name", "data\\game.pak", "data/game.pak", 1000, true, true, true},
                      // A member differing only in case is the job's file (one file on
                      // Windows), checked as it is and written to the listed spelling.
                      OwnCase{"other_case_matching", "DATA/Game.PAK", "DATA/Game.PAK", 1000, true, true, true},
                      OwnCase{"other_case_wrong", "DATA/Game.PAK", "DATA/Game.PAK", 1000, false, true, false},
                      OwnCase{"other_case_none_listed", "DATA/Game.PAK", "DATA/Game.PAK", 1000, false, false, true},
                      OwnCase{"large_matching", "data/game.pak", "data/game.pak", 6'000'000, true, true, true},
                      OwnCase{"large_wrong", "data/game.pak", "data/game.pak", 6'000'000, false, true, false},
                      OwnCase{"large_other_case", "data/Game.pak", "data/Game.pak", 6'000'000, true, true, true}),
    [](const ::testing::TestParamInfo<OwnCase>& p) { return std::string(p.param.label); });

TEST(ZipExtract, OwnMemberMissingFromTheArchiveIsReported) {
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", {{"data/other.txt", "other", Kind::file}});
    ExtractOptions options;
    options.own_rel = "data/game.pak";
    options.own_hash = sha256_hex("x");
    const ExtractResult result = safe_extract_zip(tmp / "a.zip", tmp / "root", options);
    // A missing own member is no failure: the call returns normally and the caller has to look at
    // own_seen. The other member is still written, since no list restricts this extraction.
    EXPECT_FALSE(result.own_seen);
    EXPECT_EQ(result.own_digest, "");
    EXPECT_EQ(read_file(tmp / "root/data/other.txt"), "other");
}

// An archive served for one file carries others: a mirror's way to install what the list
// never named. Besides the own member, only a listed file with its listed digest, within its
// listed size, is written; a protected settings file that exists never is.
TEST(ZipExtract, OnlyListedMembersWithTheirDigestAreWritten) {
    TempFolder tmp;
    const fs::path root = tmp / "game";
    // These 21 bytes supply the listed digest and size of big.dat, while the member of that name
    // inflates to 100 MiB of zeros.
    const std::string big_listed = "twenty-one bytes long";
    const std::string b = "the listed b\n", d = "the listed d\n", cfg = "a new settings file\n";
    // The entries separate the rules. The digest and size of config.ini match the archive's bytes,
    // so only protection can keep the existing file. The archive's c.txt fits within 100 bytes, so
    // its digest has to refuse it. e.txt has the right size of 5 but no digest.
    const std::string list_json = R"({"patch_1.0": [{
        "own": {"path": "data/a.txt", "hash": ")" + sha256_hex("own bytes") + R"(", "size": 9},
        "b": {"path": "data/b.txt", "hash": ")" + sha256_hex(b) + R"(", "size": )" + std::to_string(b.size()) + R"(},
        "c": {"path": "data/c.txt", "hash": ")" + sha256_hex("the listed c") + R"(", "size": 100},
        "d": {"path": "data\\d.txt", "hash": ")" + sha256_hex(d) + R"(", "size": )" + std::to_string(d.size()) + R"(},
        "nohash": {"path": "data/e.txt", "size": 5},
        "config": {"path": "config.ini", "hash": ")" + sha256_hex("attacker settings") + R"(", "size": 17},
        "newcfg": {"path": "new.cfg", "hash": ")" + sha256_hex(cfg) + R"(", "size": )" + std::to_string(cfg.size()) + R"(},
        "big": {"path": "big.dat", "hash": ")" + sha256_hex(big_listed) + R"(", "size": 21}
    }]})";
    const k9::ListedFiles listed = k9::listed_files(k9::decode_patch_list(list_json));
    k9::Settings settings;
    // Both files match a pattern, but only config.ini exists beforehand. The pair shows that
    // protection guards a file that is there and does not block a new one.
    settings.protect_globs = std::vector<std::string>{"config.ini", "*.cfg"};
    settings.repair_mode = true;  // opens the planner's protection, never an archive's

    k9::test::RawMember huge{"big.dat", "", 8, false, -1};
    // 104,857,600 bytes, far above both the listed 21 bytes and the 8 MiB limit set for the
    // extraction.
    huge.zeros = 100u << 20;
    k9::test::RawMember unlisted_huge{"filler.bin", "", 8, false, -1};
    unlisted_huge.zeros = 100u << 20;
    k9::test::write_raw_zip(tmp / "a.zip", {{"data/a.txt", "own bytes", 8, false},
                                            {"config.ini", "attacker settings", 8, false},
                                            {"Kelmora9DX11.bin", "#!/bin/sh\necho replaced\n", 8, false},
                                            {"worker.exe", "#!/bin/sh\n", 8, false},
                                            {"data/b.txt", b, 8, false},
                                            {"data/c.txt", "not the listed c", 8, false},
                                            {"data/d.txt", d, 8, false},
                                            {"data/e.txt", "e e e", 8, false},
                                            {"new.cfg", cfg, 8, false},
                                            huge,
                                            unlisted_huge});
    write_file(root / "config.ini", "the player's settings");
    write_file(root / "data/c.txt", "old c");

    ExtractOptions options;
    options.own_rel = "data/a.txt";
    options.own_hash = sha256_hex("own bytes");
    options.own_size = 9;
    // options holds a pointer to listed, and the callback below refers to settings, so both have
    // to outlive the extraction.
    options.listed = &listed;
    options.protected_file = [&](const std::string& place) {
        return k9::is_protected(place, settings, k9::ProtectionUse::archive_member);
    };
    ExtractResult result;
    {
        // Nothing, not even a staging file, may grow to a listed size's 100 MiB member.
        FileSizeLimit limit(8u << 20);
        result = safe_extract_zip(tmp / "a.zip", root, options);
    }
    EXPECT_TRUE(result.own_seen);
    EXPECT_EQ(read_file(root / "data/a.txt"), "own bytes");
    EXPECT_EQ(read_file(root / "data/b.txt"), b);                       // listed, its digest
    EXPECT_EQ(read_file(root / "data/d.txt"), d);                       // listed with "\\"
    EXPECT_EQ(read_file(root / "new.cfg"), cfg);                        // protected, but new
    EXPECT_EQ(read_file(root / "config.ini"), "the player's settings");  // protected and there
    EXPECT_EQ(read_file(root / "data/c.txt"), "old c");                 // listed, other bytes
    // The first two and filler.bin are not listed, data/e.txt has no listed digest and big.dat
    // passes its listed size. None of this raises an error: such members are dropped and the
    // extraction goes on.
    for (const char* absent : {"Kelmora9DX11.bin", "worker.exe", "data/e.txt", "big.dat", "filler.bin"})
        EXPECT_FALSE(fs::exists(root / absent)) << absent;
    EXPECT_FALSE(has_temp_files(root));

    // A place listed twice with two digests is written by no archive.
    const k9::ListedFiles twice = k9::listed_files(k9::decode_patch_list(
        R"({"patch_1.0": [{"x": {"path": "data/b.txt", "hash": "00", "size": 1}}],
            "exe": {"y": {"path": "data\\b.txt", "hash": ")" + sha256_hex(b) + R"(", "size": 13}}})"));
    // Both spellings fold into one key, and the differing digests leave its hash empty. The second
    // entry does match b in digest and size (13 bytes), yet it does not win over the first.
    EXPECT_TRUE(twice.by_place.at("data/b.txt").hash.empty());
}

// Folder members are never written, listed or not: one in the place of a listed file (or a
// settings file) would keep that file from ever being placed. A folder is made only as the
// parent of a file that is written; one made for a member that is then dropped goes again.
struct FolderCase {
    const char* label;
    std::vector<RawMember> members;
    bool with_list;                          // the pass's way (listed files only) or the tools' way
    std::map<std::string, std::string> after;  // the whole game folder afterwards ("/" a folder)
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class FolderMembers : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderMembers, AreNeverWrittenAndNoFolderIsLeftForNothing) {
    const FolderCase& c = GetParam();
    TempFolder tmp;
    const fs::path root = tmp / "game";
    // The file exists beforehand, so the expected tree shows whether it was replaced by "own
    // bytes" or left as "old a".
    write_file(root / "data/a.txt", "old a");
    const k9::ListedFiles listed = k9::listed_files(k9::decode_patch_list(R"({"patch_1.0": [{
        "a": {"path": "data/a.txt", "hash": ")" + sha256_hex("own bytes") + R"(", "size": 9},
        "c": {"path": "data/c.txt", "hash": ")" + sha256_hex("the listed c") + R"(", "size": 12},
        "n": {"path": "new/sub/n.txt", "hash": ")" + sha256_hex("the listed n") + R"(", "size": 12}
    }]})"));
    k9::test::write_raw_zip(tmp / "a.zip", c.members);

    ExtractOptions options;
    // Without a list the options keep their defaults, and a member is written without having to be
    // named anywhere.
    if (c.with_list) {
        options.own_rel = "data/a.txt";
        options.own_hash = sha256_hex("own bytes");
        options.own_size = 9;
        options.listed = &listed;
    }
    safe_extract_zip(tmp / "a.zip", root, options);
    EXPECT_EQ(contents(root), c.after);

    // The listed file can still be placed where a folder member would have stood.
    k9::test::write_raw_zip(tmp / "b.zip", {{"data/c.txt", "the listed c", 8, false}});
    // options is reused: in the cases with a list, the second archive is held against the same
    // list, with c.txt as the own member this time.
    options.own_rel = "data/c.txt";
    options.own_hash = sha256_hex("the listed c");
    options.own_size = 12;
    safe_extract_zip(tmp / "b.zip", root, options);
    EXPECT_EQ(read_file(root / "data/c.txt"), "the listed c");
}

// In the last case the archive has no data/a.txt although that is the own member, so the old file
// stays while the listed n.txt is written together with its two parent folders.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderMembers,
    ::testing::Values(
        FolderCase{"listed_place_settings_and_new_folders",
                   {{"newdir/", "", 0, false},
                    {"loca.cfg/", "", 0, false},
                    {"data/c.txt/", "", 0, false},
                    {"data\\c.txt\\inner\\", "", 0, false},
                    {"data/a.txt", "own bytes", 8, false}},
                   true,
                   {{"data", "/"}, {"data/a.txt", "own bytes"}}},
        FolderCase{"without_a_list",
                   {{"newdir/", "", 0, false},
                    {"data/c.txt/", "", 0, false},
                    {"deep/er/", "", 0, false},
                    {"x/y.txt", "y", 8, false}},
                   false,
                   {{"data", "/"}, {"data/a.txt", "old a"}, {"x", "/"}, {"x/y.txt", "y"}}},
        // A listed member with the wrong bytes is dropped; so are the folders made for it.
        FolderCase{"parents_of_a_dropped_member",
                   {{"new/sub/n.txt", "not the listed n", 8, false}, {"data/a.txt", "own bytes", 8, false}},
                   true,
                   {{"data", "/"}, {"data/a.txt", "own bytes"}}},
        FolderCase{"parents_of_a_written_member",
                   {{"new/", "", 0, false}, {"new/sub/n.txt", "the listed n", 8, false}},
                   true,
                   {{"data", "/"}, {"data/a.txt", "old a"}, {"new", "/"}, {"new/sub", "/"},
                    {"new/sub/n.txt", "the listed n"}}}),
    [](const ::testing::TestParamInfo<FolderCase>& p) { return std::string(p.param.label); });

// An empty folder in a listed file's place (left by an archive before folder members were
// refused) gives way to the file; a folder with anything in it stays and the member fails.
TEST(ZipExtract, EmptyFolderInAListedPlaceGivesWayToTheFile) {
    TempFolder tmp;
    const fs::path root = tmp / "game";
    // create_directories makes c.txt itself a folder. A file cannot be renamed onto a folder, even
    // an empty one, so the folder has to go first.
    fs::create_directories(root / "data/c.txt");
    k9::test::write_raw_zip(tmp / "a.zip", {{"data/c.txt", "the listed c", 8, false}});
    ExtractOptions options;
    options.own_rel = "data/c.txt";
    options.own_hash = sha256_hex("the listed c");
    safe_extract_zip(tmp / "a.zip", root, options);
    EXPECT_EQ(read_file(root / "data/c.txt"), "the listed c");
}

// cause is the text the message must contain, including the size that was exceeded. With own_size
// 0 no own member is set, and the declared size is the one that counts.
struct CapCase {
    const char* label;
    k9::test::RawMember member;  // always named game.pak
    std::int64_t own_size;       // > 0: game.pak is the own member with this listed size
    const char* cause;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.label; }

class SizeCaps : public ::testing::TestWithParam<CapCase> {};

// Every case inflates far beyond the cap; the process may write no file above 8 MiB, so a
// cap that did not hold would fail with "File too large" instead of the cap's cause.
TEST_P(SizeCaps, MemberPastItsCapFailsAndLeavesTheOldFile) {
    const CapCase& c = GetParam();
    TempFolder tmp;
    const fs::path root = tmp / "root";
    k9::test::write_raw_zip(tmp / "a.zip", {{"first.txt", "first", 0, false}, c.member});
    write_file(root / "game.pak", "old game file");
    ExtractOptions options;
    if (c.own_size > 0) {
        // No digest is set, so the failure has to come from the size check and not from a
        // comparison at the end.
        options.own_rel = "game.pak";
        options.own_size = c.own_size;
    }
    std::string error;
    {
        // The inner block ends the limit before the checks run, because it would also apply to
        // files the test itself writes.
        FileSizeLimit limit(8u << 20);
        error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root, options); });
    }
    EXPECT_NE(error.find("game.pak"), std::string::npos) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_EQ(read_file(root / "game.pak"), "old game file");
    EXPECT_EQ(read_file(root / "first.txt"), "first");
    EXPECT_FALSE(has_temp_files(root));
}

// declared is the size the archive claims for the member: with 1000 it claims 1000 bytes for data
// that inflates to 268,435,456.
k9::test::RawMember bomb(std::int64_t declared) {
    k9::test::RawMember m{"game.pak", "", 8, false, declared};
    m.zeros = 256u << 20;  // 256 MiB of zeros in a quarter MiB of archive
    return m;
}

// In the last case both sizes are known, 5000 declared and 3,000,000 listed, and the smaller one
// stops the member. The 3,000,000 byte members would fit under the 8 MiB process limit, so there
// the message alone tells which cap acted.
INSTANTIATE_TEST_SUITE_P(
    Caps, SizeCaps,
    ::testing::Values(
        CapCase{"bomb_against_listed_size", bomb(-1), 65536, "larger than its listed size of 65536 bytes"},
        CapCase{"bomb_against_declared_size", bomb(1000), 0, "larger than its declared size of 1000 bytes"},
        CapCase{"stored_above_declared_size", {"game.pak", sample(3'000'000, 2), 0, false, 1000}, 0,
                "larger than its declared size of 1000 bytes"},
        CapCase{"own_above_declared_below_listed", {"game.pak", sample(3'000'000, 2), 8, false, 5000}, 3'000'000,
                "larger than its declared size of 5000 bytes"}),
    [](const ::testing::TestParamInfo<CapCase>& p) { return std::string(p.param.label); });

struct DictionaryCase {
    const char* label;
    std::uint32_t dictionary;  // declared by game.pak (0: the encoder's own, 1 MiB or less)
    // Varies how the member's LZMA header has to be found: through ZIP64 records, or with a stub
    // of 3000 bytes in front that shifts the data.
    k9::test::RawLayout layout;
    const char* cause;         // nullptr: extracted
};

void PrintTo(const DictionaryCase& c, std::ostream* os) { *os << c.label; }

class LzmaDictionary : public ::testing::TestWithParam<DictionaryCase> {};

// The decoder would reserve the declared dictionary before the first byte; a member that
// declares more than the limit fails like any refused member, before that reservation.
TEST_P(LzmaDictionary, AboveTheLimitFailsBeforeDecoding) {
    const DictionaryCase& c = GetParam();
    TempFolder tmp;
    const std::string content = sample(200'000, 7);
    k9::test::RawMember pak{"game.pak", content, 14, false};
    // The content stays at 200,000 bytes whatever is declared here, so the declared value and not
    // the amount of data decides the outcome.
    pak.lzma_dictionary = c.dictionary;
    k9::test::write_raw_zip(tmp / "a.zip", {{"first.txt", "first", 0, false}, pak, {"last.txt", "last", 8, false}}, {},
                            c.layout);
    const std::string bytes = read_file(tmp / "a.zip");
    // Each round has its own root and its own old file, so the two variants start alike and
    // neither sees the output of the other.
    for (const bool in_memory : {false, true}) {
        const fs::path root = tmp / (in_memory ? "memory" : "file");
        write_file(root / "game.pak", "old game file");
        const std::string error = failure_of([&] {
            if (in_memory)
                safe_extract_zip_memory(bytes.data(), bytes.size(), "a.zip", root);
            else
                safe_extract_zip(tmp / "a.zip", root);
        });
        EXPECT_EQ(read_file(root / "first.txt"), "first");
        if (c.cause == nullptr) {
            EXPECT_EQ(error, "(no failure)");
            EXPECT_EQ(read_file(root / "game.pak"), content);
            EXPECT_EQ(read_file(root / "last.txt"), "last");
        } else {
            // Member name and cause are matched as one piece, which ties the cause to this member
            // and not to a neighbour.
            EXPECT_NE(error.find("member \"game.pak\": " + std::string(c.cause)), std::string::npos) << error;
            EXPECT_EQ(read_file(root / "game.pak"), "old game file");
            EXPECT_FALSE(fs::exists(root / "last.txt"));
        }
        EXPECT_FALSE(has_temp_files(root));
    }
}

// The limit is 64u << 20, that is 67,108,864 bytes, and it is inclusive: that value is extracted
// and 67,108,865 is refused. 0xF6800000 is 4,135,583,744 bytes, or 3944 MiB.
INSTANTIATE_TEST_SUITE_P(
    Limit, LzmaDictionary,
    ::testing::Values(
        DictionaryCase{"encoders_own", 0, {}, nullptr},
        DictionaryCase{"at_the_limit", 64u << 20, {}, nullptr},
        DictionaryCase{"above_the_limit", (64u << 20) + 1, {},
                       "LZMA dictionary of 67108865 bytes is above the limit of 67108864 bytes"},
        DictionaryCase{"nearly_four_gibibytes", 0xF6800000u, {},
                       "LZMA dictionary of 4135583744 bytes is above the limit of 67108864 bytes"},
        DictionaryCase{"zip64_records", 0, {true, "", ""}, nullptr},
        DictionaryCase{"behind_a_stub", 0, {false, "", std::string(3000, 'S')}, nullptr},
        DictionaryCase{"above_the_limit_behind_a_stub", 0xF6800000u, {false, "", std::string(3000, 'S')},
                       "LZMA dictionary of 4135583744 bytes is above the limit"}),
    [](const ::testing::TestParamInfo<DictionaryCase>& p) { return std::string(p.param.label); });

// An archive with two directories: the plain end record leads the archive reader to the first,
// whose record places the member at the start; the ZIP64 end record leads the directory
// reader to the second, whose shift places it behind. A hostile member lies at the start, a
// harmless one behind. The header checked must be the one the archive reader decodes.
TEST(ZipExtract, LzmaHeaderElsewhereThanTheArchiveReaderLooksFails) {
    TempFolder tmp;
    k9::test::RawMember huge{"l.txt", sample(1000, 3), 14, false};
    huge.lzma_dictionary = 0xF6800000u;
    // Same name and same content, so one directory record can stand for either member; only the
    // declared dictionary differs, 1 MiB here.
    k9::test::RawMember fine = huge;
    fine.lzma_dictionary = 1u << 20;
    const std::string hostile = k9::test::raw_zip({huge}), harmless = k9::test::raw_zip({fine});
    // In an archive of one member, the bytes before its directory record are the local header and
    // the data. Each offset is therefore also the length of that member.
    const std::size_t hostile_cd = hostile.find("PK\x01\x02"), harmless_cd = harmless.find("PK\x01\x02");
    // The fixed part of a directory record has 46 bytes and the name l.txt has 5, which makes 51.
    // Both directories use this record, so both state the same member offset and differ only in
    // the shift added to it.
    const std::string record = harmless.substr(harmless_cd, 46 + 5);  // at offset 0, no extra, no comment
    // The comment length below is hostile_cd minus 51; for a shorter member that unsigned
    // difference would wrap.
    ASSERT_GT(hostile_cd, record.size());
    // The member with the huge dictionary takes the offsets from 0, and the other one follows
    // directly at hostile_cd.
    std::string zip = hostile.substr(0, hostile_cd) + harmless.substr(0, harmless_cd);
    // Appends v in little-endian order, as zip fields are stored: put(0x06064b50, 4) appends the
    // bytes 50 4B 06 06, the letters PK and two sixes.
    auto put = [&](std::uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) zip += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    // The first directory: the record with a comment as long as the hostile member.
    const std::size_t first_cd = zip.size();
    std::string first = record;
    // Bytes 32 and 33 of a directory record hold the comment length. With 51 bytes of record and
    // hostile_cd - 51 bytes of comment, this directory is exactly hostile_cd bytes long, which is
    // the shift the second one needs.
    first[32] = static_cast<char>((hostile_cd - record.size()) & 0xFF);
    first[33] = static_cast<char>((hostile_cd - record.size()) >> 8);
    zip += first + std::string(hostile_cd - record.size(), 'c');
    // The second directory is the bare record and starts at first_cd + hostile_cd.
    zip += record;
    const std::size_t zip64_end = zip.size();
    // The ZIP64 end record, 56 bytes: signature, a count of the 44 bytes that follow the count,
    // version 4.5 twice, two zero disk numbers in one call, and one entry on this disk and in
    // total.
    put(0x06064b50, 4);
    put(44, 8);
    put(45, 2);
    put(45, 2);
    put(0, 8);
    put(1, 8);
    put(1, 8);
    // Judged by this size, the directory starts 51 bytes before the ZIP64 end record, at first_cd
    // + hostile_cd, while the offset stated next is first_cd. The difference is hostile_cd; added
    // to the member offset 0, it leads to the second member.
    put(record.size(), 8);
    put(first_cd, 8);
    // The ZIP64 locator, 20 bytes: disk 0, the position of the ZIP64 end record and a total of one
    // disk. It has to stand directly before the plain end record to be found.
    put(0x07064b50, 4);
    put(0, 4);
    put(zip64_end, 8);
    put(1, 4);
    const std::size_t end = zip.size();
    // The plain end record, 22 bytes, with two zero disk numbers and one entry on this disk and in
    // total.
    put(0x06054b50, 4);
    put(0, 4);
    put(1, 2);
    put(1, 2);
    // This size reaches from first_cd up to the plain end record, so the start judged by size and
    // the stated offset agree. The shift is 0, and the same member offset now leads to the first
    // member.
    put(end - first_cd, 4);
    put(first_cd, 4);
    put(0, 2);
    write_file(tmp / "a.zip", zip);
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("member \"l.txt\": its data does not lie where the central directory places it"),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(tmp / "root/l.txt"));
}

// The archive reader decodes by the method in the local header; the directory's may differ.
TEST(ZipExtract, LzmaMethodOnlyInTheLocalHeaderIsChecked) {
    TempFolder tmp;
    k9::test::RawMember huge{"l.txt", "x", 14, false};
    huge.lzma_dictionary = 0xF6800000u;
    std::string zip = k9::test::raw_zip({huge});
    const std::size_t record = zip.find("PK\x01\x02");
    // Bytes 10 and 11 of a directory record hold the method, 14 for LZMA. The check makes sure
    // that the byte about to change is the low half of that field; the high half is zero already.
    ASSERT_EQ(zip[record + 10], '\x0e');
    zip[record + 10] = '\0';  // the directory says stored
    write_file(tmp / "a.zip", zip);
    const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", tmp / "root"); });
    EXPECT_NE(error.find("member \"l.txt\": LZMA dictionary of 4135583744 bytes is above the limit"),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(tmp / "root/l.txt"));
}

// An xz member may declare a 4 GiB dictionary in any of its blocks; none is decoded, whatever
// method the directory names.
TEST(ZipExtract, XzMembersAreRefused) {
    // In the second round the directory says stored while the local header still says 95, so
    // looking at the directory alone would not recognise the member as xz.
    for (const bool directory_says_stored : {false, true}) {
        TempFolder tmp;
        const fs::path root = tmp / "root";
        std::string zip = k9::test::raw_zip(
            {{"first.txt", "first", 0, false}, {"x.txt", sample(5000, 4), 95, false}, {"last.txt", "last", 0, false}});
        if (directory_says_stored) {
            // The inner search finds the record of first.txt; going on four bytes later skips its
            // signature and finds the record of x.txt.
            const std::size_t record = zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 4);
            // 0x5F is 95, the method given to x.txt above.
            ASSERT_EQ(zip[record + 10], '\x5f');
            zip[record + 10] = '\0';
        }
        write_file(tmp / "a.zip", zip);
        const std::string error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root); });
        EXPECT_NE(error.find("member \"x.txt\": xz members are not supported"), std::string::npos) << error;
        EXPECT_EQ(read_file(root / "first.txt"), "first");
        EXPECT_FALSE(fs::exists(root / "x.txt"));
        EXPECT_FALSE(fs::exists(root / "last.txt"));
    }
}

TEST(ZipExtract, FuzzerReproducerWithAHugeLzmaDictionaryFails) {
    TempFolder tmp;
    // The archive is read from the source tree, which must be present when the test runs. If the
    // file were missing, the message would differ and the check below would show it.
    const fs::path zip = fs::path(K9_SOURCE_DIR) / "fuzz/corpus/zip_extract/lzma-huge-dictionary";
    const std::string error = failure_of([&] { safe_extract_zip(zip, tmp / "root"); });
    EXPECT_NE(error.find("member \"l.txt\": LZMA dictionary of 4135583744 bytes is above the limit"), std::string::npos)
        << error;
    EXPECT_TRUE(!fs::exists(tmp / "root") || fs::is_empty(tmp / "root"));
}

#ifndef _WIN32  // a file size limit stands in for the full disk
// A disk that refuses more bytes part-way through a member (here a file size limit): the
// member fails with the system's cause, on the extracting thread and on the helper thread
// that writes large members alike; the old file stays and no staging file is left.
TEST(ZipExtract, WriteRefusedPartWayFailsAndLeavesTheOldFile) {
    // 300,000 bytes stay below the 4 MiB mark for the helper thread and 12,000,000 lie above it.
    // Each limit is lower than its member's size but not zero, so the refusal comes after part of
    // the data has been written.
    const struct {
        const char* label;
        std::size_t size;
        rlim_t limit;
    } cases[] = {{"small_member", 300'000, 100'000}, {"large_member", 12'000'000, 5'000'000}};
    for (const auto& c : cases) {
        TempFolder tmp;
        const fs::path root = tmp / "root";
        k9::test::write_raw_zip(tmp / "a.zip", {{"first.txt", "first", 0, false},
                                                {"game.pak", sample(c.size, 9), 8, false}});
        write_file(root / "game.pak", "old game file");
        ExtractOptions options;
        // The own member is named without a digest or a listed size, so neither of them can be the
        // cause of the failure.
        options.own_rel = "game.pak";
        std::string error;
        {
            FileSizeLimit limit(c.limit);
            error = failure_of([&] { safe_extract_zip(tmp / "a.zip", root, options); });
        }
        EXPECT_NE(error.find("game.pak"), std::string::npos) << c.label << ": " << error;
        // The system's text for EFBIG. Finding it for the large member shows that the cause also
        // gets from the helper thread to the caller.
        EXPECT_NE(error.find("File too large"), std::string::npos) << c.label << ": " << error;
        EXPECT_EQ(read_file(root / "game.pak"), "old game file") << c.label;
        EXPECT_EQ(read_file(root / "first.txt"), "first") << c.label;
        EXPECT_FALSE(has_temp_files(root)) << c.label;
    }
}
#endif

// Can run while another thread is extracting: entries may vanish during the walk, so errors go
// into ec and end it instead of throwing. The answer is then false, and the polling loop simply
// asks again.
bool staging_below(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (k9::is_staging_name(it->path().filename())) return true;
    return false;
}

TEST(ZipExtract, StopDuringALargeMemberDiscardsIt) {
    TempFolder tmp;
    const fs::path root = tmp / "root";
    k9::test::RawMember big{"game.pak", "", 8, false};
    // 268,435,456 bytes keep the extractor busy long enough for the stop to arrive in the middle
    // of this member.
    big.zeros = 256u << 20;
    k9::test::write_raw_zip(tmp / "a.zip", {{"first.txt", "first", 0, false}, big, {"last.txt", "last", 0, false}});
    write_file(root / "game.pak", "old game file");

    std::atomic<bool> running{true};
    ExtractOptions options;
    // The worker thread reads the flag through this pointer while the test thread clears it, so it
    // has to be atomic and must outlive the extraction.
    options.running = &running;
    options.own_rel = "game.pak";
    ExtractResult result;
    // A stop has to come back as a normal result, so this text must still be here at the end.
    std::string error = "(none)";
    std::thread worker([&] {
        // An exception that left the thread's function would end the process, so it is kept as
        // text and checked after the join.
        try {
            result = safe_extract_zip(tmp / "a.zip", root, options);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // Stop once the large member's staging file exists (or after a generous bound): first.txt
    // is in place by then, so the staging file seen is not its own.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(root / "first.txt") && staging_below(root)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running = false;
    // The worker fills result and error without a lock, so they may be read only after the join.
    worker.join();

    EXPECT_EQ(error, "(none)");
    EXPECT_TRUE(result.stopped);
    // The own member was reached, so it counts as seen although its content was thrown away.
    EXPECT_TRUE(result.own_seen);
    EXPECT_EQ(read_file(root / "game.pak"), "old game file");
    EXPECT_EQ(read_file(root / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(root / "last.txt"));
    EXPECT_FALSE(staging_below(root));
}

TEST(ZipExtract, StopBeforeTheFirstMemberWritesNothing) {
    TempFolder tmp;
    k9::test::write_zip(tmp / "a.zip", {{"a.txt", "a", Kind::file}, {"b/c.txt", "c", Kind::file}});
    // The flag is down from the start, so it has to be looked at before the first member and not
    // only between members or blocks of data.
    std::atomic<bool> running{false};
    ExtractOptions options;
    options.running = &running;
    const ExtractResult result = safe_extract_zip(tmp / "a.zip", tmp / "root", options);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(contents(tmp / "root"), (std::map<std::string, std::string>{}));
}

// Builds one archive at the given path. No expected outcome is needed, since the test compares two
// runs with each other; archives that fail can stand beside those that succeed.
struct ArchiveCase {
    const char* label;
    std::function<void(const fs::path&)> build;
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.label; }

class MemoryVariant : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(MemoryVariant, MatchesTheFileVariant) {
    TempFolder tmp;
    const fs::path zip = tmp / "a.zip";
    GetParam().build(zip);
    const std::string bytes = read_file(zip);

    // error stays empty on success, and result keeps its default values when the call throws, so
    // the two outcomes can be compared field by field either way.
    struct Outcome {
        ExtractResult result;
        std::string error;
        std::map<std::string, std::string> files;
    };
    ExtractOptions options;
    options.own_rel = "data/own.bin";
    options.own_hash = sha256_hex("own");
    // Both runs start from the same old file and differ only in root and f. A message that named
    // root would make the two error texts differ.
    auto run = [&](const fs::path& root, const std::function<ExtractResult()>& f) {
        Outcome o;
        write_file(root / "data/own.bin", "old");
        try {
            o.result = f();
        } catch (const std::runtime_error& e) {
            o.error = e.what();
        }
        o.files = contents(root);
        return o;
    };
    const Outcome from_file = run(tmp / "file", [&] { return safe_extract_zip(zip, tmp / "file", options); });
    const Outcome from_memory = run(tmp / "memory", [&] {
        // The archive's path is passed as its name, so that messages of the memory variant can
        // equal those of the file variant.
        return safe_extract_zip_memory(bytes.data(), bytes.size(), k9::utf8_from_path(zip), tmp / "memory", options);
    });
    EXPECT_EQ(from_memory.error, from_file.error);
    EXPECT_EQ(from_memory.files, from_file.files);
    EXPECT_EQ(from_memory.result.own_seen, from_file.result.own_seen);
    EXPECT_EQ(from_memory.result.own_digest, from_file.result.own_digest);
    EXPECT_FALSE(has_temp_files(tmp / "memory"));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, MemoryVariant,
    ::testing::Values(
        ArchiveCase{"deflate_with_own_member",
                    [](const fs::path& z) {
                        k9::test::write_zip(z, {{"data/own.bin", "own", Kind::file},
                                                {"data/sub/other.bin", sample(300'000, 1), Kind::file},
                                                {"empty/", "", Kind::folder}},
                                            {"zip:compression=deflate"});
                    }},
        ArchiveCase{"wrong_own_member",
                    [](const fs::path& z) {
                        // The expected digest is that of "own", so this member does not match and
                        // the old file stays, while x.txt is still written.
                        k9::test::write_raw_zip(z, {{"data/own.bin", "not own", 8, false}, {"x.txt", "x", 0, false}});
                    }},
        ArchiveCase{"zip64",
                    [](const fs::path& z) {
                        k9::test::write_zip(z, {{"data/own.bin", "own", Kind::file}}, {"zip:zip64"});
                    }},
        ArchiveCase{"bzip2_lzma_reordered",
                    [](const fs::path& z) {
                        // The order {1, 0} lists the own member first although b.txt is laid out
                        // first, so both variants have to read against the layout.
                        k9::test::write_raw_zip(
                            z, {{"b.txt", sample(5000, 3), 12, false}, {"data/own.bin", "own", 14, false}}, {1, 0});
                    }},
        ArchiveCase{"unsafe_names",
                    [](const fs::path& z) {
                        k9::test::write_raw_zip(z, {{"../out.txt", "x", 0, false},
                                                    {"C:/x.txt", "x", 0, false},
                                                    {"ok.txt", "ok", 0, false}});
                    }},
        ArchiveCase{"crc_mismatch",
                    [](const fs::path& z) {
                        k9::test::write_raw_zip(z, {{"a.txt", "a", 0, false}, {"bad.txt", "bad", 8, true}});
                    }},
        ArchiveCase{"above_declared_size",
                    [](const fs::path& z) {
                        // 9000 bytes of content with a declared size of 10.
                        k9::test::write_raw_zip(z, {{"a.txt", "a", 0, false}, {"big.txt", sample(9000, 4), 8, false, 10}});
                    }},
        ArchiveCase{"lzma_dictionary_above_the_limit",
                    [](const fs::path& z) {
                        k9::test::RawMember m{"data/own.bin", "own", 14, false};
                        m.lzma_dictionary = 0xF6800000u;
                        k9::test::write_raw_zip(z, {{"a.txt", "a", 0, false}, m});
                    }},
        ArchiveCase{"not_a_zip", [](const fs::path& z) { write_file(z, "plain text, not an archive"); }},
        ArchiveCase{"truncated",
                    [](const fs::path& z) {
                        k9::test::write_zip(z, {{"a.txt", sample(100'000, 6), Kind::file}});
                        const std::string b = read_file(z);
                        // Joins the first half to the last 200 bytes. The end record, 22 bytes
                        // without a comment, survives, so the archive still looks like a zip at
                        // its end, but the offsets recorded there no longer fit the shortened
                        // data.
                        write_file(z, b.substr(0, b.size() / 2) + b.substr(b.size() - 200));
                    }}),
    [](const ::testing::TestParamInfo<ArchiveCase>& p) { return std::string(p.param.label); });

}  // namespace
