// kelmora9-publish as operators run it: a client folder in, a release tree out, served
// by nginx and brought down by the patcher's own update steps.

#include "support/nginx.h"
#include "tools/tool_process.h"

#include "publish/deltas.h"

#include "config/local_state.h"
#include "config/settings.h"
#include "update/apply/delta.h"
#include "update/list/patch_list.h"
#include "update/apply/staging.h"
#include "update/sha256.h"
#include "update/list/signature.h"
#include "update/pass/update_thread.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <map>
#include <set>

namespace k9 {
namespace {

using test::bin;
using test::noise;
using test::put_file;
using test::run_tool;
using test::slurp;
using test::ToolTempDir;

const std::string LIST = "Kelmora9patcherlist/patchlist.json";

// A small client with what real ones have: folders, a large incompressible file, text,
// an empty file, a non-ASCII name, the game's own settings file.
void make_client(const fs::path& client) {
    put_file(client / "Kelmora9DX11.bin", noise(300000, 1));
    fs::permissions(client / "Kelmora9DX11.bin", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
    put_file(client / "pack/world.pak", noise(2 * 1024 * 1024 + 17, 2));
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + " of the sample table\n";
    put_file(client / "pack/locale/strings_en.txt", text);
    put_file(client / "pack/empty.dat", "");
    put_file(client / "pack/locale/\xC3\xBC" "bersetzung.txt", "grüße\n");
    put_file(client / "loca.cfg", "1252 en\n");
}

struct Entry {
    std::string path, hash;
    std::uint64_t size = 0;
    std::string cpath, rpath;
};

struct ReleaseList {
    std::string key;
    std::vector<std::string> names;  // in document order
    std::map<std::string, Entry> entries;
    bool has_patcher = false;
    std::string patcher_hash, patcher_path;
};

ReleaseList read_release(const fs::path& release) {
    const rapidjson::Document doc = parse_patchlist(slurp(release / LIST));
    ReleaseList r;
    r.key = latest_patch_key(doc).value_or("");
    if (doc.HasMember("patcher")) {
        r.has_patcher = true;
        r.patcher_hash = doc["patcher"]["hash"].GetString();
        r.patcher_path = doc["patcher"]["path"].GetString();
    }
    const rapidjson::Value& files = doc[r.key.c_str()][0];
    for (auto it = files.MemberBegin(); it != files.MemberEnd(); ++it) {
        Entry e{it->value["path"].GetString(), it->value["hash"].GetString(), it->value["size"].GetUint64(), "", ""};
        if (it->value.HasMember("cpath")) e.cpath = it->value["cpath"].GetString();
        if (it->value.HasMember("rpath")) e.rpath = it->value["rpath"].GetString();
        r.names.push_back(it->name.GetString());
        r.entries[r.names.back()] = e;
    }
    return r;
}

// Where the release keeps a file's packed form and its versioned raw copy: the names its list gives.
fs::path packed_of(const fs::path& release, const std::string& rel) {
    return release / "Kelmora9" / read_release(release).entries.at(rel).cpath;
}
fs::path versioned_raw_of(const fs::path& release, const std::string& rel) {
    return release / "Kelmora9" / read_release(release).entries.at(rel).rpath;
}

struct Member {
    std::string name, format, content;
    unsigned mode = 0;
};

std::vector<Member> zip_members(const fs::path& zip) {
    // libarchive converts member names to the locale's charset; the patcher runs under
    // Qt, which sets a UTF-8 one.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::vector<Member> out;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, zip.c_str(), 65536) != ARCHIVE_OK) {
        ADD_FAILURE() << zip << ": " << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        Member m;
        const char* name = archive_entry_pathname_utf8(e);
        m.name = name ? name : "(no name)";
        m.format = archive_format_name(a);
        m.mode = archive_entry_perm(e);
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << zip << ": " << archive_error_string(a);
        out.push_back(std::move(m));
    }
    archive_read_free(a);
    return out;
}

std::vector<std::string> client_files(const fs::path& client) {
    std::vector<std::string> rels;
    for (auto& e : fs::recursive_directory_iterator(client))
        if (e.is_regular_file() && !e.is_symlink()) rels.push_back(e.path().lexically_relative(client).generic_string());
    std::sort(rels.begin(), rels.end());
    return rels;
}

test::ToolRun publish(const std::vector<std::string>& args) { return run_tool(bin("kelmora9-publish"), args); }

// One whole update pass of the patcher's worker thread into `game`; the stored version.
std::optional<std::string> update_pass(const std::string& server, const fs::path& game, const fs::path& data) {
    Context context;
    context.settings = build_settings(Deployment{server, "http://127.0.0.1:1", ""});
    context.settings.exe_name = "k9-no-such-game.bin";
    context.local.game_root = game;
    context.local.version_file = data / "version.pkl";
    context.local.game_mutex_name = "k9-tools-test-no-such-game";
    UpdateThread worker(context);
    bool finished = false;
    std::string blocked;
    QObject::connect(&worker, &UpdateThread::finished, [&] { finished = true; });
    QObject::connect(&worker, &UpdateThread::blocked, [&](const QString& m) { blocked = m.toStdString(); });
    worker.start();
    EXPECT_TRUE(worker.wait(120000));
    EXPECT_TRUE(finished) << blocked;
    EXPECT_FALSE(fs::exists(game / "_tmp_dl"));
    return load_version(context.local.version_file, std::nullopt);
}

TEST(Publish, ReleaseServedByNginxBringsAnEmptyGameFolderUpToDate) {
    ToolTempDir tmp("publish");
    const fs::path client = tmp / "client", news = tmp / "news", release = tmp / "www";
    make_client(client);
    fs::create_symlink("/etc/hostname", client / "pack/outside-link");
    put_file(news / "news_en.html", "<h2>Hello</h2><p class='ok'>Servers online</p>");
    put_file(news / "news_de.html", "<p>Hallo</p>");
    put_file(tmp / "kelmora9-patcher", noise(50000, 9));

    const auto run = publish({"--client", client.string(), "--version", "1.5", "--out", release.string(), "--patcher",
                              (tmp / "kelmora9-patcher").string(), "--news", news.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("skipping symbolic link pack/outside-link"), std::string::npos) << run.output;

    const ReleaseList list = read_release(release);
    EXPECT_EQ(list.key, "patch_1.5");
    const std::vector<std::string> rels = client_files(client);
    EXPECT_EQ(list.names, rels) << "one entry per client file, sorted, links left out";
    for (const auto& rel : rels) {
        SCOPED_TRACE(rel);
        const Entry& e = list.entries.at(rel);
        EXPECT_EQ(e.path, rel);
        EXPECT_EQ(e.hash, sha256_file(client / rel));
        EXPECT_EQ(e.size, fs::file_size(client / rel));
        EXPECT_EQ(slurp(release / "Kelmora9" / rel), slurp(client / rel));
        // Content-versioned names: a folder per content digest, the path below it.
        EXPECT_EQ(e.rpath, "_v/" + e.hash.substr(0, 16) + "/" + rel);
        EXPECT_EQ(e.cpath, e.rpath + ".lz");
        EXPECT_EQ(slurp(release / "Kelmora9" / e.rpath), slurp(client / rel));
        const auto members = zip_members(release / "Kelmora9" / e.cpath);
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, rel);
        EXPECT_EQ(members[0].content, slurp(client / rel));
        EXPECT_EQ(members[0].mode, rel == "Kelmora9DX11.bin" ? 0755u : 0644u) << "program bit of the member";
        if (!members[0].content.empty()) {
            EXPECT_EQ(members[0].format, "ZIP 2.0 (deflation)");
        }
    }
    EXPECT_TRUE(list.has_patcher);
    EXPECT_EQ(list.patcher_hash, sha256_file(tmp / "kelmora9-patcher"));
    EXPECT_EQ(slurp(release / "Kelmora9patcherlist" / list.patcher_path), slurp(tmp / "kelmora9-patcher"));
    EXPECT_EQ(slurp(release / "Kelmora9patcherlist/news/news_de.html"), "<p>Hallo</p>");
    EXPECT_TRUE(fs::exists(release / "Kelmora9patcherlist/news/news_en.html"));

    // Served as published, and once with the raw files gone, so that only the packed
    // forms can have brought the files.
    for (const bool packed_only : {false, true}) {
        SCOPED_TRACE(packed_only ? "packed forms only" : "whole release");
        if (packed_only)
            for (const auto& rel : rels) {
                fs::remove(release / "Kelmora9" / rel);
                fs::remove(release / "Kelmora9" / list.entries.at(rel).rpath);
            }
        test::NginxServer nginx(release);
        nginx.start();
        const fs::path game = tmp / (packed_only ? "game-packed" : "game");
        fs::create_directories(game);
        EXPECT_EQ(update_pass(nginx.base(), game, tmp.path()), "1.5");
        for (const auto& rel : rels) EXPECT_EQ(sha256_file(game / rel), list.entries.at(rel).hash) << rel;
        const auto verify = run_tool(bin("kelmora9-verify"), {"--release", release.string(), "--game", game.string()});
        EXPECT_EQ(verify.exit_code, 0) << verify.output;
    }
}

struct Inodes {
    static ino_t of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST(Publish, IncrementalReleaseReusesUnchangedPacksAndRepacksChangedOnes) {
    ToolTempDir tmp("publish-incr");
    const fs::path client = tmp / "client", news = tmp / "news", v1 = tmp / "v1", v2 = tmp / "v2";
    make_client(client);
    put_file(news / "news_en.html", "<p>one</p>");
    put_file(tmp / "patcher", "patcher build 1");
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.5", "--out", v1.string(), "--news", news.string(),
                       "--patcher", (tmp / "patcher").string()})
                  .exit_code,
              0);

