/*
 * Checks how a decoded patch list turns into download jobs, delta chains and file removals. A
 * fixture builds a throwaway game folder; its helpers put files there and assemble the JSON list,
 * and plan() decodes that list, runs build_jobs and keeps the printed log for later checks. Files
 * have to be on disk before planning runs, because the bytes found there decide whether an entry
 * becomes a job, which delta fits it and whether a removed file may go. Tables of cases drive the
 * rules, and a case's label goes into the failure text. The comparisons of job names check order
 * as well as membership.
 */
#include "update/plan/job_planner.h"

#include "support/temp_folder.h"
#include "support/symlinks.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using k9::build_jobs;
using k9::Job;
using k9::test::TempFolder;
using k9::test::write_file;

namespace {

// Plain names without wildcards, so each pattern covers a file directly in the game root:
// "loca.cfg" does not cover "data/loca.cfg". PROTECTION_CASES below copies this vector while it is
// being initialised, so the definition has to stay above that table in the same source file.
const std::vector<std::string> GAME_SETTINGS_FILES = {"Kelmora9.cfg", "channel.inf",  "channel_info.txt", "config.ini",
                                                      "loca.cfg",     "locale.cfg",   "locale_list.txt",  "mouse.cfg"};

// A JSON string literal.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Just the quote and the backslash are escaped, which is enough for the names and paths
        // used here: Data\File.pak is written with two backslashes and decodes to one again. A
        // control character in the text would give invalid JSON.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives every test a fresh game folder, the settings files as protected patterns and repair mode
// off. GoogleTest constructs a new fixture per test, so nothing carries over between tests, but a
// loop inside one test has to reset files and settings itself.
class Planner : public ::testing::Test {
protected:
    Planner() {
        root_ = tmp_ / "game";
        fs::create_directories(root_);
        context_.local.game_root = root_;
        context_.settings.protect_globs = GAME_SETTINGS_FILES;
        context_.settings.repair_mode = false;
    }

    // Returns the jobs for a list and leaves what build_jobs printed in log_. A failure is passed
    // on to the caller, so a test can check both the exception text and the log printed before it.
    std::vector<Job> plan(const std::string& json) {
        // Decoding comes before the capture starts. A list refused at this step throws with no
        // capture open, and log_ keeps what it held before.
        const k9::PatchList list = k9::decode_patch_list(json);
        ::testing::internal::CaptureStdout();
        try {
            std::vector<Job> jobs = build_jobs(list, context_);
            log_ = ::testing::internal::GetCapturedStdout();
            return jobs;
        } catch (...) {
            // The capture has to end on the failure path too: GoogleTest allows one stdout capture
            // at a time, so the next plan() in a loop of failing cases would abort the test
            // program otherwise.
            log_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }

    // A patch list whose latest patch holds one entry per (name, entry JSON) pair.
    static std::string patch(const std::vector<std::pair<std::string, std::string>>& entries,
                             const std::string& key = "patch_1.0") {
        std::string body;
        // The pairs are written in vector order, which lets tests predict the order of the jobs.
        // The comma goes before each pair except the first, judged by whether the body is still
        // empty.
        for (const auto& [name, entry] : entries) body += (body.empty() ? "" : ",") + quoted(name) + ":" + entry;
        return "{" + quoted(key) + ": [{" + body + "}]}";
    }

    // An empty hash leaves the member out instead of writing an empty string. `extra` is raw JSON
    // pasted before the closing brace, so it has to bring its own leading comma: path "a" with
    // extra `, "size": 5` gives {"path": "a", "size": 5}.
    static std::string entry(const std::string& path, const std::string& hash = "", const std::string& extra = "") {
        std::string e = "{\"path\": " + quoted(path);
        if (!hash.empty()) e += ", \"hash\": " + quoted(hash);
        return e + extra + "}";
    }

    // Writes a file below the game root and returns the digest of what is now on disk. A test that
    // lists this digest describes a current file; listing another one describes a file that
    // differs.
    std::string put(const std::string& rel, const std::string& content) {
        write_file(root_ / rel, content);
        return k9::sha256_file(root_ / rel);
    }

    static std::vector<std::string> names(const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const Job& j : jobs) out.push_back(j.name);
        return out;
    }

