/*
 * Exercises StagedFile, which collects bytes under another name and puts them at the target only
 * on commit, and the sweep that removes staging files left behind. The tests write real files in a
 * temporary folder, end the object in different ways, then compare the target's content and the
 * whole folder listing, so a leftover staging file fails them as surely as a wrong target.
 * Downloads add a second path: a body at a chosen name can be kept, resumed by its length, and
 * given its final target later with set_target before commit.
 */
#include "update/staging.h"

#include "util/utf8_path.h"

#include "support/temp_folder.h"
#include "support/symlinks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using k9::is_staging_name;
using k9::StagedFile;
using k9::sweep_stale_staging;
using k9::test::read_file;
using k9::test::TempFolder;
using k9::test::write_file;

namespace {

// Computes the expected digest with one OpenSSL call over the whole content, so the digest
// StagedFile builds up piece by piece is compared with an independent result.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte goes first: 0xba gives "b", then "a". The digits are
        // lowercase, and the comparisons with hex_digest are exact, so case matters.
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

// Every path below root, relative, "/"-separated; symbolic links are listed, not entered.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // The iterator's default options do not follow links to folders, which the sweep test relies
    // on when it plants one. The root itself is not part of the result.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(root).generic_string());
    return out;
}

// Returns the error text so that tests can search it. When nothing is thrown, the fixed text at
// the end contains none of the paths looked for, so a missing failure also fails the test.
// Exceptions not derived from std::runtime_error pass through to the test framework.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

// How a staged file ends, and what the folder holds afterwards.
struct EndCase {
    const char* label;
    std::function<void(StagedFile&)> end;  // nothing: the object goes out of scope
    bool replaced;
};

// GoogleTest finds this by argument lookup and prints the label for a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class StagedFileEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(StagedFileEnds, OnlyCommitReachesTheTarget) {
    TempFolder tmp;
    const fs::path target = tmp / "game.pak";
    write_file(target, "old content");
    // 700,004 bytes go out in pieces of 65,536: ten full ones and a last one of 44,644, so the
    // size check covers an uneven end.
    const std::string data = std::string(700'000, 'x') + "tail";
    {
        // The inner scope matters: the destructor has to run before the folder is examined,
        // because several cases expect it to remove the staging file.
        StagedFile file(target);
        EXPECT_EQ(file.path().parent_path(), tmp.path());
        EXPECT_TRUE(is_staging_name(file.path().filename())) << file.path();
        for (std::size_t at = 0; at < data.size(); at += 65536)
            file.write(data.data() + at, std::min<std::size_t>(65536, data.size() - at));
        EXPECT_EQ(file.size(), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(read_file(target), "old content");  // nothing reaches it while writing
        // An empty std::function tests as false, so the "destroy" case does nothing here and
        // leaves the ending to the destructor.
        if (GetParam().end) GetParam().end(file);
    }
    EXPECT_EQ(read_file(target), GetParam().replaced ? data : "old content");
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"game.pak"});
}

// Only the two cases that call commit replace the target; finish alone does not. In the moved case
// the local object takes over the staging file and is destroyed inside the lambda, after which the
// moved-from object is destroyed too and must do no harm. The labels become test names, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ends, StagedFileEnds,
    ::testing::Values(EndCase{"commit", [](StagedFile& f) { f.commit(); }, true},
                      EndCase{"finish_then_commit",
                              [](StagedFile& f) {
                                  f.finish();
                                  f.commit();
                              },
                              true},
                      EndCase{"discard", [](StagedFile& f) { f.discard(); }, false},
                      EndCase{"finish_then_destroy", [](StagedFile& f) { f.finish(); }, false},
                      EndCase{"destroy", nullptr, false},
                      EndCase{"moved_then_destroyed", [](StagedFile& f) { StagedFile taken(std::move(f)); }, false}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.label); });

TEST(StagedFile, DigestIsThatOfTheBytesWritten) {
    TempFolder tmp;
    const std::string cases[] = {"", "abc", std::string(1'000'000, 'a')};
    for (const std::string& data : cases) {
        StagedFile file(tmp / "f.bin");
        file.write(data.data(), data.size());
        // The digest is read before commit, and the commit after it must still deliver the full
        // content, the empty one included.
        EXPECT_EQ(file.hex_digest(), sha256_hex(data));
        file.commit();
        EXPECT_EQ(read_file(tmp / "f.bin"), data);
    }
    // With false as the second argument no digest is computed, and hex_digest reports that as an
    // empty string instead of failing.
    StagedFile unhashed(tmp / "g.bin", false);
    unhashed.write("abc", 3);
    EXPECT_EQ(unhashed.hex_digest(), "");
}

