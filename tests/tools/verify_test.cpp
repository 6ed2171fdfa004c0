// kelmora9-verify against hand-written releases: it must read a patch list as the patcher
// plans it (latest key, "exe" entries merged over it, backslash paths, containment,
// protected settings files), and report each file that plan would fetch.

#include "tools/tool_process.h"

#include "update/list/list_trust.h"
#include "update/sha256.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

namespace k9 {
namespace {

namespace fs = std::filesystem;
using test::bin;
using test::put_file;
using test::run_tool;
using test::ToolTempDir;

// Has the length of a SHA-256 digest in hex but is the digest of no file written here, so an entry
// listing it differs from whatever is on disk.
const std::string OTHER(64, '0');

// `text` with every "{NAME}" replaced by its value.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    // The search starts from the beginning after each replacement, so repeated placeholders are
    // found too; it ends only because no value contains its own placeholder. The 2 counts the
    // braces: "{A}" is 3 characters and gives way to a 64-digit digest.
    for (const auto& [name, value] : values)
        for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
            text.replace(at, name.size() + 2, value);
    // A placeholder that `values` does not name stays in the text, so a case can fill one itself
    // and leave the others to a later call.
    return text;
}

// The UTC time `from_now_s` seconds from now, as a list's "expires" gives it.
std::string rfc3339(std::int64_t from_now_s) {
    const std::time_t when = static_cast<std::time_t>(unix_now() + from_now_s);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

TEST(Verify, ReportsWhatThePatchersPlanWouldFetch) {
    ToolTempDir tmp("verify");
    const fs::path game = tmp / "game";
    put_file(game / "data/a.bin", "alpha");
    put_file(game / "data/sub/b.txt", "beta");
    put_file(game / "Kelmora9DX11.bin", "game v2");
    put_file(game / "loca.cfg", "1254 tr\n");
    put_file(tmp / "outside.bin", "outside");
    const std::map<std::string, std::string> digests = {
        {"A", sha256_file(game / "data/a.bin")},
        {"B", sha256_file(game / "data/sub/b.txt")},
        {"G", sha256_file(game / "Kelmora9DX11.bin")},
        {"X", OTHER},
    };

    struct Case {
        const char* name;
        std::string list;
        int exit_code;
        std::vector<std::string> says;
        std::vector<std::string> never_says;
    };
    // The patch entries of the latest key, as the patcher accepts them: backslash paths,
    // and an exe entry that overrides the game program's entry.
    const std::string matching_patch =
        R"("a": {"path": "data\\a.bin", "hash": "{A}"}, "b": {"path": "data\\sub\\b.txt", "hash": "{B}"},
           "game": {"path": "Kelmora9DX11.bin", "hash": "{X}"})";
    const std::string older_key = R"("patch_1.4": [{"old": {"path": "old.bin", "hash": "{X}"}}])";
    const std::string exe_game = R"("exe": {"game": {"path": "Kelmora9DX11.bin", "hash": "{G}"}})";
    const std::vector<Case> cases = {
        {"backslash paths, exe entry and an older key match the folder",
         "{" + older_key + ", \"patch_1.5\": [{" + matching_patch + "}], " + exe_game + "}",
         0,
         {"every listed file matches patch_1.5"},
         {"missing", "differs", "old.bin"}},
        {"a changed file is reported under its normalised path",
         "{\"patch_1.5\": [{" + filled(matching_patch, {{"B", OTHER}}) + "}], " + exe_game + "}",
         1,
         {"differs: data/sub/b.txt (listed {X}, found {B})", "1 of the listed files would be fetched for patch_1.5"},
         {"data/a.bin", "Kelmora9DX11.bin"}},
        {"the exe entry decides over a matching patch entry",
         R"({"patch_1.5": [{"game": {"path": "Kelmora9DX11.bin", "hash": "{G}"}}],
             "exe": {"game": {"path": "Kelmora9DX11.bin", "hash": "{X}"}}})",
         1,
         {"differs: Kelmora9DX11.bin (listed {X}, found {G})"},
         {}},
        {"exe entries alone are a plan",
         "{" + exe_game + ", \"extra\": 1}",
         0,
         {"every listed file matches"},
         {}},
        {"a missing file is reported",
         R"({"patch_1.5": [{"a": {"path": "data/a.bin", "hash": "{A}"}, "c": {"path": "data\\c.bin", "hash": "{X}"}}]})",
         1,
         {"missing: data/c.bin"},
         {"data/a.bin"}},
        {"entries that would leave the game folder are skipped",
         R"({"patch_1.5": [{"up": {"path": "..\\outside.bin", "hash": "{X}"}, "abs": {"path": "/etc/hostname", "hash": "{X}"},
                            "a": {"path": "data/./sub/../a.bin", "hash": "{A}"}}]})",
         0,
         {"every listed file matches"},
         {"outside", "hostname"}},
        {"a present settings file is the player's",
         R"({"patch_1.5": [{"loca": {"path": "loca.cfg", "hash": "{X}"}}]})",
         0,
         {"every listed file matches"},
         {"loca.cfg"}},
        {"an entry without path fails the plan",
         R"({"patch_1.5": [{"a": {"hash": "{A}"}}]})",
         2,
         {"patch list entry \"a\" has no \"path\""},
         {}},
        {"a list without patch key or exe entries",
         R"({"patcher": {"path": "patcher/p.exe", "hash": "{X}"}})",
         2,
         {"has no patch entries"},
         {}},
        {"a list that is not JSON", "{\"patch_1.5\": [", 2, {"kelmora9-verify: error: "}, {}},
        {"removed names the programs and aliases of listed files",
         R"({"patch_1.5": [{"a": {"path": "data/a.bin", "hash": "{A}"}, "b": {"path": "data\\sub\\b.txt", "hash": "{B}"}}],
             "patcher": {"path": "patcher/my-launcher.exe", "hash": "{X}"},
             "removed": {"worker.exe": "{X}", "kelmora9-patcher": "{X}", "my-launcher.exe": "{X}", ".kelmora9-patcher.lock": "{X}",
                         "_tmp_dl/x": "{X}", "data/./a.bin": "{A}", "DATA//SUB/b.txt": "{B}", "old/dropped.bin": "{X}"},
             "removed_earlier": {"worker.exe": ["{A}"]}})",
         5,
         {"refused removal: worker.exe (it names the worker)", "refused removal: kelmora9-patcher (it names the patcher)",
          "refused removal: my-launcher.exe (it names the patcher)",
          "refused removal: .kelmora9-patcher.lock (it names the patcher's lock file)",
          "refused removal: _tmp_dl/x (it names the download folder)",
          "refused removal: data/./a.bin (it names a file the list places (data/a.bin))",
          "refused removal: DATA//SUB/b.txt (it names a file the list places (data\\sub\\b.txt))",
          "every listed file matches patch_1.5"},
         {"old/dropped.bin"}},
        {"an expired list", "{\"expires\": \"" + rfc3339(-60) + "\", \"patch_1.5\": [{" + matching_patch + "}]}", 4,
         {"validity: the patch list expired at " + rfc3339(-60)}, {}},
        {"a list that expires within 7 days",
         "{\"expires\": \"" + rfc3339(6 * 86400) + "\", \"patch_1.5\": [{" + matching_patch + "}], " + exe_game + "}", 4,
         {"validity: the patch list expires at " + rfc3339(6 * 86400) + ", within 7 days", "every listed file matches"}, {}},
        {"expiry comes before refused removals and fetched files",
         "{\"expires\": \"" + rfc3339(86400) + "\", \"patch_1.5\": [{" + filled(matching_patch, {{"B", OTHER}}) +
             "}], \"removed\": {\"worker.exe\": \"{X}\"}}",
         4, {"validity: the patch list expires at", "refused removal: worker.exe", "differs: data/sub/b.txt"}, {}},
        {"a list valid for 8 more days",
         "{\"expires\": \"" + rfc3339(8 * 86400) + "\", \"patch_1.5\": [{" + matching_patch + "}], " + exe_game + "}", 0,
         {"every listed file matches"}, {"validity"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path release = tmp / "www";
        put_file(release / "Kelmora9patcherlist/patchlist.json", filled(c.list, digests));
        const auto run = run_tool(bin("kelmora9-verify"), {"--release", release.string(), "--game", game.string()});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        for (const auto& text : c.says) EXPECT_NE(run.output.find(filled(text, digests)), std::string::npos) << run.output;
        for (const auto& text : c.never_says) EXPECT_EQ(run.output.find(text), std::string::npos) << run.output;
    }

    const auto no_release = run_tool(bin("kelmora9-verify"), {"--release", (tmp / "none").string(), "--game", game.string()});
    EXPECT_EQ(no_release.exit_code, 2) << no_release.output;
    EXPECT_NE(no_release.output.find("cannot read " + (tmp / "none/Kelmora9patcherlist/patchlist.json").string()),
              std::string::npos)
        << no_release.output;
}

}  // namespace
}  // namespace k9