    // The game root is a subfolder of this one, so tests can place files beside the game, such as
    // in "outside", and check that no list entry reaches them.
    TempFolder tmp_;
    fs::path root_;
    k9::Context context_;
    std::string log_;
};

// The two optionals tell an absent setting from a set one: no globs protects nothing, and no
// repair mode counts as off. `path` and `on_disk` are separate because a list may write
// backslashes where the file is stored under a forward-slash path. `digest_matches` has an effect
// only when a file is on disk.
struct ProtectionCase {
    const char* label;
    std::optional<std::vector<std::string>> globs;
    std::optional<bool> repair_mode;
    const char* path;        // as listed
    const char* on_disk;     // nullptr: the file is missing
    bool digest_matches;
    bool planned;
};

// Protection keeps a file that is present, even when its digest differs; a missing one is still
// fetched. With repair mode on, the digest alone decides, so a current file is still skipped.
// Pattern and path are compared with case and slashes folded: DATA\*.CFG covers data/loca.cfg, so
// that case plans no job.
const ProtectionCase PROTECTION_CASES[] = {
    {"protected_present_differs", GAME_SETTINGS_FILES, false, "loca.cfg", "loca.cfg", false, false},
    {"protected_missing_is_fetched", GAME_SETTINGS_FILES, false, "loca.cfg", nullptr, false, true},
    {"repair_mode_overwrites", GAME_SETTINGS_FILES, true, "loca.cfg", "loca.cfg", false, true},
    {"repair_mode_still_skips_current", GAME_SETTINGS_FILES, true, "loca.cfg", "loca.cfg", true, false},
    {"repair_mode_missing_means_off", GAME_SETTINGS_FILES, std::nullopt, "loca.cfg", "loca.cfg", false, false},
    {"no_globs_setting_protects_nothing", std::nullopt, false, "loca.cfg", "loca.cfg", false, true},
    {"name_in_subfolder_not_protected", GAME_SETTINGS_FILES, false, "Data\\Loca.CFG", "Data/Loca.CFG", false, true},
    {"folder_pattern_protects_subfolder", std::vector<std::string>{"data/*.cfg"}, false, "Data\\Loca.CFG",
     "Data/Loca.CFG", false, false},
    {"pattern_case_and_backslash_folded", std::vector<std::string>{"DATA\\*.CFG"}, false, "data/loca.cfg",
     "data/loca.cfg", false, false},
    {"star_prefix_protects_every_folder", std::vector<std::string>{"*loca.cfg"}, false, "a/b/loca.cfg",
     "a/b/loca.cfg", false, false},
    {"set_pattern", std::vector<std::string>{"mouse[0-9].cfg"}, false, "Mouse7.cfg", "Mouse7.cfg", false, false},
    {"unlisted_file_planned", GAME_SETTINGS_FILES, false, "game.pak", "game.pak", false, true},
};

TEST_F(Planner, ProtectionAndRepairMode) {
    for (const ProtectionCase& c : PROTECTION_CASES) {
        // The folder is emptied for each case because a file left by the one before would be found
        // again: "protected_missing_is_fetched" runs right after a case that placed loca.cfg and
        // needs it gone.
        fs::remove_all(root_);
        fs::create_directories(root_);
        context_.settings.protect_globs = c.globs;
        context_.settings.repair_mode = c.repair_mode;
        // Has the length of a real digest but does not belong to the file's text, so the file
        // counts as different unless the case asks for the true digest.
        std::string hash = std::string(64, 'f');
        if (c.on_disk != nullptr) {
            const std::string digest = put(c.on_disk, "settings of the player");
            if (c.digest_matches) hash = digest;
        }
        const std::vector<Job> jobs = plan(patch({{"f", entry(c.path, hash)}}));
        EXPECT_EQ(jobs.size(), c.planned ? 1u : 0u) << c.label;
    }
}

// Asks the rule without any planning or file on disk. The name is matched whatever its capitals,
// also when the pattern itself has some, and repair mode switches protection off inside
// is_protected, so callers need no check of their own.
TEST_F(Planner, IsProtectedDirectly) {
    context_.settings.protect_globs = GAME_SETTINGS_FILES;
    EXPECT_TRUE(k9::is_protected("LOCA.CFG", context_.settings));
    EXPECT_TRUE(k9::is_protected("Kelmora9.cfg", context_.settings));
    EXPECT_FALSE(k9::is_protected("data\\loca.cfg", context_.settings));
    context_.settings.repair_mode = true;
    EXPECT_FALSE(k9::is_protected("loca.cfg", context_.settings));
}

// Of the six entries only "same" yields no job. An entry without a digest is planned even though
// its file exists, and so is one whose path is a folder. The listed digest is compared as written:
// in capitals it does not equal the lowercase one computed from the file, so "upper" is planned
// although its bytes are right.
TEST_F(Planner, NeededWhenMissingDifferentOrUnreadable) {
    const std::string same = put("same.dat", "same");
    put("other.dat", "old");
    const std::string upper = put("upper.dat", "upper");
    put("nohash.dat", "x");
    fs::create_directories(root_ / "folder.dat");  // exists but cannot be digested
    std::string upper_hash = upper;
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values other than EOF.
    for (char& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    const std::vector<Job> jobs = plan(patch({{"same", entry("same.dat", same)},
                                              {"other", entry("other.dat", same)},
                                              {"missing", entry("missing.dat", same)},
                                              {"upper", entry("upper.dat", upper_hash)},
                                              {"nohash", entry("nohash.dat")},
                                              {"folder", entry("folder.dat", same)}}));
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"other", "missing", "upper", "nohash", "folder"}));
    EXPECT_EQ(jobs[0].hash, same);
    EXPECT_EQ(jobs[3].hash, "");
}