    put_file(client / "pack/locale/strings_en.txt", "changed table\n");
    put_file(client / "pack/new.dat", "a new file\n");
    fs::remove(client / "pack/empty.dat");
    const auto run = publish({"--client", client.string(), "--version", "1.6", "--out", v2.string(), "--previous", v1.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("2 packed, 4 reused"), std::string::npos) << run.output;

    const auto packed = packed_of;
    for (const std::string rel : {"Kelmora9DX11.bin", "pack/world.pak", "loca.cfg"})
        EXPECT_EQ(Inodes::of(packed(v2, rel)), Inodes::of(packed(v1, rel))) << rel << " was packed again";
    EXPECT_NE(Inodes::of(packed(v2, "pack/locale/strings_en.txt")), Inodes::of(packed(v1, "pack/locale/strings_en.txt")));
    EXPECT_EQ(zip_members(packed(v2, "pack/locale/strings_en.txt")).at(0).content, "changed table\n");
    EXPECT_FALSE(fs::exists(v2 / "Kelmora9" / read_release(v1).entries.at("pack/empty.dat").cpath));

    const ReleaseList list = read_release(v2);
    EXPECT_EQ(list.key, "patch_1.6");
    EXPECT_EQ(list.names, client_files(client));
    for (const auto& [rel, e] : list.entries) EXPECT_EQ(e.hash, sha256_file(client / rel)) << rel;
    // Without --news and --patcher, those of the previous release carry over.
    EXPECT_EQ(slurp(v2 / "Kelmora9patcherlist/news/news_en.html"), "<p>one</p>");
    EXPECT_EQ(list.patcher_hash, sha256_file(tmp / "patcher"));

    // In place: the previous release is the output, replaced whole by the new one.
    put_file(client / "pack/new.dat", "newer\n");
    const ino_t world = Inodes::of(packed(v2, "pack/world.pak"));
    const auto again = publish({"--client", client.string(), "--version", "1.7", "--out", v2.string(), "--previous", v2.string()});
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(Inodes::of(packed(v2, "pack/world.pak")), world);
    EXPECT_EQ(zip_members(packed(v2, "pack/new.dat")).at(0).content, "newer\n");
    EXPECT_EQ(read_release(v2).key, "patch_1.7");
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".v2."), std::string::npos) << "left behind: " << e.path();
}

