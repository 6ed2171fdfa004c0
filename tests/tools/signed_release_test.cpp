// A patcher built with public keys (kelmora9-patcher-signed: the test keys a and b, patch
// server http://127.0.0.1:47831), run as a player runs it against releases that
// kelmora9-publish signed, or not, served by nginx. It installs what key a or key b signed,
// and refuses an unsigned, a tampered or another key's release with the game folder unchanged.

#include "support/nginx.h"
#include "tools/tool_process.h"

#include "config/local_state.h"
#include "update/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

namespace k9 {
namespace {

namespace fs = std::filesystem;
using test::bin;
using test::put_file;
using test::run_tool;
using test::slurp;
using test::ToolTempDir;

// The patcher is started without arguments, so nginx has to listen on exactly this port. The same
// number selects the PortTurn lock.
constexpr int PATCHER_PORT = 47831;
// Relative both to the release folder on disk and to the server's root, so it serves for file
// paths and for the URL expected in the log.
const std::string LIST = "Kelmora9patcherlist/patchlist.json";
const fs::path KEY_A = fs::path(K9_TEST_KEY_DIR) / "a.pem";
const fs::path KEY_B = fs::path(K9_TEST_KEY_DIR) / "b.pem";

// Every file below `root` with the digest of its content, but the instance lock that every
// start of the patcher makes (empty, and kept on purpose). Digests keep a failure's diff short.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map is ordered by path, so two snapshots compare equal whatever order the directory
    // iteration had. Folders themselves are not recorded, only the regular files in them.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        if (!e.is_regular_file() || rel == ".kelmora9-patcher.lock") continue;
        const std::string content = slurp(e.path());
        Sha256 sha;
        sha.update(content.data(), content.size());
        files[rel] = sha.hex_final();
    }
    return files;
}

