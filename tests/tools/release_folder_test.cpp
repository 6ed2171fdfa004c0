// What a release folder holds across releases: the kept releases and their objects, names
// that never change their bytes, `prune`, `sync` and the objects' order and cache rules.

#include "tools/tool_process.h"

#include "publish/kept_releases.h"
#include "publish/release_objects.h"

#include "update/patch_list.h"
#include "update/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace k9 {
namespace {

using test::bin;
using test::noise;
using test::put_file;
using test::run_tool;
using test::slurp;
using test::ToolTempDir;

// Relative to the release folder and written with forward slashes, so the same string serves as a
// path to open and as the `rel` that release_objects reports. publish_release also looks for this
// file to tell a first release from a later one.
const std::string LIST = "Kelmora9patcherlist/patchlist.json";

test::ToolRun publish(const std::vector<std::string>& args) { return run_tool(bin("kelmora9-publish"), args); }

// Gives 0 when stat fails. The tests compare the number before and after a run, because a new file
// moved over a name has another inode even when its bytes are the same.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

PatchList list_of(const fs::path& file) { return decode_patch_list(slurp(file)); }

// Every regular file below `dir`, "/"-separated.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).generic_string());
    return out;
}

// Release M.N of a client whose "data/v.txt" changes every release, "data/same.bin" never, and
// "data/only<N>.txt" exists in that release only.
void write_client(const fs::path& client, int minor) {
    // Starting from nothing is what makes the previous release's only<N>.txt disappear; without
    // this each release would also carry the files of the earlier ones.
    fs::remove_all(client);
    // An edit near the start: a delta from the previous version pays.
    put_file(client / "data/v.txt", "version " + std::to_string(minor) + "\n" + noise(30000, 5));
    // Same length and seed in every release: the tests rely on this file getting the same object
    // name when it is packed again.
    put_file(client / "data/same.bin", noise(20000, 99));
    put_file(client / ("data/only" + std::to_string(minor) + ".txt"), "only in " + std::to_string(minor) + "\n");
}