// Entries are merged by name, not by path. "b" is in both parts, so the "exe" version replaces the
// patch version but keeps second place; "d" and "e" are new and follow at the end. "e" uses the
// path the replaced "b" had and still gets a job of its own.
TEST_F(Planner, ExeEntriesMergeOverPatchEntriesInPlace) {
    const std::string json = R"({
        "patch_1.0": [{"a": {"path": "a.dat"}, "b": {"path": "b.dat"}, "c": {"path": "c.dat"}}],
        "exe": {"d": {"path": "d.exe"}, "b": {"path": "bin\\b.exe", "size": 5}, "e": {"path": "b.dat"}}
    })";
    const std::vector<Job> jobs = plan(json);
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(jobs[1].local_rel, "bin/b.exe");  // the "exe" entry, at the patch entry's place
    EXPECT_EQ(jobs[1].size, 5);
    EXPECT_EQ(jobs[4].local_rel, "b.dat");  // same path under another name: a second job
}

// The key "patch_01.5" is read as version 1.5 and written back as "patch_1.5". No member has that
// exact name, so the patch entries are not found and just the "exe" entry is planned, while the
// log still shows the rebuilt key.
TEST_F(Planner, ExeAloneWhenTheLatestKeyIsNotInTheDocument) {
    const std::vector<Job> jobs =
        plan(R"({"patch_01.5": [{"p": {"path": "p.dat"}}], "exe": {"x": {"path": "x.exe"}}})");
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"x"}));
    EXPECT_EQ(log_, "[build_jobs] selected patch key: patch_1.5, jobs: 1\n");
}

// "patcher" begins like a patch key but is not taken for one, so the log says None. The whole line
// is compared, including its line break, which makes a change of wording fail here.
TEST_F(Planner, LogLineWithoutPatchKey) {
    EXPECT_TRUE(plan(R"({"patcher": {"hash": "x"}})").empty());
    EXPECT_EQ(log_, "[build_jobs] selected patch key: None, jobs: 0\n");
    plan(patch({{"a", entry("a")}, {"b", entry("b")}}, "patch_2.3"));
    EXPECT_EQ(log_, "[build_jobs] selected patch key: patch_2.3, jobs: 2\n");
}

struct PackedCase {
    const char* label;
    const char* extra;  // members added to the entry
    const char* remote_rel;
    const char* ctype;
};

// Without a cpath, or with an empty one, the remote path is the local path plus ".lz" and the type
// is "zip", whatever ctype says. With a cpath, that path is kept letter for letter, and a ctype
// that is not empty wins. Otherwise the ending decides, in any case: .zip and .lz give "zip", and
// .bin gives an empty type.
const PackedCase PACKED_CASES[] = {
    {"no_cpath", "", "Data/File.pak.lz", "zip"},
    {"no_cpath_own_ctype_ignored", R"(, "ctype": "raw")", "Data/File.pak.lz", "zip"},
    {"empty_cpath", R"(, "cpath": "", "ctype": "raw")", "Data/File.pak.lz", "zip"},
    {"cpath_zip_capitals", R"(, "cpath": "packs\\FILE.ZIP")", "packs\\FILE.ZIP", "zip"},
    {"cpath_lz", R"(, "cpath": "x/file.Lz")", "x/file.Lz", "zip"},
    {"cpath_bin", R"(, "cpath": "x/file.bin")", "x/file.bin", ""},
    {"cpath_and_ctype", R"(, "cpath": "x/file.bin", "ctype": "zip")", "x/file.bin", "zip"},
    {"cpath_and_other_ctype", R"(, "cpath": "x/file.zip", "ctype": "raw")", "x/file.zip", "raw"},
    {"null_ctype_is_empty", R"(, "cpath": "x/file.zip", "ctype": null)", "x/file.zip", "zip"},
};

TEST_F(Planner, PackedFormRules) {
    for (const PackedCase& c : PACKED_CASES) {
        const std::vector<Job> jobs = plan(patch({{"f", entry("Data\\File.pak", "", c.extra)}}));
        ASSERT_EQ(jobs.size(), 1u) << c.label;
        // Backslashes become slashes in the local path while its capitals stay. The remote path
        // from a cpath is not changed in this way, as packs\FILE.ZIP shows.
        EXPECT_EQ(jobs[0].local_rel, "Data/File.pak") << c.label;
        EXPECT_EQ(jobs[0].remote_rel, c.remote_rel) << c.label;
        EXPECT_EQ(jobs[0].ctype, c.ctype) << c.label;
    }
}