TEST(StagedFile, CommitOntoAFolderFailsAndLeavesNothing) {
    TempFolder tmp;
    // A folder that is not empty cannot be replaced by renaming a file onto it, so the commit is
    // bound to fail at its last step.
    fs::create_directories(tmp / "game.pak/inner");
    StagedFile file(tmp / "game.pak");
    file.write("new", 3);
    const std::string error = failure_of([&] { file.commit(); });
    EXPECT_NE(error.find(k9::utf8_from_path(tmp / "game.pak")), std::string::npos) << error;
    // The failed commit has already given up the staging file: the object is inactive while still
    // in scope, and the listing shows only the folders made above.
    EXPECT_FALSE(file.active());
    EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"game.pak", "game.pak/inner"}));
}

TEST(StagedFile, MissingFolderFailsWithTheTargetNamed) {
    TempFolder tmp;
    // The constructor itself must throw, as nothing is written here. The message has to name the
    // target the caller asked for, not just the staging name beside it.
    const std::string error = failure_of([&] { StagedFile file(tmp / "missing/game.pak"); });
    EXPECT_NE(error.find(k9::utf8_from_path(tmp / "missing/game.pak")), std::string::npos) << error;
#ifdef _WIN32
    EXPECT_NE(error.find("(Windows error 3)"), std::string::npos) << error;  // the path is not found
#else
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
#endif
}