// The patcher started in `game`, offscreen, its output in a file; killed when it goes.
class PatcherRun {
public:
    PatcherRun(const fs::path& game, const fs::path& appdata, const fs::path& log) : log_(log) {
        const std::string program = (game / "kelmora9-patcher-signed").string();
        // The parent's environment is copied without the two variables that are set below. Leaving
        // an inherited entry in would give the child the same name twice, and which value it then
        // reads is not certain.
        std::vector<std::string> env_words;
        for (char** e = environ; *e; ++e) {
            const std::string word = *e;
            if (word.rfind("LOCALAPPDATA=", 0) != 0 && word.rfind("QT_QPA_PLATFORM=", 0) != 0) env_words.push_back(word);
        }
        env_words.push_back("LOCALAPPDATA=" + appdata.string());
        env_words.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        // These pointers refer into the strings of env_words, so every word has to be added before
        // this loop: a later push_back could move the strings and leave the pointers dangling.
        for (auto& w : env_words) envp.push_back(w.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added. Stdout must already be the log when it is
        // duplicated, or stderr would go to the test's own output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // Changes the folder of the child only; the test process keeps its own working folder.
        posix_spawn_file_actions_addchdir_np(&actions, game.c_str());
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Throwing here means the destructor never runs for a patcher that did not start. That
        // matters because kill with the initial pid of -1 would signal every process the user may
        // signal.
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    // The patcher need not have ended by itself. Until waitpid collects it, its pid cannot be
    // reused, so the kill is harmless when it has already exited, and the wait ensures it is gone
    // before the test goes on.
    ~PatcherRun() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and wait for the same pid a second time, when it may belong to another
    // process.
    PatcherRun(const PatcherRun&) = delete;
    PatcherRun& operator=(const PatcherRun&) = delete;

    // Waits (bounded, against hangs) until `done` holds; false when it never did.
    template <typename Done>
    bool wait_for(Done done, double limit_s = 60) {
        // The steady clock keeps the limit independent of changes to the system time. The
        // condition is polled every 50 ms, so it should be cheap and may run many times.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Can be called while the patcher is still writing; it returns what has reached the log so
    // far.
    std::string output() const { return slurp(log_); }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// What is done to the release after publishing and before nginx serves it.
enum class Tamper { NONE, LIST_BYTE, SIGNATURE_BYTE, NO_SIGNATURE };

TEST(SignedRelease, KeyedPatcherInstallsOnlyWhatItsKeysSigned) {
    // Declared first so that it is destroyed last: the next process gets the port only after the
    // nginx and the patcher of each case are gone.
    test::PortTurn turn(PATCHER_PORT);
    ToolTempDir tmp("signed-release");
    const fs::path client = tmp / "client", release = tmp / "www";
    put_file(client / "Kelmora9DX11.bin", test::noise(40000, 3));
    put_file(client / "pack/world.pak", test::noise(200000, 4));
    put_file(client / "data/motd.txt", "release 1.5\n");
    // Makes a valid key pair that is not among the patcher's keys, so the last case fails on whose
    // key signed, not on a malformed signature.
    const auto other = run_tool(bin("kelmora9-publish"), {"keygen", "--out", (tmp / "other").string()});
    ASSERT_EQ(other.exit_code, 0) << other.output;
    const fs::path key_c = tmp / "other/signing-key.pem";

    const struct {
        const char* name;
        std::optional<fs::path> key;
        Tamper tamper;
        const char* refusal;  // nullptr: installed
    } cases[] = {
        {"signed with key a", KEY_A, Tamper::NONE, nullptr},
        {"signed with key b, the second compiled-in key", KEY_B, Tamper::NONE, nullptr},
        {"unsigned", std::nullopt, Tamper::NONE, "patch list signature missing"},
        {"signature removed after signing", KEY_A, Tamper::NO_SIGNATURE, "patch list signature missing"},
        {"one byte of the list changed", KEY_A, Tamper::LIST_BYTE, "patch list signature does not match"},
        {"one byte of the signature changed", KEY_A, Tamper::SIGNATURE_BYTE, "patch list signature does not match"},
        {"signed with another key", key_c, Tamper::NONE, "patch list signature does not match"},
    };
    int n = 0;
    // Every case publishes into the same release folder, which undoes the tampering of the case
    // before. The unsigned case follows two signed ones, so it also needs the publisher to leave
    // no old signature behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        std::vector<std::string> args{"--client", client.string(), "--version", "1.5", "--out", release.string()};
        if (c.key) args.insert(args.end(), {"--sign-key", c.key->string()});
        const auto published = run_tool(bin("kelmora9-publish"), args);
        ASSERT_EQ(published.exit_code, 0) << published.output;
        const fs::path list = release / LIST, sig = release / (LIST + ".sig");
        if (c.tamper == Tamper::LIST_BYTE) {
            // The attacker's edit: a game file's digest now names other bytes.
            std::string text = slurp(list);
            // The searched text is 9 characters long, so `at` is the first digit of the first
            // digest. A '0' becomes '1' and anything else becomes '0': the list keeps its length
            // and stays well-formed JSON.
            const std::size_t at = text.find("\"hash\": \"") + 9;
            text[at] = text[at] == '0' ? '1' : '0';
            put_file(list, text);
        } else if (c.tamper == Tamper::SIGNATURE_BYTE) {
            std::string text = slurp(sig);
            // The replacement always differs from the character that was there, and the length
            // stays the same.
            text[3] = text[3] == 'A' ? 'B' : 'A';
            put_file(sig, text);
        } else if (c.tamper == Tamper::NO_SIGNATURE) {
            fs::remove(sig);
        }

        // New folders for each case, so a version or a file installed by an earlier case cannot
        // make a later one pass.
        const fs::path game = tmp / ("game" + std::to_string(n)), appdata = tmp / ("appdata" + std::to_string(n));
        fs::create_directories(appdata);
        // Older content under a name the release also has: an install must replace it, and a
        // refusal must leave it.
        put_file(game / "data/motd.txt", "release 1.4\n");
        fs::copy_file(bin("kelmora9-patcher-signed"), game / "kelmora9-patcher-signed");
        // Taken before the patcher starts. It includes the copied patcher program, so a change to
        // that would show too.
        const auto before = snapshot(game);

        test::NginxServer nginx(release, PATCHER_PORT);
        // The server has to be up before the patcher starts and asks for the list. Being declared
        // later, the patcher is also stopped before the server.
        nginx.start();
        PatcherRun patcher(game, appdata, tmp / ("patcher" + std::to_string(n) + ".log"));
        const fs::path version_file = appdata / "Kelmora9/version.pkl";
        if (!c.refusal) {
            // Success is read from the disk, not from an exit: the stored version must be 1.5 and
            // the download folder gone. The error_code overload keeps exists from throwing while
            // the patcher is changing the folder.
            const bool stored = patcher.wait_for([&] {
                std::error_code ec;
                return load_version(version_file, std::nullopt) == std::optional<std::string>("1.5") &&
                       !fs::exists(game / "_tmp_dl", ec);
            });
            const std::string out = patcher.output();
            EXPECT_TRUE(stored) << out;
            EXPECT_NE(out.find("[main] Patcher is up to date."), std::string::npos) << out;
            EXPECT_EQ(out.find("Error during update"), std::string::npos) << out;
            const auto verify = run_tool(bin("kelmora9-verify"), {"--release", release.string(), "--game", game.string()});
            EXPECT_EQ(verify.exit_code, 0) << verify.output;
            EXPECT_EQ(slurp(game / "data/motd.txt"), "release 1.5\n");
        } else {
            const std::string update_line = std::string("Error during update: ") + c.refusal;
            // The error line is the signal that the refusal is complete enough to check; the log
            // is then read once more so that all checks below use the same text.
            const bool refused = patcher.wait_for([&] { return patcher.output().find(update_line) != std::string::npos; });
            const std::string out = patcher.output();
            EXPECT_TRUE(refused) << out;
            EXPECT_NE(out.find(std::string("[main] Patcher update check failed: ") + c.refusal), std::string::npos) << out;
            EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(PATCHER_PORT) + "/" + LIST), std::string::npos)
                << "the failure names the URL: " << out;
            EXPECT_EQ(out.find("[build_jobs]"), std::string::npos) << "nothing planned from a refused list: " << out;
            EXPECT_EQ(snapshot(game), before) << "the game folder is unchanged";
            // The version file lies outside the game folder, so the snapshot does not cover it. No
            // stored version at all also passes, as an empty optional differs from "1.5".
            EXPECT_NE(load_version(version_file, std::nullopt), std::optional<std::string>("1.5"));
        }
    }
}

}  // namespace
}  // namespace k9