// Entries that lead out of the game root, name the root itself or lie in the download folder are
// dropped without failing the rest of the plan. Links are judged by where they lead: "link" goes
// outside and is refused, while "inner_link" stays inside and is accepted. The name _tmp_dl is
// recognised in any case and also after "a/..".
TEST_F(Planner, OnlyPathsBelowTheGameRoot) {
    K9_SKIP_WITHOUT_SYMLINKS();
    fs::create_directories(tmp_ / "outside");
    write_file(tmp_ / "outside/secret.dat", "outside");
    fs::create_directory_symlink(tmp_ / "outside", root_ / "link");
    fs::create_symlink(tmp_ / "outside/secret.dat", root_ / "file_link.dat");
    fs::create_directories(root_ / "inner");
    fs::create_directory_symlink(root_ / "inner", root_ / "inner_link");

    const std::vector<Job> jobs = plan(patch({
        {"up", entry("../escape.dat")},
        {"up_deep", entry("a/../../escape.dat")},
        {"up_backslash", entry("..\\escape.dat")},
        {"absolute", entry((tmp_ / "outside/secret.dat").string())},
        {"drive", entry("C:escape.dat")},
        {"drive_backslash", entry("c:\\escape.dat")},
        {"unc", entry("\\\\server\\share\\x.dat")},
        {"through_link", entry("link/secret.dat")},
        {"link_then_up", entry("inner_link/../../outside/secret.dat")},
        {"file_link", entry("file_link.dat")},
        {"root_itself", entry(".")},
        {"empty", entry("")},
        {"inside_after_up", entry("a/../b.dat")},
        {"download_folder", entry("_tmp_dl/x.dat")},
        {"download_folder_case", entry("_Tmp_DL\\x.dat")},
        {"download_folder_after_up", entry("a/../_tmp_dl/x.dat")},
        {"download_folder_itself", entry("_tmp_dl")},
        {"link_inside", entry("inner_link/x.dat")},
        {"plain", entry("sub/c.dat")},
    }));
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"inside_after_up", "link_inside", "plain"}));
    // The path is checked in resolved form, but the job keeps the listed spelling, so later code
    // has to cope with ".." inside a local path.
    EXPECT_EQ(jobs[0].local_rel, "a/../b.dat");
}

struct TypeCase {
    const char* label;
    const char* document;
    const char* text;  // part of the failure text
};

// The text has to name the faulty entry or key. A null "exe" is an error, not the same as a
// missing one. The two "first_in_order" cases hold two faults each, and the one that comes first
// in the list has to be reported. "patch_first_not_object" shows that a good object further along
// the array does not make up for a bad first element.
const TypeCase TYPE_CASES[] = {
    {"not_an_object", "[1]", "not a JSON object"},
    {"entry_not_object", R"({"patch_1.0": [{"a": "a.dat"}]})", "\"a\" is not an object"},
    {"entry_without_path", R"({"patch_1.0": [{"a": {"hash": "x"}}]})", "\"a\" has no \"path\""},
    {"path_not_string", R"({"patch_1.0": [{"a": {"path": 5}}]})", "\"path\" is not a string"},
    {"path_null", R"({"exe": {"e": {"path": null}}})", "\"path\" is not a string"},
    {"exe_not_object", R"({"exe": []})", "\"exe\" is not an object"},
    {"exe_null", R"({"exe": null})", "\"exe\" is not an object"},
    {"patch_not_array", R"({"patch_1.0": {"a": {"path": "a"}}})", "patch_1.0"},
    {"patch_empty_array", R"({"patch_1.0": []})", "patch_1.0"},
    {"patch_first_not_object", R"({"patch_1.0": [[], {"a": {"path": "a"}}]})", "patch_1.0"},
    {"hash_not_string", R"({"patch_1.0": [{"a": {"path": "a", "hash": 12}}]})", "\"hash\" is not a string"},
    {"first_in_order_hash", R"({"patch_1.0": [{"a": {"path": "a", "hash": 1}, "b": {}}]})", "\"a\": \"hash\""},
    {"first_in_order_path", R"({"patch_1.0": [{"b": {}, "a": {"path": "a", "hash": 1}}]})", "\"b\" has no"},
    // A name twice in one object is ambiguous: the list is refused, whichever copy a reader took.
    {"name_twice", R"({"patch_1.0": [{"a": {"path": "a.dat"}, "a": {"path": "a2.dat"}}]})", "names \"a\" twice"},
};

TEST_F(Planner, WrongTypesFailThePlanning) {
    for (const TypeCase& c : TYPE_CASES) {
        try {
            plan(c.document);
            // Reached only when the list was accepted. ADD_FAILURE records the failure and goes
            // on, so the remaining cases still run.
            ADD_FAILURE() << c.label << " planned";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.label << ": " << e.what();
        }
    }
}

// The string under patch_1.0 would be refused if it were the latest key. The second array element
// of patch_1.1 is junk too and is also passed over, since the entries come from the first element.
TEST_F(Planner, OlderPatchKeysAreNotRead) {
    // Only the latest key's value is checked and used.
    const std::vector<Job> jobs = plan(R"({"patch_1.0": "junk", "patch_1.1": [{"a": {"path": "a"}}, "junk"]})");
    EXPECT_EQ(names(jobs), (std::vector<std::string>{"a"}));
}

struct SizeCase {
    const char* label;
    const char* value;  // JSON text; nullptr: no size member
    std::int64_t size;
    bool error;
};

