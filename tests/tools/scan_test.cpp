// The publisher's scan of a client folder, on real folders with links and special files.

#include "tools/tool_process.h"

#include "publish_error.h"
#include "scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace k9::publish {
namespace {

using test::put_file;
using test::ToolTempDir;

// The links cover three cases: a file outside the client, a folder outside it, and a file inside
// that the scan also reaches by its own name.
TEST(Scan, PublishesRegularFilesOnlyAndNeverFollowsALink) {
    ToolTempDir tmp("scan");
    const fs::path client = tmp / "client";
    put_file(client / "b.bin", "bb");
    put_file(client / "a/z.txt", "zzz");
    put_file(client / "a/b/c.dat", "");
    put_file(tmp / "outside/secret.txt", "not for players");
    fs::create_symlink(tmp / "outside/secret.txt", client / "link-to-outside-file");
    fs::create_symlink(tmp / "outside", client / "a/link-to-outside-folder");
    fs::create_symlink(client / "b.bin", client / "link-to-inside-file");
    // Nothing ever writes to this pipe, so a scan that opened it for reading would block here
    // instead of failing.
    ASSERT_EQ(::mkfifo((client / "a/pipe").c_str(), 0600), 0);

    const std::vector<ClientFile> files = scan_client(client);
    std::vector<std::string> rels;
    for (const auto& f : files) rels.push_back(f.rel);
    // The order is by the whole relative path: "a/b/c.dat" precedes "a/z.txt" because 'b' sorts
    // before 'z'. The empty c.dat is still listed, with size 0.
    EXPECT_EQ(rels, (std::vector<std::string>{"a/b/c.dat", "a/z.txt", "b.bin"})) << "sorted, links and the pipe left out";
    for (const auto& f : files) {
        SCOPED_TRACE(f.rel);
        EXPECT_EQ(f.source, client / f.rel);
        EXPECT_EQ(f.size, fs::file_size(client / f.rel));
    }
}

TEST(Scan, NamesThePatcherCannotCarryAreRefused) {
    // The text in `says` must occur in the error message. In the overlong case the bytes C0 AF
    // would decode to 2F, a slash, if a lax decoder took them.
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string says;
    } cases[] = {
        {"not UTF-8", {"ok.txt", "bad\xFF.txt"}, "not UTF-8"},
        {"an overlong UTF-8 form", {"a\xC0\xAF.txt"}, "not UTF-8"},
        {"a backslash", {"a\\b.txt"}, "backslash"},
        {"a colon", {"c:x.txt"}, "colon"},
        {"the packed form of another file", {"a.bin", "a.bin.lz"}, "a.bin.lz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolTempDir tmp("scan-names");
        for (const auto& f : c.files) put_file(tmp / "client" / f, "x");
        try {
            scan_client(tmp / "client");
            // Reached only when the scan returned normally. ADD_FAILURE records the failure
            // without throwing, so the catch below does not see it and the next case still runs.
            ADD_FAILURE() << "accepted";
        } catch (const PublishError& e) {
            EXPECT_EQ(e.code(), EXIT_BAD_NAME);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace k9::publish