// A digest that differs makes commit return false and drop the new content, whereas a size over
// the limit makes write throw. In each case the old target stays and no staging file remains.
TEST(StagedFile, CommitOnlyWhenEveryValidatorPasses) {
    const std::string data = std::string(100'000, 'v') + "end";
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    const struct {
        const char* label;
        std::string digest;  // expected; "" none
        std::optional<std::int64_t> limit;
        bool write_refused;
        bool replaced;
    } cases[] = {
        {"no_validators", "", std::nullopt, false, true},
        {"digest_matches", sha256_hex(data), std::nullopt, false, true},
        {"digest_differs", sha256_hex(data + "x"), std::nullopt, false, false},
        {"limit_exact", sha256_hex(data), size, false, true},
        {"limit_one_short", "", size - 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder tmp;
        write_file(tmp / "game.pak", "old content");
        StagedFile file(tmp / "game.pak");
        if (!c.digest.empty()) file.expect_digest(c.digest);
        if (c.limit) file.limit_size(*c.limit);
        try {
            file.write(data.data(), 60'000);
            file.write(data.data() + 60'000, data.size() - 60'000);
            EXPECT_FALSE(c.write_refused);
        } catch (const k9::SizeLimitExceeded& e) {
            EXPECT_TRUE(c.write_refused) << e.what();
            EXPECT_EQ(e.limit(), *c.limit);
            EXPECT_NE(std::string(e.what()).find(std::to_string(*c.limit)), std::string::npos) << e.what();
            EXPECT_EQ(file.size(), 60'000);  // the refused bytes were not written
            // The refusal alone does not end the object; it is discarded here so that the checks
            // after the branch hold for refused and committed cases alike.
            file.discard();
        }
        if (!c.write_refused) {
            EXPECT_EQ(file.commit(), c.replaced);
        }
        EXPECT_FALSE(file.active());
        EXPECT_EQ(read_file(tmp / "game.pak"), c.replaced ? data : "old content");
        EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"game.pak"});
    }
}

TEST(StagedFile, DownloadResumedElsewhereCommitsWithTheWholeDigest) {
    TempFolder tmp;
    fs::create_directories(tmp / "dl");
    fs::create_directories(tmp / "game");
    write_file(tmp / "game/data.bin", "old content");
    const std::string head = std::string(300'000, 'h');
    const std::string tail = "and the rest";
    const fs::path partial = tmp / "dl/data.bin";
    {
        StagedFile first = StagedFile::download_at(partial);
        first.write(head.data(), head.size());
        first.keep();  // a cut transfer: the partial body stays to be resumed
        EXPECT_FALSE(first.active());
    }
    EXPECT_EQ(read_file(partial), head);

    // The second argument is the number of bytes already in the file. They count towards size()
    // from the start, and the digest has to cover them as well, or the check against head plus
    // tail below would fail.
    StagedFile resumed = StagedFile::download_at(partial, static_cast<std::int64_t>(head.size()));
    EXPECT_EQ(resumed.size(), static_cast<std::int64_t>(head.size()));
    resumed.write(tail.data(), tail.size());
    // The body was opened under its download name, so the final place is set before commit.
    // Afterwards the dl folder is empty, which shows that the body was moved and not left as a
    // second copy.
    resumed.set_target(tmp / "game/data.bin");
    resumed.expect_digest(sha256_hex(head + tail));
    EXPECT_TRUE(resumed.commit());
    EXPECT_EQ(read_file(tmp / "game/data.bin"), head + tail);
    EXPECT_EQ(tree(tmp.path()), (std::set<std::string>{"dl", "game", "game/data.bin"}));

    // A partial body shorter than claimed cannot be resumed; the file stays for the caller.
    write_file(partial, "short");
    const std::string error = failure_of([&] { StagedFile::download_at(partial, 100); });
    EXPECT_NE(error.find(k9::utf8_from_path(partial)), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(partial));
}

// A download that is unpacked or patched later is written without a digest of its own; it
// resumes like a hashed one (a partial body shorter than claimed is refused), and a digest
// check on it can only fail, never pass by accident.
TEST(StagedFile, UnhashedDownloadSkipsTheDigest) {
    TempFolder tmp;
    fs::create_directories(tmp / "dl");
    fs::create_directories(tmp / "game");
    const std::string head = std::string(200'000, 'u');
    const std::string tail = "the end";
    const struct {
        const char* name;
        bool hashed;
        std::int64_t keep;  // bytes of `head` kept from an earlier attempt
    } cases[] = {
        {"hashed, fresh", true, 0},
        {"hashed, resumed", true, 200'000},
        {"unhashed, fresh", false, 0},
        {"unhashed, resumed", false, 200'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path body = tmp / "dl/body.bin";
        // With keep at 0 this leaves an empty file at the name, so the fresh cases start over an
        // existing body. They then write the head themselves, and all four cases end with the same
        // 200,007 bytes.
        write_file(body, head.substr(0, static_cast<std::size_t>(c.keep)));
        StagedFile file = StagedFile::download_at(body, c.keep, c.hashed);
        if (c.keep == 0) file.write(head.data(), head.size());
        file.write(tail.data(), tail.size());
        EXPECT_EQ(file.size(), static_cast<std::int64_t>(head.size() + tail.size()));
        EXPECT_EQ(file.hex_digest(), c.hashed ? sha256_hex(head + tail) : std::string());
        // Written again in each round, since a hashed case replaces it and the next case needs the
        // old content to compare with.
        write_file(tmp / "game/data.bin", "old content");
        file.set_target(tmp / "game/data.bin");
        file.expect_digest(sha256_hex(head + tail));
        // Without a digest of its own the file cannot match the expected one, so commit returns
        // false even though the bytes are right. The body is removed in both outcomes.
        EXPECT_EQ(file.commit(), c.hashed);
        EXPECT_EQ(read_file(tmp / "game/data.bin"), c.hashed ? head + tail : std::string("old content"));
        EXPECT_FALSE(fs::exists(body));
    }
    write_file(tmp / "dl/short.bin", "short");
    const std::string error = failure_of([&] { StagedFile::download_at(tmp / "dl/short.bin", 100, false); });
    EXPECT_NE(error.find(k9::utf8_from_path(tmp / "dl/short.bin")), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(tmp / "dl/short.bin"));
}

// A download's name in the download folder is taken as the pass made it: a link planted
// there (to a file outside the game folder) is never written through. A resumed body behind
// a link is refused and left for the caller; a fresh one replaces the link itself.
TEST(StagedFile, LinkAtADownloadNameIsNeverFollowed) {
    K9_SKIP_WITHOUT_SYMLINKS();
    TempFolder tmp;
    fs::create_directories(tmp / "dl");
    fs::create_directories(tmp / "game");
    // Longer than the 1,500,000 bytes claimed by the resumed cases, so a refusal there cannot come
    // from a body that is too short, only from the link.
    const std::string outside_bytes(2'000'000, 'o');
    const fs::path outside = tmp / "outside.dat";
    const struct {
        const char* label;
        std::int64_t keep;
        bool hashed;
        bool opens;  // a fresh body is made in the link's place
    } cases[] = {
        {"resumed, hashed", 1'500'000, true, false},
        {"resumed, unhashed", 1'500'000, false, false},
        {"fresh, hashed", 0, true, true},
        {"fresh, unhashed", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(outside, outside_bytes);
        const fs::path body = tmp / "dl/0123456789abcdef-data.bin";
        // Removes the link left by the round before, not the file it points to. In the first round
        // there is nothing to remove, which is not an error.
        fs::remove(body);
        fs::create_symlink(outside, body);
        if (!c.opens) {
            const std::string error = failure_of([&] { StagedFile::download_at(body, c.keep, c.hashed); });
            EXPECT_NE(error.find("link"), std::string::npos) << error;
            EXPECT_TRUE(fs::is_symlink(body));
        } else {
            StagedFile file = StagedFile::download_at(body, 0, c.hashed);
            EXPECT_FALSE(fs::is_symlink(body));
            file.write("the new body", 12);
            file.set_target(tmp / "game/data.bin");
            EXPECT_TRUE(file.commit());
            EXPECT_EQ(read_file(tmp / "game/data.bin"), "the new body");
        }
        // Compared inside EXPECT_TRUE so that a mismatch does not print two contents of 2,000,000
        // bytes.
        EXPECT_TRUE(read_file(outside) == outside_bytes);
    }
}

#ifndef _WIN32  // a second file system at /dev/shm
TEST(StagedFile, CommitAcrossFileSystemsCopiesThenRenames) {
    TempFolder tmp;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const fs::path elsewhere = fs::path("/dev/shm") / ("k9_staging_" + std::to_string(::getpid()));
    struct stat a{}, b{};
    // A rename cannot cross file systems, so the test means something only when the device numbers
    // differ. They are compared only after both stat calls have succeeded, and the folder is
    // created after this check so that a skipped run leaves nothing behind.
    if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    fs::create_directories(elsewhere);
    write_file(tmp / "game.pak", "old content");
    {
        StagedFile file = StagedFile::download_at(elsewhere / "body");
        file.write("new content", 11);
        file.set_target(tmp / "game.pak");
        file.expect_digest(sha256_hex("new content"));
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(read_file(tmp / "game.pak"), "new content");
    // The content has to be copied into the target's file system first; this listing shows that no
    // intermediate file stays beside the target, and the next check that the source body is gone
    // too.
    EXPECT_EQ(tree(tmp.path()), std::set<std::string>{"game.pak"});
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(elsewhere);
}
#endif

// A staging name is ".k9-", exactly sixteen lowercase hex digits and ".part". Only the last part
// of the path counts, so a leading folder makes no difference.
TEST(StagedFile, NamesAreRecognisedAndOthersAreNot) {
    const struct {
        const char* name;
        bool staging;
    } cases[] = {
        {".k9-0123456789abcdef.part", true},
        {"sub/.k9-ffffffffffffffff.part", true},
        {".k9-0123456789abcde.part", false},    // one digit short
        {".k9-0123456789abcdefa.part", false},  // one digit too many
        {".k9-0123456789ABCDEF.part", false},   // not what the writer produces
        {".k9-0123456789abcdeg.part", false},
        {"k9-0123456789abcdef.part", false},
        {".k9-0123456789abcdef.partx", false},
        {"game.pak.k9part", false},
        {"game.pak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_staging_name(fs::path(c.name)), c.staging) << c.name;
}

TEST(SweepStaleStaging, RemovesStagingFilesAtEveryDepthAndNothingElse) {
    K9_SKIP_WITHOUT_SYMLINKS();
    TempFolder tmp;
    // The swept root is one level below the temporary folder, which leaves room for a folder
    // outside it that a link can point to.
    const fs::path root = tmp / "game";
    const char* const staging[] = {".k9-0123456789abcdef.part", "data/.k9-00000000000000ff.part",
                                   "data/a/b/c/.k9-abcdefabcdef0123.part"};
    // Near misses that must survive: a name without the hex digits, one with an extra ending, and
    // a properly named staging file that is spared only because it lies in _tmp_dl directly under
    // the root.
    const char* const kept[] = {"game.pak", "data/.k9-note.part", "data/a/b/c/file.txt",
                                "data/a/.k9-0123456789abcdef.part.bak", "_tmp_dl/.k9-0123456789abcdef.part",
                                "_tmp_dl/partial.lz"};
    for (const char* p : staging) write_file(root / p, "left by a killed pass");
    for (const char* p : kept) write_file(root / p, "keep");
    // A link to a folder outside holds a staging-named file: the sweep must not go there.
    write_file(tmp / "outside/.k9-1111111111111111.part", "not ours");
    fs::create_directory_symlink(tmp / "outside", root / "data/link");
    // A folder named like the download directory below the top is an ordinary folder.
    write_file(root / "data/_tmp_dl/.k9-2222222222222222.part", "left by a killed pass");

    sweep_stale_staging(root);

    // Folders are listed too, because the sweep removes files only: data/_tmp_dl must remain
    // although its single file is gone, and so must the link itself.
    std::set<std::string> expected = {"data", "data/a", "data/a/b", "data/a/b/c", "_tmp_dl", "data/link",
                                      "data/_tmp_dl"};
    for (const char* p : kept) expected.insert(p);
    EXPECT_EQ(tree(root), expected);
    EXPECT_EQ(read_file(tmp / "outside/.k9-1111111111111111.part"), "not ours");
}

// The sweep must not throw when there is no folder to walk, whether the root is absent or is an
// ordinary file, and that file must keep its content.
TEST(SweepStaleStaging, MissingOrUnreadableRootIsNotAFailure) {
    TempFolder tmp;
    EXPECT_NO_THROW(sweep_stale_staging(tmp / "missing"));
    write_file(tmp / "file", "x");
    EXPECT_NO_THROW(sweep_stale_staging(tmp / "file"));
    EXPECT_EQ(read_file(tmp / "file"), "x");
}

}  // namespace