void publish_release(const fs::path& tmp, const fs::path& out, int minor, std::vector<std::string> extra = {}) {
    write_client(tmp / "client", minor);
    put_file(tmp / "patcher", "patcher of 1." + std::to_string(minor));
    std::vector<std::string> args{"--client", (tmp / "client").string(), "--version", "1." + std::to_string(minor),
                                  "--out", out.string(), "--patcher", (tmp / "patcher").string()};
    // On the first call there is no list and --previous is left out. From the second call on, the
    // folder is both the output and the previous release, so packed files can be reused and deltas
    // built.
    if (fs::exists(out / LIST)) args.insert(args.end(), {"--previous", out.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = publish(args);
    // A fatal assertion needs a void function and returns from this helper alone, not from the
    // test that called it.
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Every path the kept lists of `dir` fetch exists in it.
void expect_every_kept_object(const fs::path& dir) {
    // Goes by the lists that lie in the folder, not by expected release numbers. With no kept list
    // there is nothing to check, which is why the tests also compare kept_keys.
    for (const fs::path& kept : publish::kept_lists(dir)) {
        SCOPED_TRACE(kept.filename().string());
        for (const std::string& rel : publish::paths_fetched_by(list_of(kept)))
            EXPECT_TRUE(fs::is_regular_file(dir / rel)) << rel;
    }
}

std::vector<std::string> kept_keys(const fs::path& dir) {
    std::vector<std::string> keys;
    // stem() cuts only the last extension, so patch_1.5.json becomes patch_1.5 with its inner dot
    // intact.
    for (const fs::path& kept : publish::kept_lists(dir)) keys.push_back(kept.stem().string());
    return keys;
}

TEST(ReleaseFolder, KeepsTheLastReleasesWithTheirObjectsAndNeverRewritesAName) {
    ToolTempDir tmp("folder-keep");
    const fs::path out = tmp / "live";
    std::map<int, std::string> published;  // minor -> its list's bytes
    std::map<int, PatchList> lists;
    for (int minor = 4; minor <= 7; ++minor) {
        SCOPED_TRACE(minor);
        publish_release(tmp.path(), out, minor);
        // Taken in each round because the next release replaces the live list; the checks after
        // the loop compare the folder with these copies.
        published[minor] = slurp(out / LIST);
        lists[minor] = list_of(out / LIST);
        expect_every_kept_object(out);
    }
    // Three releases by default, the new one counted; each kept list byte for byte.
    EXPECT_EQ(kept_keys(out), (std::vector<std::string>{"patch_1.5", "patch_1.6", "patch_1.7"}));
    for (int minor = 5; minor <= 7; ++minor)
        EXPECT_EQ(slurp(out / ("Kelmora9patcherlist/releases/patch_1." + std::to_string(minor) + ".json")), published[minor]);
    // What only 1.4 fetched is gone; the list names its own release's objects only.
    for (const std::string& rel : publish::objects_named_by(lists[4])) {
        // An object of 1.4 outlives that release when a kept one names it too: data/same.bin has
        // equal content each time, so its object stays, while what 1.4 alone names must go. The
        // expected answer is therefore worked out from the lists.
        const bool shared = publish::objects_named_by(lists[5]).count(rel) || publish::objects_named_by(lists[6]).count(rel) ||
                            publish::objects_named_by(lists[7]).count(rel);
        EXPECT_EQ(fs::exists(out / rel), shared) << rel;
    }
    EXPECT_FALSE(fs::exists(out / "Kelmora9/data/only4.txt"));
    EXPECT_TRUE(fs::exists(out / "Kelmora9/data/only5.txt")) << "a kept release's plain path stays";
    // Lying in the folder and being listed are separate matters: only5.txt stays on disk for the
    // kept 1.5, yet the list of 1.7 must not make a client fetch it.
    for (const ListEntry& e : lists[7].entries) EXPECT_EQ(e.path.find("only5"), std::string::npos);

    // A name already served keeps its bytes: the same content packed anew (no --previous)
    // is not written over it.
    const auto same = [&](const PatchList& l) {
        // The entry is returned by value, so it stays valid when the list passed in is a
        // temporary. A list without the file gives an empty entry.
        for (const ListEntry& e : l.entries)
            if (e.path == "data/same.bin") return e;
        return ListEntry{};
    };
    // cpath is relative to the Kelmora9 folder, not to the release folder.
    const fs::path packed = out / "Kelmora9" / same(lists[7]).cpath;
    // Two checks that complete each other: an equal inode rules out a new file moved over the
    // name, equal bytes rule out a change in place.
    const ino_t before = inode(packed);
    const std::string bytes = slurp(packed);
    write_client(tmp / "client", 8);
    // Calls the tool directly because publish_release would add --previous as soon as a list
    // exists. Without it nothing can be reused, so data/same.bin is packed again and arrives at a
    // name that is already taken.
    const auto fresh = publish({"--client", (tmp / "client").string(), "--version", "1.8", "--out", out.string(),
                                "--keep-releases", "2"});
    ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
    // Guards the inode check below: had the file been reused, an unchanged inode would say nothing
    // about packing the same content twice.
    EXPECT_NE(fresh.output.find("0 reused"), std::string::npos) << "packed anew: " << fresh.output;
    EXPECT_EQ(same(list_of(out / LIST)).cpath, same(lists[7]).cpath);
    EXPECT_EQ(inode(packed), before);
    EXPECT_EQ(slurp(packed), bytes);
    // The new release counts towards the limit: of 1.5, 1.6, 1.7 and 1.8, a limit of 2 leaves the
    // last two.
    EXPECT_EQ(kept_keys(out), (std::vector<std::string>{"patch_1.7", "patch_1.8"}));
    expect_every_kept_object(out);
}

// Builds four kept releases, then lets prune do the dropping. The cases share one folder and run
// in order, each starting from what the one before it left, so their order matters.
TEST(ReleaseFolder, PruneKeepsTheNewestReleasesAndNeverTheListOrItsPages) {
    ToolTempDir tmp("folder-prune");
    const fs::path out = tmp / "live";
    put_file(tmp / "news/news_en.html", "<p>news</p>");
    // The limit of 9 lies above the four releases made here, so publishing drops none and prune
    // finds them all.
    for (int minor = 1; minor <= 4; ++minor) publish_release(tmp.path(), out, minor, {"--keep-releases", "9", "--news", (tmp / "news").string()});
    ASSERT_EQ(kept_keys(out).size(), 4u);
    const std::string list_before = slurp(out / LIST);
    // It lies among the client's files but no list names it, so the first prune has to remove it
    // along with release 1.1.
    put_file(out / "Kelmora9/stray.bin", "not named by any list");
    const struct {
        const char* keep;
        std::vector<std::string> kept;
    } cases[] = {
        {"3", {"patch_1.2", "patch_1.3", "patch_1.4"}},
        {"3", {"patch_1.2", "patch_1.3", "patch_1.4"}},  // again: nothing more to do
        {"1", {"patch_1.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        const auto run = publish({"prune", "--out", out.string(), "--keep-releases", c.keep});
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(kept_keys(out), c.kept);
        expect_every_kept_object(out);
        EXPECT_FALSE(fs::exists(out / "Kelmora9/stray.bin"));
        EXPECT_EQ(slurp(out / LIST), list_before);
        EXPECT_TRUE(fs::exists(out / "Kelmora9patcherlist/news/news_en.html"));
        EXPECT_TRUE(fs::exists(out / "_headers"));
    }
    // Only the current release's files are left, and no empty folder.
    std::set<std::string> expected = publish::paths_fetched_by(list_of(out / LIST));
    // The list, its kept copy, the news page and `_headers` are added by hand, so that the
    // comparison covers the whole folder and fails on a file too many as well as on one too few.
    expected.insert({LIST, "Kelmora9patcherlist/releases/patch_1.4.json", "Kelmora9patcherlist/news/news_en.html", "_headers"});
    EXPECT_EQ(files_below(out), expected);
    // files_below reports regular files only, so a folder that the prune emptied would not show in
    // the comparison above.
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_directory()) {
            EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
        }

    // Exit code 10 stands for an --out that does not exist, 2 for a command line without
    // --keep-releases or with a limit of 0.
    const struct {
        std::vector<std::string> args;
        int code;
    } refused[] = {
        {{"prune", "--out", (tmp / "nothing").string(), "--keep-releases", "2"}, 10},
        {{"prune", "--out", out.string()}, 2},
        {{"prune", "--out", out.string(), "--keep-releases", "0"}, 2},
    };
    for (const auto& r : refused) EXPECT_EQ(publish(r.args).exit_code, r.code) << r.args.back();
}

// A kept list that cannot be read: prune removes nothing, and the next publish keeps that
// release no longer (with a note) instead of refusing to publish.
TEST(ReleaseFolder, AnUnreadableKeptListStopsThePruneButNotThePublish) {
    ToolTempDir tmp("folder-damaged");
    const fs::path out = tmp / "live";
    publish_release(tmp.path(), out, 1);
    publish_release(tmp.path(), out, 2);
    // Damages the older release's list only; the live list and patch_1.2.json stay readable.
    // Without this list nothing tells which objects 1.1 still needs.
    put_file(out / "Kelmora9patcherlist/releases/patch_1.1.json", "{ cut");
    // Taken after the damage, so the set includes the damaged list, which the failed prune must
    // leave in place as well.
    const std::set<std::string> before = files_below(out);
    const auto prune = publish({"prune", "--out", out.string(), "--keep-releases", "1"});
    EXPECT_EQ(prune.exit_code, 6) << prune.output;
    EXPECT_NE(prune.output.find("patch_1.1.json"), std::string::npos) << prune.output;
    EXPECT_EQ(files_below(out), before) << "nothing removed";

    write_client(tmp / "client", 3);
    const auto run = publish({"--client", (tmp / "client").string(), "--version", "1.3", "--out", out.string(),
                              "--previous", out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("that release is not kept"), std::string::npos) << run.output;
    // The default limit of three has room for 1.1, 1.2 and 1.3; 1.1 is absent only because its
    // list cannot be read.
    EXPECT_EQ(kept_keys(out), (std::vector<std::string>{"patch_1.2", "patch_1.3"}));
    expect_every_kept_object(out);
}

TEST(ReleaseFolder, SyncAddsObjectsWithoutRewritingAndReplacesTheListLast) {
    ToolTempDir tmp("folder-sync");
    const fs::path out = tmp / "live", served = tmp / "served";
    publish_release(tmp.path(), out, 1);
    auto run = publish({"sync", "--from", out.string(), "--to", served.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // The loop below runs over the release's own files and would miss extra ones in the served
    // folder, so the sets of names are compared first.
    EXPECT_EQ(files_below(served), files_below(out));
    for (const std::string& rel : files_below(out)) EXPECT_EQ(slurp(served / rel), slurp(out / rel)) << rel;

    // A served object already there is left as it is, whatever the release holds.
    const PatchList l1 = list_of(out / LIST);
    // The iterator points into l1, which has to live as long as `same` is used.
    const auto same = std::find_if(l1.entries.begin(), l1.entries.end(), [](const ListEntry& e) { return e.path == "data/same.bin"; });
    ASSERT_NE(same, l1.entries.end());
    const std::string kept_name = "Kelmora9/" + same->cpath;
    const ino_t served_inode = inode(served / kept_name);
    publish_release(tmp.path(), out, 2);
    run = publish({"sync", "--from", out.string(), "--to", served.string(), "--keep-releases", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // Publishing 1.2 under the default of three keeps 1.1 in the release folder; the limit of 1
    // given to sync is applied to the served folder.
    EXPECT_NE(run.output.find("pruned: kept patch_1.2; dropped patch_1.1"), std::string::npos) << run.output;
    EXPECT_EQ(slurp(served / LIST), slurp(out / LIST));
    EXPECT_EQ(slurp(served / "_headers"), slurp(out / "_headers"));
    for (const std::string& rel : publish::paths_fetched_by(list_of(out / LIST)))
        EXPECT_EQ(slurp(served / rel), slurp(out / rel)) << rel;
    EXPECT_FALSE(fs::exists(served / "Kelmora9/data/only1.txt")) << "pruned";
    // Makes sure that the second release still names this object; otherwise the inode check would
    // concern a file that the prune may remove.
    ASSERT_TRUE(publish::objects_named_by(list_of(out / LIST)).count(kept_name));
    EXPECT_EQ(inode(served / kept_name), served_inode) << "an existing object is never written again";
    for (const auto& e : fs::recursive_directory_iterator(served))
        EXPECT_EQ(e.path().filename().string().find(".sync-"), std::string::npos) << "left behind: " << e.path();

    put_file(tmp / "other/file.txt", "not a release");
    // A folder without a release is refused as a source with 7 and as a target with 10, a missing
    // --to with 2, and a target inside the source with 5.
    const struct {
        std::vector<std::string> args;
        int code;
    } refused[] = {
        {{"sync", "--from", (tmp / "other").string(), "--to", served.string()}, 7},
        {{"sync", "--from", out.string(), "--to", (tmp / "other").string()}, 10},
        {{"sync", "--from", out.string()}, 2},
        {{"sync", "--from", out.string(), "--to", (out / "Kelmora9").string()}, 5},
    };
    for (const auto& r : refused) EXPECT_EQ(publish(r.args).exit_code, r.code) << r.args.back();
    EXPECT_EQ(slurp(tmp / "other/file.txt"), "not a release");
}

// The order matters to whoever copies the objects one after another: with the list last, a client
// that sees the new list finds everything it names already there.
TEST(ReleaseFolder, ObjectsComeImmutableFirstThenMutableThenSignatureAndListWithTheirRules) {
    ToolTempDir tmp("folder-objects");
    const fs::path out = tmp / "live";
    put_file(tmp / "news/news_en.html", "<p>news</p>");
    publish_release(tmp.path(), out, 1, {"--news", (tmp / "news").string()});
    // Only this release is signed, so that a signature exists to be ordered. The news page comes
    // from 1.1 and has to be reported although this run was given none.
    publish_release(tmp.path(), out, 2, {"--sign-key", std::string(K9_TEST_KEY_DIR) + "/a.pem"});
    const std::vector<publish::ReleaseObject> objects = publish::release_objects(out);
    std::set<std::string> rels;
    for (const auto& o : objects) rels.insert(o.rel);
    EXPECT_EQ(rels, files_below(out)) << "every file once";
    // The index below is computed from an unsigned size and would wrap with fewer than two
    // objects.
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects[objects.size() - 2].rel, "Kelmora9patcherlist/patchlist.json.sig");
    EXPECT_EQ(objects.back().rel, LIST);
    // Everything from the first mutable object on must be mutable too, which means that the
    // immutable ones form one unbroken block at the front.
    const auto first_mutable = std::find_if(objects.begin(), objects.end(), [](const auto& o) { return !o.immutable; });
    EXPECT_TRUE(std::all_of(first_mutable, objects.end(), [](const auto& o) { return !o.immutable; }));

    const std::set<std::string> named = publish::objects_named_by(list_of(out / LIST));
    // Packed names are not known in advance, so the cases find them by a fragment. Without a match
    // the result is a text that is no object's name; the lookup below then fails and the trace
    // shows the fragment.
    const auto named_like = [&](const std::string& part) {
        const auto it = std::find_if(named.begin(), named.end(), [&](const std::string& r) { return r.find(part) != std::string::npos; });
        return it == named.end() ? std::string("(none named like " + part + ")") : *it;
    };
    // A list appears with both rules: the kept patch_1.1.json stays as published and may be cached
    // for good, while patchlist.json is replaced by each release and has to be asked for anew.
    const struct {
        std::string rel;
        bool immutable;
        const char* type;
    } cases[] = {
        {named_like(".lz"), true, "application/zip"},
        {named_like(".zst"), true, "application/octet-stream"},
        {named_like("/patcher/"), true, "application/octet-stream"},
        {"Kelmora9patcherlist/releases/patch_1.1.json", true, "application/json"},
        {"Kelmora9/data/v.txt", false, "application/octet-stream"},
        {"Kelmora9patcherlist/news/news_en.html", false, "text/html; charset=utf-8"},
        {"_headers", false, "text/plain; charset=utf-8"},
        {LIST, false, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto o = std::find_if(objects.begin(), objects.end(), [&](const auto& x) { return x.rel == c.rel; });
        ASSERT_NE(o, objects.end());
        EXPECT_EQ(o->immutable, c.immutable);
        EXPECT_EQ(o->cache_control, c.immutable ? "public, max-age=31536000, immutable" : "no-cache");
        EXPECT_EQ(o->content_type, c.type);
    }

    // The `_headers` rules give each served file the same Cache-Control.
    const std::string headers = slurp(out / "_headers");
    // Each rule is matched as a path line directly followed by its header line, so the right path
    // with the wrong header fails too.
    for (const char* rule : {"/Kelmora9/_v/*\n  Cache-Control: public, max-age=31536000, immutable\n",
                             "/Kelmora9patcherlist/patchlist.json\n  Cache-Control: no-cache\n",
                             "/Kelmora9patcherlist/patchlist.json.sig\n  Cache-Control: no-cache\n"})
        EXPECT_NE(headers.find(rule), std::string::npos) << rule << "in\n" << headers;
    // The .zst objects each need a rule with their full path. The length test keeps `size() - 4`
    // from wrapping on short names.
    for (const std::string& rel : named)
        if (rel.size() > 4 && rel.substr(rel.size() - 4) == ".zst") {
            EXPECT_NE(headers.find("/" + rel + "\n  Cache-Control: public, max-age=31536000, immutable\n"), std::string::npos) << rel;
        }
}

TEST(ReleaseFolder, ListedPathsThatLeaveTheFolderNameNoObject) {
    // Backslashes count as separators, and `.` and empty parts fall away, so "./data//c.bin"
    // becomes data/c.bin. "data/../../outside.bin" goes one level down and two up, which leaves
    // the folder. A path that comes down to nothing names no object either.
    const struct {
        const char* path;
        std::optional<std::string> rel;
    } cases[] = {
        {"_v/0123/a.bin.lz", "Kelmora9/_v/0123/a.bin.lz"},
        {"data\\b.bin", "Kelmora9/data/b.bin"},
        {"./data//c.bin", "Kelmora9/data/c.bin"},
        {"../outside.bin", std::nullopt},
        {"data/../../outside.bin", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"C:/windows/x", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(publish::listed_object_rel("Kelmora9", c.path), c.rel) << c.path;
}

}  // namespace
}  // namespace k9