// Null, false, empty text and an empty array all count as 0, but true is an error. A fraction is
// dropped from a number (12.9 gives 12) yet refused in text, where blanks around a whole number
// are allowed. 5000000000 does not fit in 32 bits and has to survive; 1e30 does not fit in 64 and
// has to be refused, because converting it would be undefined behaviour.
const SizeCase SIZE_CASES[] = {
    {"absent", nullptr, 0, false},       {"whole", "123", 123, false},
    {"fraction_dropped", "12.9", 12, false}, {"exponent", "1e3", 1000, false},
    {"numeric_text", "\"456\"", 456, false}, {"numeric_text_blanks", "\" 7 \"", 7, false},
    {"null", "null", 0, false},          {"zero", "0", 0, false},
    {"empty_text", "\"\"", 0, false},     {"false", "false", 0, false},
    {"empty_array", "[]", 0, false},      {"large", "5000000000", 5000000000, false},
    {"text_not_number", "\"12a\"", 0, true}, {"fraction_text", "\"1.5\"", 0, true},
    {"true", "true", 0, true},           {"array", "[1]", 0, true},
    {"object", "{\"a\":1}", 0, true},   {"beyond_range", "1e30", 0, true},
};

TEST_F(Planner, SizeReading) {
    for (const SizeCase& c : SIZE_CASES) {
        // The null check comes first because appending a null pointer to a string is undefined.
        // The error cases all have a value, so the search for c.value below never receives null.
        const std::string extra = c.value ? std::string(", \"size\": ") + c.value : std::string();
        const std::string list = patch({{"sized entry", entry("f.dat", "", extra)}});
        if (!c.error) {
            const std::vector<Job> jobs = plan(list);
            ASSERT_EQ(jobs.size(), 1u) << c.label;
            EXPECT_EQ(jobs[0].size, c.size) << c.label;
            continue;
        }
        try {
            plan(list);
            ADD_FAILURE() << c.label << " planned";
        } catch (const std::runtime_error& e) {
            // The message has to carry both the entry's name and the value as JSON text, quotes
            // included, so that the faulty member can be found in a long list.
            const std::string text = e.what();
            EXPECT_NE(text.find("sized entry"), std::string::npos) << c.label << ": " << text;
            EXPECT_NE(text.find(c.value), std::string::npos) << c.label << ": " << text;
        }
        // The plan is told before it fails.
        EXPECT_NE(log_.find("[build_jobs] selected patch key: patch_1.0, jobs: 1"), std::string::npos)
            << c.label << ": " << log_;
    }
}

// The 56 arrays sit inside four more levels: the document, the patch array, its object and the
// entry. That makes 60 levels, which the size reading has to turn into an ordinary exception
// naming the entry.
TEST_F(Planner, DeeplyNestedSizeIsAnErrorNotACrash) {
    // As deep as a patch list may nest (deeper lists are refused by the parse).
    const std::string deep = std::string(56, '[') + std::string(56, ']');
    try {
        plan(patch({{"deep", entry("f.dat", "", ", \"size\": " + deep)}}));
        ADD_FAILURE() << "planned";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("deep"), std::string::npos) << e.what();
    }
}

// 300 files are spread over seven folders, with sizes from 1000 to 12063 bytes, so their digests
// take different amounts of time. A hundred of them (e0, e3, e6 and so on) are current, which
// leaves 200 jobs starting with e1, e2, e4. Collecting results in the order they finish would
// break the comparison.
TEST_F(Planner, ParallelDigestKeepsPlanningOrder) {
    // Every third file is current; the rest differ. The jobs must come out in list order.
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat";
        const std::string digest = put(rel, std::string(static_cast<std::size_t>(1000 + i * 37), static_cast<char>('a' + i % 26)));
        const bool current = i % 3 == 0;
        entries.emplace_back("e" + std::to_string(i), entry(rel, current ? digest : std::string(64, '0')));
        if (!current) expected.push_back("e" + std::to_string(i));
    }
    EXPECT_EQ(names(plan(patch(entries))), expected);
}

}  // namespace