TEST(Publish, LeftoversOfAKilledRunAreCleanedAndAMovedAsideReleaseComesBack) {
    ToolTempDir tmp("publish-killed");
    const fs::path client = tmp / "client", release = tmp / "www";
    make_client(client);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", release.string()}).exit_code, 0);

    // A run killed between its two renames: the release moved aside, a half-built one beside it.
    const pid_t dead = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    const std::string tag = std::to_string(dead);
    fs::rename(release, tmp / (".www.old-" + tag));
    put_file(tmp / (".www.new-" + tag) / "Kelmora9/half.bin", "half");

    put_file(client / "pack/new.dat", "new\n");
    const auto run = publish({"--client", client.string(), "--version", "1.1", "--out", release.string(), "--previous",
                              release.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("restored the release"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 packed, 6 reused"), std::string::npos) << "the restored release served as --previous";
    EXPECT_EQ(read_release(release).key, "patch_1.1");
    EXPECT_FALSE(fs::exists(tmp / (".www.old-" + tag)));
    EXPECT_FALSE(fs::exists(tmp / (".www.new-" + tag)));
}

TEST(Publish, NamesThatNeedEncodingArriveUnderTheirOwnNames) {
    ToolTempDir tmp("publish-names");
    const fs::path client = tmp / "client", release = tmp / "www";
    // Reserved URL characters, percent signs (also ones that would decode to "..", "/" or a
    // blank if anything decoded twice), blanks and non-ASCII letters, in files and folders.
    const std::vector<std::string> rels = {
        "a#b.txt",
        "what?.txt",
        "what.txt",
        "100% sure.txt",
        "%2e%2e/evil.txt",
        "a%2Fb.txt",
        "a%20b.txt",
        "c++/x+y.txt",
        "tom & jerry;v=1.txt",
        "with blanks/my file .txt",
        "eq=semi;colon@at,comma$dollar!bang'quote(paren)*star.txt",
        "\xC3\xBC" "mlaut/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E #1?.dat",
    };
    for (std::size_t i = 0; i < rels.size(); ++i) put_file(client / rels[i], "content of " + rels[i] + "\n" + noise(3000, static_cast<int>(i)));
    put_file(tmp / "patcher#1 v2?.bin", noise(4000, 99));

    const auto run = publish({"--client", client.string(), "--version", "2.1", "--out", release.string(), "--patcher",
                              (tmp / "patcher#1 v2?.bin").string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const ReleaseList list = read_release(release);
    std::vector<std::string> sorted = rels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(list.names, sorted) << "every name accepted as it is";

    // One route at a time, so that each form's URL has to be right on its own.
    enum class Form { packed, versioned_raw, plain_raw };
    for (const Form form : {Form::packed, Form::versioned_raw, Form::plain_raw}) {
        const char* const names[] = {"packed", "versioned-raw", "plain-raw"};
        const std::string name = names[static_cast<int>(form)];
        SCOPED_TRACE(name + " form only");
        const auto again = publish({"--client", client.string(), "--version", "2.1", "--out", release.string()});
        ASSERT_EQ(again.exit_code, 0) << again.output;
        const ReleaseList listed = read_release(release);
        for (const auto& rel : rels) {
            const Entry& e = listed.entries.at(rel);
            if (form != Form::packed) {
                ASSERT_TRUE(fs::remove(release / "Kelmora9" / e.cpath));
            }
            if (form != Form::versioned_raw) {
                ASSERT_TRUE(fs::remove(release / "Kelmora9" / e.rpath));
            }
            if (form != Form::plain_raw) {
                ASSERT_TRUE(fs::remove(release / "Kelmora9" / rel));
            }
        }
        test::NginxServer nginx(release);
        nginx.start();
        const fs::path game = tmp / ("game-" + name);
        fs::create_directories(game);
        EXPECT_EQ(update_pass(nginx.base(), game, tmp.path()), "2.1");
        EXPECT_EQ(client_files(game), sorted) << "nothing else written";
        for (const auto& rel : rels) EXPECT_EQ(slurp(game / rel), slurp(client / rel)) << rel;
    }
}

// Runs a command as an unprivileged user when the test runs as root, since root reads
// every file and a refused read could not happen otherwise.
std::vector<std::string> unprivileged(std::vector<std::string> words) {
    if (::geteuid() != 0) return words;
    words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return words;
}

// An archive with scattered edits, as a patch makes them: overwrites, an insertion, a deletion.
std::string edited(std::string bytes, std::uint32_t seed) {
    bytes.replace(100000 + seed * 1000, 4096, noise(4096, seed));
    bytes.insert(700000 + seed * 1000, noise(2048, seed + 100));
    bytes.erase(1500000 + seed * 1000, 2048);
    return bytes;
}

TEST(PublishDeltas, DeltasWhereTheyPayFromEveryBaseCarriedOverAndRemovedFilesListed) {
    ToolTempDir tmp("publish-deltas");
    const fs::path client = tmp / "client", v14 = tmp / "v14", v15 = tmp / "v15", v16 = tmp / "v16", v17 = tmp / "v17";
    const std::string world14 = noise(2 * 1024 * 1024 + 17, 2);
    const std::string world15 = edited(world14, 1), world16 = edited(world15, 2);
    put_file(client / "pack/world.pak", world14);
    put_file(client / "pack/table.txt", noise(200000, 3));
    put_file(client / "pack/old.dat", "dropped in 1.5\n");
    put_file(client / "pack/gone.dat", "dropped in 1.6\n");
    put_file(client / "pack/moved.dat", noise(5000, 21));  // changed in 1.5, dropped in 1.6
    put_file(client / "game.bin", noise(300000, 4));
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.4", "--out", v14.string()}).exit_code, 0);

    // 1.5: the archive edited; the table and moved.dat all new (a delta would not pay); old.dat
    // dropped.
    put_file(client / "pack/world.pak", world15);
    put_file(client / "pack/table.txt", noise(200000, 5));
    fs::remove(client / "pack/old.dat");
    put_file(client / "pack/moved.dat", noise(5000, 22));
    const auto r15 = publish({"--client", client.string(), "--version", "1.5", "--out", v15.string(), "--previous",
                              v14.string(), "--threads", "2", "--delta-memory", "100000000"});
    ASSERT_EQ(r15.exit_code, 0) << r15.output;
    EXPECT_NE(r15.output.find("deltas: 1 made, 0 carried over"), std::string::npos) << r15.output;
    EXPECT_NE(r15.output.find("2 not worth it"), std::string::npos) << r15.output;  // the table, moved.dat
    PatchList l15 = decode_patch_list(slurp(v15 / LIST));
    std::map<std::string, ListEntry> e15;
    for (const ListEntry& e : l15.entries) e15[e.path] = e;
    EXPECT_TRUE(e15.at("pack/table.txt").deltas.empty());
    EXPECT_TRUE(e15.at("game.bin").deltas.empty());
    ASSERT_EQ(e15.at("pack/world.pak").deltas.size(), 1u);
    EXPECT_EQ(l15.removed, (std::vector<std::pair<std::string, std::string>>{{"pack/old.dat", sha256_file(v14 / "Kelmora9/pack/old.dat")}}));

    // 1.6 for players on 1.5 and on 1.4: a delta from each version of the archive, in
    // the order of the bases; what 1.5 and 1.6 dropped is listed removed.
    put_file(client / "pack/world.pak", world16);
    fs::remove(client / "pack/gone.dat");
    fs::remove(client / "pack/moved.dat");
    const auto r16 = publish({"--client", client.string(), "--version", "1.6", "--out", v16.string(), "--previous",
                              v15.string(), "--delta-from", v14.string()});
    ASSERT_EQ(r16.exit_code, 0) << r16.output;
    EXPECT_NE(r16.output.find("deltas: 2 made, 0 carried over"), std::string::npos) << r16.output;
    // gone.dat, old.dat and moved.dat: three files, though moved.dat comes with two digests.
    EXPECT_NE(r16.output.find("; 3 files listed removed"), std::string::npos) << r16.output;
    const PatchList l16 = decode_patch_list(slurp(v16 / LIST));
    std::map<std::string, ListEntry> e16;
    for (const ListEntry& e : l16.entries) e16[e.path] = e;
    const ListEntry& world = e16.at("pack/world.pak");
    ASSERT_EQ(world.deltas.size(), 2u);
    const std::pair<std::string, const std::string*> bases[] = {{sha256_file(v15 / "Kelmora9/pack/world.pak"), &world15},
                                                                {sha256_file(v14 / "Kelmora9/pack/world.pak"), &world14}};
    for (std::size_t i = 0; i < 2; ++i) {
        const DeltaEntry& d = world.deltas[i];
        SCOPED_TRACE(d.path);
        EXPECT_EQ(d.from, bases[i].first);
        EXPECT_NE(d.path.find(d.from), std::string::npos) << "the name carries the base digest";
        const fs::path file = v16 / "Kelmora9" / d.path;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), d.size);
        EXPECT_LT(2 * d.size, static_cast<std::int64_t>(fs::file_size(packed_of(v16, "pack/world.pak"))));
        // The delta rebuilds 1.6 from that version.
        put_file(tmp / "base", *bases[i].second);
        StagedFile out(tmp / "rebuilt");
        ASSERT_TRUE(apply_delta(file, tmp / "base", world.size, out));
        out.expect_digest(world.hash);
        EXPECT_TRUE(out.commit());
    }
    EXPECT_EQ(l16.removed, (std::vector<std::pair<std::string, std::string>>{
                               {"pack/gone.dat", sha256_file(v15 / "Kelmora9/pack/gone.dat")},
                               {"pack/moved.dat", sha256_file(v15 / "Kelmora9/pack/moved.dat")},
                               {"pack/old.dat", sha256_file(v14 / "Kelmora9/pack/old.dat")},
                               {"pack/moved.dat", sha256_file(v14 / "Kelmora9/pack/moved.dat")}}));
    {
        // "removed" keeps one digest per path, the form patchers before several digests read;
        // the older version goes under "removed_earlier", which they skip.
        const rapidjson::Document doc = parse_patchlist(slurp(v16 / LIST));
        ASSERT_TRUE(doc.HasMember("removed") && doc["removed"].IsObject());
        for (auto it = doc["removed"].MemberBegin(); it != doc["removed"].MemberEnd(); ++it)
            EXPECT_TRUE(it->value.IsString()) << it->name.GetString();
        ASSERT_TRUE(doc.HasMember("removed_earlier") && doc["removed_earlier"].IsObject());
        EXPECT_EQ(doc["removed_earlier"].MemberCount(), 1u);
    }
    const auto verified = run_tool(bin("kelmora9-verify"), {"--release", v16.string(), "--game", client.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;

    // Players on 1.4 and on 1.5 update to 1.6 through nginx, with the archive's packed and
    // raw forms gone from the server, so only its deltas can bring it; what the release
    // dropped leaves their folders.
    fs::copy(v16, tmp / "www", fs::copy_options::recursive);
    fs::remove(tmp / "www/Kelmora9/pack/world.pak");
    ASSERT_TRUE(fs::remove(packed_of(tmp / "www", "pack/world.pak")));
    ASSERT_TRUE(fs::remove(versioned_raw_of(tmp / "www", "pack/world.pak")));
    {
        test::NginxServer nginx(tmp / "www");
        nginx.start();
        for (const fs::path& from : {v14, v15}) {
            SCOPED_TRACE(from.filename().string());
            const fs::path game = tmp / ("game-" + from.filename().string());
            for (const auto& e : fs::recursive_directory_iterator(from / "Kelmora9")) {
                const std::string rel = e.path().lexically_relative(from / "Kelmora9").generic_string();
                if (!e.is_regular_file() || rel.size() < 4 || rel.substr(rel.size() - 3) == ".lz" ||
                    rel.substr(rel.size() - 4) == ".zst" || rel.rfind("_v/", 0) == 0)
                    continue;
                put_file(game / rel, slurp(e.path()));
            }
            EXPECT_EQ(update_pass(nginx.base(), game, game.parent_path()), "1.6");
            const auto check = run_tool(bin("kelmora9-verify"), {"--release", v16.string(), "--game", game.string()});
            EXPECT_EQ(check.exit_code, 0) << check.output;
            EXPECT_FALSE(fs::exists(game / "pack/old.dat"));
            EXPECT_FALSE(fs::exists(game / "pack/gone.dat"));
            EXPECT_FALSE(fs::exists(game / "pack/moved.dat")) << "the version this player has is listed too";
        }
    }

    // 1.7 changes nothing in the archive: its delta from 1.5 (still a base) carries over
    // as the same file; the one from 1.4 (no longer a base) goes.
    const auto r17 = publish({"--client", client.string(), "--version", "1.7", "--out", v17.string(), "--previous",
                              v16.string(), "--delta-from", v15.string()});
    ASSERT_EQ(r17.exit_code, 0) << r17.output;
    EXPECT_NE(r17.output.find("deltas: 0 made, 1 carried over"), std::string::npos) << r17.output;
    const PatchList l17 = decode_patch_list(slurp(v17 / LIST));
    for (const ListEntry& e : l17.entries) {
        if (e.path != "pack/world.pak") continue;
        ASSERT_EQ(e.deltas.size(), 1u);
        EXPECT_EQ(e.deltas[0].path, world.deltas[0].path);
        EXPECT_EQ(Inodes::of(v17 / "Kelmora9" / e.deltas[0].path), Inodes::of(v16 / "Kelmora9" / world.deltas[0].path));
        EXPECT_FALSE(fs::exists(v17 / "Kelmora9" / world.deltas[1].path));
    }
}

// Releases made with --previous alone: each file's chain of steps grows by one a release, its
// older steps carried over (hard links, the same immutable names) and bounded by
// --keep-releases; a removed file is carried forward with its digest as long as a kept
// release listed it, and let go as soon as a release lists it again.
TEST(PublishSteps, ChainsAndRemovalsCarriedOverWithinTheKeptReleases) {
    ToolTempDir tmp("publish-steps");
    const fs::path client = tmp / "client";
    std::vector<std::string> world{noise(2 * 1024 * 1024 + 5, 7)};
    for (std::uint32_t v = 1; v <= 3; ++v) world.push_back(edited(world.back(), v));
    put_file(client / "pack/world.pak", world[0]);
    put_file(client / "pack/static.bin", noise(100000, 8));
    const std::string slow0 = noise(2 * 1024 * 1024, 11);
    put_file(client / "pack/slow.pak", slow0);  // changed in 1.1 alone
    put_file(client / "pack/gone.dat", "dropped in 1.1\n");
    put_file(client / "pack/back.dat", "dropped in 1.1, back in 1.2\n");
    put_file(client / "pack/changed.dat", noise(5000, 9));  // all new in 1.1 (no delta pays), dropped in 1.2
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", (tmp / "v1.0").string()}).exit_code, 0);
    const std::string gone_digest = sha256_file(tmp / "v1.0/Kelmora9/pack/gone.dat");

    // The release after `from`, with the client as it is now, into `out`.
    const auto next = [&](const std::string& version, const std::string& from, const std::string& keep,
                          const std::string& out) {
        const auto r = publish({"--client", client.string(), "--version", version, "--out", (tmp / out).string(),
                                "--previous", (tmp / ("v" + from)).string(), "--keep-releases", keep});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return decode_patch_list(slurp(tmp / out / LIST));
    };
    const auto entry = [](const PatchList& list, const std::string& path) {
        for (const ListEntry& e : list.entries)
            if (e.path == path) return e;
        return ListEntry{};
    };
    const auto age_of = [](const PatchList& list, const std::string& path) -> std::int64_t {
        for (const auto& [p, age] : list.removed_age)
            if (p == path) return age;
        return 1;
    };
    const auto removed_paths = [](const PatchList& list) {
        std::set<std::string> paths;
        for (const auto& [p, digest] : list.removed) paths.insert(p);
        return paths;
    };

    put_file(client / "pack/world.pak", world[1]);
    fs::remove(client / "pack/gone.dat");
    fs::remove(client / "pack/back.dat");
    put_file(client / "pack/changed.dat", noise(5000, 10));
    put_file(client / "pack/slow.pak", edited(slow0, 5));
    const PatchList l11 = next("1.1", "1.0", "3", "v1.1");
    // 1.1's folder keeps the list of 1.0, as a release folder keeps those of its kept releases.
    put_file(tmp / "v1.1/Kelmora9patcherlist/releases/patch_1.0.json", slurp(tmp / "v1.0" / LIST));
    fs::remove(client / "pack/changed.dat");
    put_file(client / "pack/world.pak", world[2]);
    put_file(client / "pack/back.dat", "dropped in 1.1, back in 1.2\n");
    const PatchList l12 = next("1.2", "1.1", "3", "v1.2");
    put_file(client / "pack/world.pak", world[3]);
    fs::remove(client / "pack/back.dat");
    const PatchList l13 = next("1.3", "1.2", "3", "v1.3");
    const PatchList l13_long = next("1.3", "1.2", "4", "v1.3-long");  // the same release, four kept

    // The step of each release, from its predecessor's version; newest first in each list.
    std::vector<StepEntry> made;
    for (const PatchList* l : {&l11, &l12, &l13}) {
        const ListEntry w = entry(*l, "pack/world.pak");
        ASSERT_FALSE(w.steps.empty());
        made.push_back(w.steps.front());
        // The newest step is the release's own delta from --previous, in "deltas" too.
        ASSERT_EQ(w.deltas.size(), 1u);
        EXPECT_EQ(w.deltas[0].path, w.steps.front().path);
        EXPECT_EQ(w.steps.front().to, w.hash);
    }
    const auto paths_of = [](const ListEntry& e) {
        std::vector<std::string> paths;
        for (const StepEntry& s : e.steps) paths.push_back(s.path);
        return paths;
    };
    EXPECT_EQ(paths_of(entry(l11, "pack/world.pak")), (std::vector<std::string>{made[0].path}));
    EXPECT_EQ(paths_of(entry(l12, "pack/world.pak")), (std::vector<std::string>{made[1].path, made[0].path}));
    // Three releases kept: two links; four kept: the whole chain back to 1.0.
    EXPECT_EQ(paths_of(entry(l13, "pack/world.pak")), (std::vector<std::string>{made[2].path, made[1].path}));
    EXPECT_FALSE(fs::exists(tmp / "v1.3/Kelmora9" / made[0].path));
    EXPECT_EQ(paths_of(entry(l13_long, "pack/world.pak")),
              (std::vector<std::string>{made[2].path, made[1].path, made[0].path}));
    EXPECT_EQ(Inodes::of(tmp / "v1.3-long/Kelmora9" / made[0].path), Inodes::of(tmp / "v1.1/Kelmora9" / made[0].path));
    EXPECT_TRUE(entry(l13, "pack/static.bin").steps.empty());
    // A file that changed once keeps its one step while it stays the same: players on 1.0
    // still patch it, though 1.0 is past the kept releases' count of links for the archive.
    const ListEntry slow11 = entry(l11, "pack/slow.pak");
    ASSERT_EQ(slow11.steps.size(), 1u);
    for (const PatchList* l : {&l12, &l13}) {
        const ListEntry slow = entry(*l, "pack/slow.pak");
        ASSERT_EQ(slow.steps.size(), 1u);
        EXPECT_EQ(slow.steps[0].path, slow11.steps[0].path);
        EXPECT_EQ(slow.steps[0].from, sha256_file(tmp / "v1.0/Kelmora9/pack/slow.pak"));
        EXPECT_TRUE(slow.deltas.empty());  // its base, 1.0, is not --previous
    }
    EXPECT_EQ(Inodes::of(tmp / "v1.3/Kelmora9" / slow11.steps[0].path), Inodes::of(tmp / "v1.1/Kelmora9" / slow11.steps[0].path));

    // The chain rebuilds 1.3 from 1.0, step by step, each result the digest its step names.
    put_file(tmp / "base", world[0]);
    const std::vector<StepEntry> chain = entry(l13_long, "pack/world.pak").steps;
    for (auto s = chain.rbegin(); s != chain.rend(); ++s) {
        SCOPED_TRACE(s->path);
        EXPECT_EQ(s->from, sha256_file(tmp / "base"));
        StagedFile out(tmp / "base");
        ASSERT_TRUE(apply_delta(tmp / "v1.3-long/Kelmora9" / s->path, tmp / "base", 0, out));
        out.expect_digest(s->to);
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(sha256_file(tmp / "base"), entry(l13, "pack/world.pak").hash);

    // gone.dat: dropped in 1.1, carried with its digest while 1.0 is a kept release.
    EXPECT_EQ(removed_paths(l11), (std::set<std::string>{"pack/back.dat", "pack/gone.dat"}));
    EXPECT_EQ(removed_paths(l12), (std::set<std::string>{"pack/changed.dat", "pack/gone.dat"}));  // back.dat is listed again
    // changed.dat with both its versions: 1.1's, and 1.0's from the kept list (no step had it).
    std::set<std::string> changed_digests;
    for (const auto& [p, digest] : l12.removed)
        if (p == "pack/changed.dat") changed_digests.insert(digest);
    EXPECT_EQ(changed_digests, (std::set<std::string>{sha256_file(tmp / "v1.0/Kelmora9/pack/changed.dat"),
                                                       sha256_file(tmp / "v1.1/Kelmora9/pack/changed.dat")}));
    EXPECT_EQ(age_of(l12, "pack/gone.dat"), 2);
    EXPECT_EQ(removed_paths(l13), (std::set<std::string>{"pack/back.dat", "pack/changed.dat"}));  // 1.0 is no longer kept
    EXPECT_EQ(removed_paths(l13_long), (std::set<std::string>{"pack/back.dat", "pack/changed.dat", "pack/gone.dat"}));
    EXPECT_EQ(age_of(l13_long, "pack/gone.dat"), 3);
    EXPECT_EQ(age_of(l13_long, "pack/back.dat"), 1);
    for (const auto& [p, digest] : l13_long.removed) {
        if (p == "pack/gone.dat") {
            EXPECT_EQ(digest, gone_digest);
        }
    }
}

// A file an earlier release had is listed removed unless the patcher would refuse it: the
// programs beside it, and a file the new release places under another spelling (Windows
// takes "Data/A.pak" and "data/a.pak" for one file, so removing one deletes the other).
TEST(PublishDeltas, NoRemovalOfTheProgramsOrOfAFileTheReleasePlaces) {
    ToolTempDir tmp("publish-removed");
    const fs::path client = tmp / "client", v14 = tmp / "v14", v15 = tmp / "v15";
    put_file(client / "Data/A.pak", "archive\n");
    put_file(client / "worker.exe", "an old worker shipped as a game file\n");
    put_file(client / "kelmora9-patcher.exe", "an old patcher shipped as a game file\n");
    put_file(client / "old.dat", "dropped in 1.5\n");
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.4", "--out", v14.string()}).exit_code, 0);

    fs::remove_all(client);
    put_file(client / "data/a.pak", "archive, renamed in lower case\n");
    const auto r15 = publish({"--client", client.string(), "--version", "1.5", "--out", v15.string(), "--previous", v14.string()});
    ASSERT_EQ(r15.exit_code, 0) << r15.output;
    for (const char* says : {"not listed removed: Data/A.pak (it names a file the list places (data/a.pak))",
                             "not listed removed: worker.exe (it names the worker)",
                             "not listed removed: kelmora9-patcher.exe (it names the patcher)", "; 1 files listed removed"})
        EXPECT_NE(r15.output.find(says), std::string::npos) << says << "\n" << r15.output;
    const PatchList l15 = decode_patch_list(slurp(v15 / LIST));
    EXPECT_EQ(l15.removed, (std::vector<std::pair<std::string, std::string>>{{"old.dat", sha256_file(v14 / "Kelmora9/old.dat")}}));
    const auto verified = run_tool(bin("kelmora9-verify"), {"--release", v15.string(), "--game", client.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

// --allow-patcher names earlier patchers, by digest, that may still update the game when
// their own update fails; only beside --patcher.
TEST(Publish, AllowedEarlierPatchersAreListedByDigest) {
    ToolTempDir tmp("publish-allows");
    put_file(tmp / "client/data.txt", "game data\n");
    put_file(tmp / "p2", "patcher build 2\n");
    put_file(tmp / "p1", "patcher build 1\n");
    put_file(tmp / "p0", "patcher build 0\n");
    const auto run = publish({"--client", (tmp / "client").string(), "--version", "1.0", "--out", (tmp / "out").string(),
                              "--patcher", (tmp / "p2").string(), "--allow-patcher", (tmp / "p1").string(),
                              "--allow-patcher", (tmp / "p0").string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const PatchList list = decode_patch_list(slurp(tmp / "out" / LIST));
    ASSERT_TRUE(list.patcher);
    EXPECT_EQ(list.patcher->hash, sha256_file(tmp / "p2"));
    EXPECT_EQ(list.patcher->allows, (std::vector<std::string>{sha256_file(tmp / "p1"), sha256_file(tmp / "p0")}));

    const auto alone = publish({"--client", (tmp / "client").string(), "--version", "1.0", "--out",
                                (tmp / "out2").string(), "--allow-patcher", (tmp / "p1").string()});
    EXPECT_EQ(alone.exit_code, 2) << alone.output;
    EXPECT_NE(alone.output.find("--allow-patcher needs --patcher"), std::string::npos) << alone.output;
    const auto missing = publish({"--client", (tmp / "client").string(), "--version", "1.0", "--out",
                                  (tmp / "out3").string(), "--patcher", (tmp / "p2").string(), "--allow-patcher",
                                  (tmp / "nothing").string()});
    EXPECT_EQ(missing.exit_code, 7) << missing.output;
}

// The size limit of a plain delta (zstd's window, 2 GiB, by default): a base or a file past
// it gets a delta in segments, at the limit a plain one; both rebuild the file. A small
// limit and small segments stand in for the window here, which real files would need
// gigabytes for; the edits shift the content past the first segment, which the windows'
// reach covers.
TEST(PublishDeltas, FilesPastTheSizeLimitGetADeltaInSegments) {
    EXPECT_EQ(publish::DeltaOptions{}.size_max, std::uintmax_t{1} << 31);
    EXPECT_EQ(publish::DeltaOptions{}.layout.segment, std::int64_t{1} << 30);
    EXPECT_EQ(publish::DeltaOptions{}.layout.reach, std::int64_t{1} << 29);
    ToolTempDir tmp("publish-delta-limit");
    constexpr std::size_t LIMIT = 64 * 1024;
    const struct {
        const char* label;
        std::size_t base, file;
        bool segmented;
    } cases[] = {
        {"both under the limit", LIMIT - 4000, LIMIT - 1000, false},
        {"both at the limit", LIMIT, LIMIT, false},
        {"the file one byte past it", LIMIT, LIMIT + 1, true},
        {"the base one byte past it", LIMIT + 1, LIMIT, true},
        {"both far past it", 3 * LIMIT, 3 * LIMIT, true},
    };
    const fs::path previous_root = tmp / "previous", pack = tmp / "pack";
    publish::Previous previous;
    previous.root = previous_root;
    std::vector<publish::ClientFile> files;
    std::vector<std::string> wanted;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string rel = "pack/f" + std::to_string(i) + ".pak";
        const std::string old_bytes = noise(cases[i].base, static_cast<std::uint32_t>(10 + i));
        std::string new_bytes = old_bytes;
        new_bytes.resize(cases[i].file, 'x');
        new_bytes.replace(1000, 16, "edited in 1.1 ..");
        new_bytes.insert(5000, "inserted in 1.1");
        new_bytes.erase(new_bytes.size() - 100, 15);
        put_file(previous_root / "Kelmora9" / rel, old_bytes);
        put_file(pack / rel, new_bytes);
        previous.entries[rel] = {sha256_file(previous_root / "Kelmora9" / rel), old_bytes.size(), {}};
        publish::ClientFile f;
        f.rel = rel;
        f.source = pack / rel;
        f.size = new_bytes.size();
        f.hash = sha256_file(pack / rel);
        f.packed_size = new_bytes.size();  // incompressible: the packed form is as large
        files.push_back(f);
        wanted.push_back(new_bytes);
    }
    publish::DeltaOptions options;
    options.size_max = LIMIT;
    options.layout = {16 * 1024, 8 * 1024};
    options.threads = 2;
    const publish::DeltaSummary summary = publish::make_deltas(files, pack, {&previous}, options);
    std::size_t segmented = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        segmented += c.segmented ? 1 : 0;
        const std::vector<std::string> written = [&] {
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(pack / "pack"))
                if (e.path().filename().string().rfind(files[i].rel.substr(5) + ".", 0) == 0)
                    out.push_back(e.path().filename().string());
            return out;
        }();
        ASSERT_EQ(files[i].deltas.size(), 1u);
        const DeltaEntry& d = files[i].deltas[0];
        EXPECT_EQ(d.from, previous.entries[files[i].rel].hash);
        EXPECT_EQ(written, std::vector<std::string>{fs::path(d.path).filename().string()});
        const std::string body = slurp(pack / d.path);
        EXPECT_EQ(static_cast<std::int64_t>(body.size()), d.size);
        EXPECT_EQ(is_segmented_delta(body.data(), body.size()), c.segmented);
        if (c.segmented) {
            const SegmentedDelta table = decode_segment_table(body.data(), body.size(), d.path);
            EXPECT_EQ(table.segments.size(), (files[i].size + 16 * 1024 - 1) / (16 * 1024));
            EXPECT_LT(body.size(), files[i].size / 4) << "the change, not the file";
        }
        StagedFile out(tmp / ("rebuilt" + std::to_string(i)));
        ASSERT_TRUE(apply_delta(pack / d.path, previous_root / "Kelmora9" / files[i].rel,
                                static_cast<std::int64_t>(files[i].size), out));
        out.expect_digest(files[i].hash);
        EXPECT_TRUE(out.commit());
        EXPECT_EQ(slurp(tmp / ("rebuilt" + std::to_string(i))), wanted[i]);
    }
    EXPECT_EQ(summary.made, std::size(cases));
    EXPECT_EQ(summary.segmented, segmented);
    EXPECT_EQ(summary.not_paying, 0u);
}

// The same through the tool, at zstd's real window: a previous release whose copy of an
// archive is 2 GiB and one byte (a sparse file) is a base for a delta in segments, not
// refused for its size; here the new archive is small and unlike it, so the delta does not
// pay and the packed form stays, and the summary counts it as not worth it.
TEST(PublishDeltas, ABasePastTheWindowIsTriedInSegmentsByTheTool) {
    ToolTempDir tmp("publish-delta-window");
    const fs::path client = tmp / "client", v10 = tmp / "v10", v11 = tmp / "v11";
    put_file(client / "pack/big.pak", noise(1234, 7));
    put_file(client / "pack/other.dat", noise(3000, 8));
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", v10.string()}).exit_code, 0);
    // The previous release as if its archive had been 2 GiB and one byte.
    const std::uintmax_t past = (std::uintmax_t{1} << 31) + 1;
    const std::string old_digest = sha256_file(v10 / "Kelmora9/pack/big.pak");
    fs::remove(v10 / "Kelmora9/pack/big.pak");
    put_file(v10 / "Kelmora9/pack/big.pak", "");
    fs::resize_file(v10 / "Kelmora9/pack/big.pak", past);
    std::string list = slurp(v10 / LIST);
    const std::size_t at = list.find("\"size\": 1234");
    ASSERT_NE(at, std::string::npos) << list;
    list.replace(at, 12, "\"size\": " + std::to_string(past));
    const std::size_t hash_at = list.find(old_digest);
    ASSERT_NE(hash_at, std::string::npos) << list;
    list.replace(hash_at, old_digest.size(), sha256_file(v10 / "Kelmora9/pack/big.pak"));
    put_file(v10 / LIST, list);

    put_file(client / "pack/big.pak", noise(1234, 9));
    const auto r = publish({"--client", client.string(), "--version", "1.1", "--out", v11.string(), "--previous",
                            v10.string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("deltas: 0 made, 0 carried over"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(0 in segments; 1 not worth it)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    for (const ListEntry& e : decode_patch_list(slurp(v11 / LIST)).entries) EXPECT_TRUE(e.deltas.empty()) << e.path;
    for (const auto& e : fs::recursive_directory_iterator(v11 / "Kelmora9"))
        EXPECT_NE(e.path().extension(), ".zst") << e.path();
    EXPECT_TRUE(fs::exists(packed_of(v11, "pack/big.pak")));
    const auto verified = run_tool(bin("kelmora9-verify"), {"--release", v11.string(), "--game", client.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

TEST(Publish, BadInputEndsWithItsOwnExitCodeAndLeavesTheReleaseAlone) {
    ToolTempDir tmp("publish-bad");
    fs::permissions(tmp.path(), fs::perms::all);
    const fs::path client = tmp / "client", release = tmp / "www";
    make_client(client);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", release.string()}).exit_code, 0);
    const std::string list_before = slurp(release / LIST);
    const ino_t pack_before = Inodes::of(packed_of(release, "pack/world.pak"));

    put_file(tmp / "a-file", "x");
    put_file(tmp / "other/keep.txt", "not a release");
    put_file(tmp / "backslash/a\\b.txt", "x");
    put_file(tmp / "colon/data/a:b.txt", "x");
    put_file(tmp / "clash/a.bin", "x");
    put_file(tmp / "clash/a.bin.lz", "y");
    put_file(tmp / "versioned/_v/0123456789abcdef/a.bin", "z");
    fs::create_directories(tmp / "empty-previous");

    const std::string c = client.string(), out = release.string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"no arguments", {}, 2, "required"},
        {"unknown option", {"--client", c, "--version", "1.1", "--out", out, "--fast"}, 2, "unknown argument"},
        {"option without value", {"--client", c, "--out", out, "--version"}, 2, "needs a value"},
        {"three-part version", {"--client", c, "--version", "1.5.1", "--out", out}, 3, "MAJOR.MINOR"},
        {"words for version", {"--client", c, "--version", "a.b", "--out", out}, 3, "MAJOR.MINOR"},
        {"single number version", {"--client", c, "--version", "2", "--out", out}, 3, "MAJOR.MINOR"},
        {"missing client", {"--client", (tmp / "nothing").string(), "--version", "1.1", "--out", out}, 4, "does not exist"},
        {"client is a file", {"--client", (tmp / "a-file").string(), "--version", "1.1", "--out", out}, 4, "not a folder"},
        {"output inside client", {"--client", c, "--version", "1.1", "--out", (client / "www").string()}, 5, "inside the client"},
        {"client inside output", {"--client", c, "--version", "1.1", "--out", tmp.path().string()}, 5, "replaced whole"},
        {"missing patcher", {"--client", c, "--version", "1.1", "--out", out, "--patcher", (tmp / "nope").string()}, 7, "--patcher"},
        {"missing news", {"--client", c, "--version", "1.1", "--out", out, "--news", (tmp / "nope").string()}, 7, "--news"},
        {"previous not a release", {"--client", c, "--version", "1.1", "--out", out, "--previous", (tmp / "empty-previous").string()}, 7, "not a release"},
        {"output is another folder", {"--client", c, "--version", "1.1", "--out", (tmp / "other").string()}, 10, "replaced whole"},
        {"backslash in a name", {"--client", (tmp / "backslash").string(), "--version", "1.1", "--out", out}, 9, "backslash"},
        {"colon in a name", {"--client", (tmp / "colon").string(), "--version", "1.1", "--out", out}, 9, "colon"},
        {"packed name taken", {"--client", (tmp / "clash").string(), "--version", "1.1", "--out", out}, 9, "a.bin.lz"},
        {"versioned folder taken", {"--client", (tmp / "versioned").string(), "--version", "1.1", "--out", out}, 9, "_v/"},
        {"no releases kept", {"--client", c, "--version", "1.1", "--out", out, "--keep-releases", "0"}, 2, "--keep-releases"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto run = publish(k.args);
        EXPECT_EQ(run.exit_code, k.code) << run.output;
        EXPECT_NE(run.output.find(k.says), std::string::npos) << run.output;
        EXPECT_EQ(slurp(release / LIST), list_before);
        EXPECT_EQ(Inodes::of(packed_of(release, "pack/world.pak")), pack_before);
        EXPECT_EQ(slurp(tmp / "other/keep.txt"), "not a release");
    }

    // A file that cannot be read, found while the new release is being built.
    put_file(client / "pack/secret.dat", "no access");
    fs::permissions(client / "pack/secret.dat", fs::perms::none);
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms::all);
    fs::permissions(tmp.path(), fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(release))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::all);
    std::vector<std::string> words = {bin("kelmora9-publish").string(), "--client", c, "--version", "1.1", "--out", out};
    const bool as_root = ::geteuid() == 0;
    const auto run = as_root ? run_tool("/usr/bin/setpriv", unprivileged(words)) : publish({words.begin() + 1, words.end()});
    EXPECT_EQ(run.exit_code, 6) << run.output;
    EXPECT_NE(run.output.find("pack/secret.dat"), std::string::npos) << run.output;
    EXPECT_EQ(slurp(release / LIST), list_before);
    EXPECT_EQ(Inodes::of(packed_of(release, "pack/world.pak")), pack_before);
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".www."), std::string::npos) << "left behind: " << e.path();
}

test::ToolRun openssl(const std::vector<std::string>& args) { return run_tool("/usr/bin/openssl", args); }

// openssl's own check of an Ed25519 signature over a file, with the public key from a PEM
// private key file.
test::ToolRun openssl_verify(const fs::path& private_pem, const fs::path& message, const std::string& signature_raw,
                             const fs::path& work) {
    const fs::path pub = work / "pub.pem", sig = work / "sig.bin";
    const auto pubout = openssl({"pkey", "-in", private_pem.string(), "-pubout", "-out", pub.string()});
    if (pubout.exit_code != 0) throw std::runtime_error(pubout.output);
    put_file(sig, signature_raw);
    return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub.string(), "-rawin", "-in", message.string(),
                    "-sigfile", sig.string()});
}

// The raw public key of a PEM private key as openssl sees it: the last 32 bytes of its
// DER SubjectPublicKeyInfo, in base64.
std::string openssl_public_key(const fs::path& private_pem, const fs::path& work) {
    const fs::path der = work / "pub.der";
    const auto run = openssl({"pkey", "-in", private_pem.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    if (run.exit_code != 0) throw std::runtime_error(run.output);
    const std::string bytes = slurp(der);
    return bytes.size() < 32 ? "" : base64_encode(bytes.substr(bytes.size() - 32));
}

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

TEST(PublishSigned, KeygenWritesAPrivateKeyOnceAndPrintsItsPublicKey) {
    ToolTempDir tmp("publish-keygen");
    const fs::path keys = tmp / "keys", pem = keys / "signing-key.pem";
    const auto made = publish({"keygen", "--out", keys.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string printed = last_line(made.output);
    EXPECT_EQ(printed, openssl_public_key(pem, tmp.path())) << made.output;
    EXPECT_EQ(fs::status(pem).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(pem).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8 PEM";

    const std::string before = slurp(pem);
    const auto again = publish({"keygen", "--out", keys.string()});
    EXPECT_EQ(again.exit_code, 12) << again.output;
    EXPECT_NE(again.output.find("exists already"), std::string::npos) << again.output;
    EXPECT_EQ(slurp(pem), before) << "an existing key is never replaced";

    EXPECT_EQ(publish({"keygen"}).exit_code, 2);
    EXPECT_EQ(publish({"keygen", "--out", keys.string(), "--force"}).exit_code, 2);
}

TEST(PublishSigned, SignatureVerifiesWithOpensslAndFailsForAnyChange) {
    ToolTempDir tmp("publish-signed");
    const fs::path client = tmp / "client", release = tmp / "www", pem = tmp / "keys/signing-key.pem";
    make_client(client);
    ASSERT_EQ(publish({"keygen", "--out", (tmp / "keys").string()}).exit_code, 0);
    // A key made by openssl serves the same.
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", (tmp / "openssl-key.pem").string()}).exit_code, 0);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", (tmp / "other-key.pem").string()}).exit_code, 0);

    for (const fs::path& key : {pem, tmp / "openssl-key.pem"}) {
        SCOPED_TRACE(key.filename().string());
        const auto run = publish({"--client", client.string(), "--version", "1.5", "--out", release.string(),
                                  "--sign-key", key.string()});
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const std::string public_key = openssl_public_key(key, tmp.path());
        EXPECT_NE(run.output.find("patch list signed; public key: " + public_key), std::string::npos) << run.output;

        const fs::path list = release / LIST, sig_file = release / (LIST + ".sig");
        const std::string sig_text = slurp(sig_file);
        ASSERT_FALSE(sig_text.empty());
        EXPECT_EQ(sig_text.find('\n'), sig_text.size() - 1) << "one line";
        const auto raw = base64_decode(sig_text.substr(0, sig_text.size() - 1));
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);

        const auto ok = openssl_verify(key, list, *raw, tmp.path());
        EXPECT_EQ(ok.exit_code, 0) << ok.output;
        EXPECT_NE(ok.output.find("Signature Verified Successfully"), std::string::npos) << ok.output;

        const std::string list_text = slurp(list);
        std::string changed_list = list_text, changed_sig = *raw;
        changed_list[list_text.size() / 2] = static_cast<char>(changed_list[list_text.size() / 2] ^ 0x20);
        changed_sig[5] = static_cast<char>(changed_sig[5] ^ 0x01);
        put_file(tmp / "changed.json", changed_list);
        const struct {
            const char* name;
            fs::path key, message;
            std::string signature;
        } refused[] = {
            {"one byte of the list changed", key, tmp / "changed.json", *raw},
            {"one byte of the signature changed", key, list, changed_sig},
            {"another key", tmp / "other-key.pem", list, *raw},
        };
        for (const auto& r : refused) {
            const auto run_bad = openssl_verify(r.key, r.message, r.signature, tmp.path());
            EXPECT_NE(run_bad.exit_code, 0) << r.name << ": " << run_bad.output;
            EXPECT_EQ(run_bad.output.find("Signature Verified Successfully"), std::string::npos) << r.name;
        }

        // kelmora9-verify checks the same with the public key alone.
        const fs::path game = tmp / "game";
        fs::remove_all(game);
        fs::copy(client, game, fs::copy_options::recursive);
        const auto verify = [&](const std::string& keys) {
            return run_tool(bin("kelmora9-verify"), {"--release", release.string(), "--game", game.string(), "--quiet",
                                                     "--public-key", keys});
        };
        const std::string other_public = openssl_public_key(tmp / "other-key.pem", tmp.path());
        EXPECT_EQ(verify(public_key).exit_code, 0);
        EXPECT_EQ(verify(other_public + "," + public_key).exit_code, 0) << "either of two keys";
        EXPECT_EQ(verify(other_public).exit_code, 3);
        EXPECT_EQ(verify("not-a-key").exit_code, 2);
        put_file(list, changed_list);
        const auto tampered = verify(public_key);
        EXPECT_EQ(tampered.exit_code, 3) << tampered.output;
        EXPECT_NE(tampered.output.find("patch list signature does not match"), std::string::npos) << tampered.output;
        put_file(list, list_text);
        fs::remove(sig_file);
        const auto unsigned_run = verify(public_key);
        EXPECT_EQ(unsigned_run.exit_code, 3) << unsigned_run.output;
        EXPECT_NE(unsigned_run.output.find("patch list signature missing"), std::string::npos) << unsigned_run.output;
    }
}

TEST(PublishSigned, IncrementalPublishSignsTheNewList) {
    ToolTempDir tmp("publish-resign");
    const fs::path client = tmp / "client", v1 = tmp / "v1", v2 = tmp / "v2", v3 = tmp / "v3";
    const fs::path pem = tmp / "keys/signing-key.pem";
    make_client(client);
    ASSERT_EQ(publish({"keygen", "--out", (tmp / "keys").string()}).exit_code, 0);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.5", "--out", v1.string(), "--sign-key", pem.string()})
                  .exit_code,
              0);
    put_file(client / "pack/new.dat", "new in 1.6\n");
    const auto run = publish({"--client", client.string(), "--version", "1.6", "--out", v2.string(), "--previous",
                              v1.string(), "--sign-key", pem.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("1 packed"), std::string::npos) << run.output;
    EXPECT_NE(slurp(v2 / LIST), slurp(v1 / LIST));
    const std::vector<std::string> keys{openssl_public_key(pem, tmp.path())};
    EXPECT_NO_THROW(verify_patch_list_signature(keys, slurp(v2 / LIST), slurp(v2 / (LIST + ".sig")), "v2"));
    EXPECT_THROW(verify_patch_list_signature(keys, slurp(v2 / LIST), slurp(v1 / (LIST + ".sig")), "v1"),
                 std::runtime_error);

    // Without the key the new release carries no signature at all (never the old one), and says so.
    const auto unsigned_run = publish({"--client", client.string(), "--version", "1.7", "--out", v3.string(),
                                       "--previous", v2.string()});
    ASSERT_EQ(unsigned_run.exit_code, 0) << unsigned_run.output;
    EXPECT_FALSE(fs::exists(v3 / (LIST + ".sig")));
    EXPECT_NE(unsigned_run.output.find("--previous is signed, this release is not"), std::string::npos)
        << unsigned_run.output;
}

// A signed list carries its serial (one above the release it follows) and its expiry;
// resign renews both without touching anything else, and refuses a list another key signed.
TEST(PublishSigned, SerialExpiryAndResign) {
    ToolTempDir tmp("publish-serial");
    const fs::path client = tmp / "client", release = tmp / "www", next = tmp / "www2";
    const fs::path key = tmp / "keys/signing-key.pem";
    make_client(client);
    ASSERT_EQ(publish({"keygen", "--out", (tmp / "keys").string()}).exit_code, 0);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", (tmp / "other-key.pem").string()}).exit_code, 0);
    const std::string public_key = openssl_public_key(key, tmp.path());
    const auto validity = [](const fs::path& r) {
        const PatchList list = decode_patch_list(slurp(r / LIST));
        return std::make_pair(list.serial.value_or(-1), list.expires_unix.value_or(0));
    };
    const auto days_from_now = [](std::int64_t when) {
        return static_cast<double>(when - std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()) /
               86400.0;
    };
    const auto signed_by = [&](const fs::path& r) {
        return signature_matches({public_key}, slurp(r / LIST), *base64_decode(slurp(r / (LIST + ".sig")).substr(0, 88)));
    };

    // Unsigned: no serial, no expiry.
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", release.string()}).exit_code, 0);
    EXPECT_EQ(validity(release).first, -1);
    // Signed over an existing release without a serial: 1, for the default 30 days.
    auto run = publish({"--client", client.string(), "--version", "1.1", "--out", release.string(), "--sign-key", key.string()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("serial 1, expires "), std::string::npos) << run.output;
    EXPECT_EQ(validity(release).first, 1);
    EXPECT_NEAR(days_from_now(validity(release).second), 30, 0.1);
    // Over itself, then from --previous into a fresh folder: one higher each time.
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.2", "--out", release.string(), "--sign-key",
                       key.string(), "--valid-days", "7"}).exit_code, 0);
    EXPECT_EQ(validity(release).first, 2);
    EXPECT_NEAR(days_from_now(validity(release).second), 7, 0.1);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.3", "--out", next.string(), "--previous",
                       release.string(), "--sign-key", key.string()}).exit_code, 0);
    EXPECT_EQ(validity(next).first, 3);
    EXPECT_TRUE(signed_by(next));

    // resign: serial + 1, a new expiry, a new signature, and the rest of the list as it was.
    const std::string before = slurp(next / LIST);
    run = publish({"resign", "--out", next.string(), "--sign-key", key.string(), "--valid-days", "90"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("serial 4, expires "), std::string::npos) << run.output;
    EXPECT_EQ(validity(next).first, 4);
    EXPECT_NEAR(days_from_now(validity(next).second), 90, 0.1);
    EXPECT_TRUE(signed_by(next));
    const std::string after = slurp(next / LIST);
    EXPECT_EQ(after.substr(after.find("\"patch")), before.substr(before.find("\"patch")));
    EXPECT_EQ(decode_patch_list(after).entries.size(), decode_patch_list(before).entries.size());

    // Refused: another key, a list changed since it was signed, bad days, no release.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
    } refusals[] = {
        {"another key", {"resign", "--out", next.string(), "--sign-key", (tmp / "other-key.pem").string()}, 11},
        {"days out of range", {"resign", "--out", next.string(), "--sign-key", key.string(), "--valid-days", "0"}, 2},
        {"no release", {"resign", "--out", (tmp / "nothing").string(), "--sign-key", key.string()}, 10},
        {"no key", {"resign", "--out", next.string()}, 2},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(publish(r.args).exit_code, r.code);
        EXPECT_EQ(validity(next).first, 4);
    }
    put_file(next / LIST, slurp(next / LIST) + " ");
    EXPECT_EQ(publish({"resign", "--out", next.string(), "--sign-key", key.string()}).exit_code, 11);
}

TEST(PublishSigned, AKeyThatCannotSignPublishesNothing) {
    ToolTempDir tmp("publish-badkey");
    const fs::path client = tmp / "client", release = tmp / "www";
    make_client(client);
    ASSERT_EQ(publish({"keygen", "--out", (tmp / "keys").string()}).exit_code, 0);
    const fs::path good = tmp / "keys/signing-key.pem";
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.0", "--out", release.string(), "--sign-key",
                       good.string()})
                  .exit_code,
              0);
    const std::string list_before = slurp(release / LIST), sig_before = slurp(release / (LIST + ".sig"));

    ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       (tmp / "ec.pem").string()})
                  .exit_code,
              0);
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret", "-out",
                       (tmp / "encrypted.pem").string()})
                  .exit_code,
              0);
    put_file(tmp / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n");
    ASSERT_EQ(openssl({"pkey", "-in", good.string(), "-pubout", "-out", (tmp / "public.pem").string()}).exit_code, 0);
    const struct {
        const char* name;
        fs::path key;
        const char* says;
    } cases[] = {
        {"no such file", tmp / "nothing.pem", "cannot read"},
        {"a folder", tmp / "keys", "--sign-key"},
        {"not a key", tmp / "garbage.pem", "no unencrypted PEM private key"},
        {"a public key", tmp / "public.pem", "no unencrypted PEM private key"},
        {"an EC key", tmp / "ec.pem", "Ed25519"},
        {"an encrypted key", tmp / "encrypted.pem", "no unencrypted PEM private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = publish({"--client", client.string(), "--version", "1.1", "--out", release.string(),
                                  "--sign-key", c.key.string()});
        EXPECT_EQ(run.exit_code, 11) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.key.string()), std::string::npos) << "names the file: " << run.output;
        EXPECT_EQ(slurp(release / LIST), list_before);
        EXPECT_EQ(slurp(release / (LIST + ".sig")), sig_before);
    }
}

}  // namespace
}  // namespace k9