namespace {

// Gives the digest of bytes that need not be on disk, such as a release the player never had. A
// new hasher is made per call, so no state passes from one text to the next.
std::string sha256_of(const std::string& text) {
    k9::Sha256 h;
    h.update(text.data(), text.size());
    return h.hex_final();
}

// The delta the job gets is the one made from the player's bytes; a file that matches no
// listed base (or is missing) gets none, so the packed form comes first.
TEST_F(Planner, DeltaChosenByTheDigestOfThePlayersFile) {
    // Three players' situations share one entry text: "a" has a listed base, "b" has bytes that
    // match none, and "c" has no file. The fitting base is listed second, so picking the first
    // delta would fail. Its 7 bytes are fewer than the file's 11, which it needs to beat the
    // packed form.
    const std::string v14 = put("a.epk", "version 1.4");
    put("b.epk", "changed by the player");
    const std::string v15 = sha256_of("version 1.5");
    const std::string deltas = ", \"size\": 11, \"deltas\": [{\"from\": " + quoted(v15) +
                               ", \"path\": \"d/from15\", \"size\": 5}, {\"from\": " + quoted(v14) +
                               ", \"path\": \"d/from14\", \"size\": 7}]";
    const std::string target = sha256_of("version 1.6");
    const auto jobs = plan(patch({{"a", entry("a.epk", target, deltas)},
                                  {"b", entry("b.epk", target, deltas)},
                                  {"c", entry("c.epk", target, deltas)}}));
    ASSERT_EQ(names(jobs), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(jobs[0].chain.size(), 1u);
    EXPECT_EQ(jobs[0].chain[0].path, "d/from14");
    EXPECT_EQ(jobs[0].chain[0].size, 7);
    // A direct delta ends at the entry's own digest, so that is what its result must have.
    EXPECT_EQ(jobs[0].chain[0].to, target);
    EXPECT_TRUE(jobs[1].chain.empty());
    EXPECT_TRUE(jobs[2].chain.empty());
    // The packed path is filled in even when a chain was found, so the job still carries both ways
    // to the file.
    EXPECT_EQ(jobs[0].remote_rel, "a.epk.lz");
}

// The way from the player's digest to the listed one: the quickest by expected time through
// direct deltas and steps, and only when it beats the packed form.
TEST(PlanChain, QuickestWayOrThePackedForm) {
    using k9::DeltaEntry;
    using k9::StepEntry;
    constexpr std::int64_t MIB = 1024 * 1024;
    // The rates are the line in bytes per second, the rewriting of a file in bytes per second, and
    // the seconds a request costs. Here a request costs 0.01 s, in which the line would carry
    // 125000 bytes.
    const k9::RouteRates slow_line{12.5e6, 200e6, 0.01};  // 100 Mbit/s
    const k9::RouteRates fast_line{1e9, 200e6, 0.01};     // loopback
    // d0 -> d1 -> d2 -> "to" in three steps of 100 bytes each.
    const std::vector<StepEntry> three = {{"d2", "to", "s2", 100}, {"d1", "d2", "s1", 100}, {"d0", "d1", "s0", 100}};
    // Links n0 to n1 and so on up to n69 to "to", one byte each, with the path named after the
    // start digest. The bytes cost next to nothing, so the full run is refused for its length; its
    // last ten links, starting at n60, are short enough to be used.
    std::vector<StepEntry> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back({"n" + std::to_string(i), i == 69 ? "to" : "n" + std::to_string(i + 1), "n" + std::to_string(i), 1});
    const std::vector<StepEntry> ten(seventy.begin() + 60, seventy.end());
    // Each link costs its request, its bytes and one rewrite of the file. For 10 MiB a rewrite
    // takes about 0.052 s, so three steps need about 0.19 s; a direct delta of 5000000 bytes needs
    // 0.4 s for its bytes alone and loses. An empty expected chain means the packed form is taken.
    const struct {
        const char* label;
        std::int64_t size;  // of the file
        std::vector<DeltaEntry> deltas;
        std::vector<StepEntry> steps;
        const char* have;
        k9::RouteRates rates;
        std::vector<std::string> chain;  // paths, in the order applied
    } cases[] = {
        // Each request costs about as much as 125 kB on the line: a small file takes its
        // packed form rather than a chain of requests.
        {"a small file", 20000, {}, three, "d0", slow_line, {}},
        {"a direct delta", 10 * MIB, {{"d0", "x0", 500}}, {}, "D0", slow_line, {"x0"}},
        {"three steps, applied oldest first", 10 * MIB, {}, three, "d0", slow_line, {"s0", "s1", "s2"}},
        {"two steps from the middle", 10 * MIB, {}, three, "d1", slow_line, {"s1", "s2"}},
        {"a direct delta beats the steps it shortens", 10 * MIB, {{"d0", "x0", 250}}, three, "d0", slow_line, {"x0"}},
        {"steps beat a direct delta of more bytes", 10 * MIB, {{"d0", "x0", 5000000}}, three, "d0", slow_line,
         {"s0", "s1", "s2"}},
        {"a direct delta from the middle of the chain", 10 * MIB, {{"d1", "x1", 50}}, three, "d0", slow_line,
         {"s0", "x1"}},
        {"steps of more bytes than the file", 250, {}, three, "d0", slow_line, {}},
        {"a direct delta of more bytes than the file", 400, {{"d0", "x0", 500}}, {}, "d0", slow_line, {}},
        // 256 MiB rewritten ten times: against 21 s of packed bytes on a 100 Mbit/s line the
        // rewrites pay; on a line of 1 GB/s the packed form is quicker.
        {"ten rewrites of a large file on a slow line", 256 * MIB, {}, ten, "n60", slow_line,
         {"n60", "n61", "n62", "n63", "n64", "n65", "n66", "n67", "n68", "n69"}},
        {"ten rewrites of a large file on a fast line", 256 * MIB, {}, ten, "n60", fast_line, {}},
        {"a missing link", 10 * MIB, {}, {three[0], three[2]}, "d0", slow_line, {}},
        {"an unknown digest", 10 * MIB, {}, three, "dx", slow_line, {}},
        {"already the listed one", 10 * MIB, {}, three, "to", slow_line, {}},
        {"a cycle is walked once", 10 * MIB, {}, {{"d0", "d1", "s0", 10}, {"d1", "d0", "back", 1}, {"d1", "to", "s1", 10}},
         "d0", slow_line, {"s0", "s1"}},
        {"unlisted size: the quickest chain", 0, {{"d0", "x0", 900000}}, three, "d0", slow_line, {"s0", "s1", "s2"}},
        {"longer than a chain may be", 10 * MIB, {}, seventy, "n0", slow_line, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        k9::ListEntry entry;
        // Written in capitals while the steps end at "to", as "D0" is in one case: plan_chain has
        // to match digests whatever their case, and the last link has to name the digest in
        // lowercase.
        entry.hash = "TO";
        // A size of 0 means the list gave none, so there is no packed time to compare with and the
        // quickest chain wins. In that case 900000 bytes take 0.072 s plus a request, against 0.03
        // s for three small steps.
        entry.size = c.size;
        entry.deltas = c.deltas;
        entry.steps = c.steps;
        std::vector<std::string> paths;
        std::vector<std::string> tos;
        for (const Job::Delta& d : k9::plan_chain(entry, c.have, c.rates)) {
            paths.push_back(d.path);
            tos.push_back(d.to);
        }
        EXPECT_EQ(paths, c.chain);
        // Each link names the digest its result must have, the last one the listed digest.
        if (!tos.empty()) {
            EXPECT_EQ(tos.back(), "to");
        }
    }
}

// A removed file goes only when it is the one the release placed: unchanged, unprotected,
// inside the game folder, not a link, not listed again.
TEST_F(Planner, RemovedFilesThatMayGo) {
    K9_SKIP_WITHOUT_SYMLINKS();
    // The same text is written outside the game folder below, so this digest also fits what
    // link.dat and linked_dir/file.dat lead to. The digest check would pass for them, and what
    // keeps them is the check of links and paths.
    const std::string placed = put("old/dropped.dat", "placed by 1.5");
    // Changed between 1.4 and 1.5, dropped in 1.6: this player still has the 1.4 version.
    const std::string older = put("old/two_versions.dat", "placed by 1.4");
    put("old/changed.dat", "changed by the player");
    // The listed digest is the true one, so protection alone keeps this file. kept.dat is built
    // the same way: its digest fits, and the entry in patch_1.6 is what keeps it.
    const std::string cfg = put("config.ini", "player settings");
    const std::string listed_again = put("kept.dat", "still listed");
    fs::create_directories(tmp_ / "outside");
    write_file(tmp_ / "outside/file.dat", "placed by 1.5");
    fs::create_symlink(tmp_ / "outside/file.dat", root_ / "link.dat");
    fs::create_symlink(tmp_ / "outside", root_ / "linked_dir");
    const std::string json =
        "{\"patch_1.6\": [{\"kept\": " + entry("kept.dat", listed_again) + "}], \"removed\": {" +
        "\"old/dropped.dat\": " + quoted(placed) + ", \"old/changed.dat\": " + quoted(sha256_of("placed by 1.5")) +
        ", \"config.ini\": " + quoted(cfg) + ", \"kept.dat\": " + quoted(listed_again) +
        ", \"link.dat\": " + quoted(placed) + ", \"linked_dir/file.dat\": " + quoted(placed) +
        ", \"../outside/file.dat\": " + quoted(placed) + ", \"never/placed.dat\": " + quoted(placed) +
        ", \"old/two_versions.dat\": " + quoted(sha256_of("placed by 1.5")) +
        "}, \"removed_earlier\": {\"old/two_versions.dat\": [" + quoted(older) + "]}}";
    const k9::PatchList list = k9::decode_patch_list(json);
    // Planning only decides; remove_files does the deleting. The older file qualifies through
    // "removed_earlier", which lists further digests for a path besides the one under "removed".
    // Entries that may not go are left out without failing the rest.
    const std::vector<k9::Removal> removals = k9::plan_removals(list, context_);
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_EQ(removals[0].rel, "old/dropped.dat");
    EXPECT_EQ(removals[1].rel, "old/two_versions.dat");

    ::testing::internal::CaptureStdout();
    // Returns the number of files deleted and prints one line for each, in the planned order.
    EXPECT_EQ(k9::remove_files(removals), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[remove] old/dropped.dat\n[remove] old/two_versions.dat\n");
    EXPECT_FALSE(fs::exists(root_ / "old/dropped.dat"));
    EXPECT_FALSE(fs::exists(root_ / "old/two_versions.dat"));
    for (const char* kept : {"old/changed.dat", "config.ini", "kept.dat"}) EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
    EXPECT_TRUE(fs::exists(tmp_ / "outside/file.dat"));
    EXPECT_TRUE(fs::is_symlink(root_ / "link.dat"));

    // A list without "removed" removes nothing.
    EXPECT_TRUE(k9::plan_removals(k9::decode_patch_list("{\"patch_1.6\": [{}]}"), context_).empty());
}

// However a signed list names them, `removed` never takes the patcher, its worker, its lock
// file, the download folder, or a file the same list places under another spelling: the
// bytes these have are public (an empty file's digest, a published patcher's), so the digest
// check alone would let them go, and every later start would fetch the aliased file again.
TEST_F(Planner, RemovedNeverNamesTheProgramsOrAFileTheListPlaces) {
    // The worker is known by this setting, while the patcher's own name, my-launcher.bin, comes
    // from the last part of the "patcher" path in the list.
    context_.settings.updater_patch = "worker.exe";
    const std::string program = "#!/bin/sh\n";
    const std::string digest = sha256_of(program);
    const std::string a = put("data/a.pak", "listed a"), b = put("data/b.txt", "listed b"), c = put("data/c.txt", "listed c");
    // Cases with `on_disk` create the file they name. The others leave it null because they are
    // other spellings of the three files placed above, so the loop picks the matching digest by
    // looking for "b.txt" or "c.txt" in the name and takes a.pak's otherwise. In every case the
    // digest fits the file, so the name has to be the reason for the refusal.
    const struct {
        const char* removed;  // as the list names it
        const char* on_disk;  // the file it would delete
        const char* bytes;
        const char* why;      // part of the logged reason
    } cases[] = {
        {"kelmora9-patcher", "kelmora9-patcher", "#!/bin/sh\n", "the patcher"},
        {"Kelmora9-Patcher.EXE", "Kelmora9-Patcher.EXE", "#!/bin/sh\n", "the patcher"},
        {"my-launcher.bin", "my-launcher.bin", "#!/bin/sh\n", "the patcher"},  // the list's patcher entry
        {"worker.exe", "worker.exe", "#!/bin/sh\n", "the worker"},
        {"./WORKER.exe", "WORKER.exe", "#!/bin/sh\n", "the worker"},
        {".kelmora9-patcher.lock", ".kelmora9-patcher.lock", "", "the patcher's lock file"},
        {"_tmp_dl/part", "_tmp_dl/part", "", "the download folder"},
        {"data/./b.txt", nullptr, nullptr, "a file the list places (data/b.txt)"},
        {"data//c.txt", nullptr, nullptr, "a file the list places (data\\c.txt)"},
        {"data\\a.pak/../a.pak", nullptr, nullptr, "a file the list places (data/a.pak)"},
        {"DATA/A.PAK", nullptr, nullptr, "a file the list places (data/a.pak)"},
    };
    std::string removed;
    for (const auto& k : cases) {
        std::string digest_of_it;
        if (k.on_disk) digest_of_it = put(k.on_disk, k.bytes);
        else if (std::string(k.removed).find("b.txt") != std::string::npos) digest_of_it = b;
        else if (std::string(k.removed).find("c.txt") != std::string::npos) digest_of_it = c;
        else digest_of_it = a;
        removed += std::string(removed.empty() ? "" : ", ") + ::quoted(k.removed) + ": " + ::quoted(digest_of_it);
    }
    // One that may go, beside them.
    const std::string gone = put("old/dropped.dat", "dropped");
    // Shows that the refusals do not spread: an ordinary dropped file beside them still goes.
    removed += ", \"old/dropped.dat\": " + ::quoted(gone);
    // c.txt is listed with a backslash on purpose. The logged reason quotes the path as the list
    // spells it, so the case for "data//c.txt" expects data\c.txt.
    const std::string json = "{\"patch_1.6\": [{\"a\": " + entry("data/a.pak", a) + ", \"b\": " + entry("data/b.txt", b) +
                             ", \"c\": " + entry("data\\c.txt", c) + "}], \"patcher\": {\"hash\": " + ::quoted(digest) +
                             ", \"path\": \"patcher/my-launcher.bin\"}, \"removed\": {" + removed + "}}";
    const k9::PatchList list = k9::decode_patch_list(json);
    ::testing::internal::CaptureStdout();
    const std::vector<k9::Removal> removals = k9::plan_removals(list, context_);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(removals.size(), 1u) << log;
    EXPECT_EQ(removals[0].rel, "old/dropped.dat");
    for (const auto& k : cases)
        EXPECT_NE(log.find(std::string("removed entry ") + k.removed + " is not removed: it names " + k.why),
                  std::string::npos)
            << k.removed << "\n" << log;

    // The same judgement, as the publisher and kelmora9-verify ask it.
    const k9::RemovalGuard guard = k9::RemovalGuard::for_list(list, context_.settings);
    EXPECT_EQ(guard.refuses("data/../data/b.txt"), "a file the list places (data/b.txt)");
    EXPECT_EQ(guard.refuses("../outside.txt"), "no file below the game folder");
    // Starts with the listed path data/a.pak but is another file, so comparing only the beginning
    // of the path would wrongly refuse it.
    EXPECT_EQ(guard.refuses("data/a.pak.old"), std::nullopt);
    EXPECT_EQ(guard.refuses("sub/worker.exe"), std::nullopt) << "only the worker beside the patcher is the worker";
}

}  // namespace
