// The Windows platform layer against real processes, mutexes and the system's commands.
#include "platform/platform.h"
#include "platform/shell_quote.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>

using namespace k9;
using namespace k9::wintest;
namespace pf = k9::platform;

namespace {

// Builds a name no other call has used: the stem, this process's id and a counter, as in
// "k9game-4120-1" and then "k9game-4120-2". Two test runs side by side therefore cannot see each
// other's mutexes or kill each other's processes by image name.
std::string unique(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// Polls the way the worker hand-over does: 16 times, 0.5 s apart.
std::optional<int> poll_like_hand_over(pf::Child& child) {
    // Sleeps before it polls, so the first look comes after 0.5 s and the last after about 8 s. A
    // child that ends sooner is reported at the next poll.
    for (int i = 0; i < 16; ++i) {
        pf::sleep_seconds(0.5);
        if (auto code = child.poll()) return code;
    }
    return std::nullopt;
}

// Waits for a mutex to appear or to disappear, as `present` says, looking about every 0.1 s. A
// timeout gives false, so the caller can attach its own message.
bool wait_for_mutex(const std::string& name, bool present, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pf::named_mutex_exists(name) == present) return true;
        pf::sleep_seconds(0.1);
    }
    // One last look after the deadline catches a change that came during the final sleep.
    return pf::named_mutex_exists(name) == present;
}

// A stand-in game under its own image name, holding its mutex for a minute.
struct StandInGame {
    // Members are destroyed in reverse order, so the folder holding the copied program goes last,
    // after the child handle. The destructor body has ended the process by then; Windows does not
    // delete the file of a running program.
    TempDir dir{"k9-game"};
    std::string image = unique("k9game") + ".exe";
    std::string mutex = unique("Kelmora9TestMutex");
    pf::Child child;

    // EXPECT is used here because ASSERT returns from the function it stands in, which a
    // constructor does not allow. A failed start is therefore recorded and the test goes on.
    StandInGame() {
        const fs::path exe = copy_helper(dir.path(), image);
        auto started = pf::start_program(exe, {"game", mutex, "60000"}, dir.path());
        EXPECT_TRUE(started.result) << started.result.message;
        child = std::move(started.child);
        // The process exists before it has created its mutex. Waiting here lets a test look for
        // the mutex at once, without a race against the start.
        EXPECT_TRUE(wait_for_mutex(mutex, true)) << "the stand-in never created its mutex";
    }
    ~StandInGame() {
        if (child.valid() && !child.poll()) pf::kill_processes(image);
        wait_for_exit(child);
    }
};

}  // namespace

TEST(NamedMutex, FoundWhileHeldByThisProcessAndGoneWhenClosed) {
    const std::string name = unique("Kelmora9TestMutex");
    // The name must be free beforehand, or the later checks would prove nothing about the holder.
    EXPECT_FALSE(pf::named_mutex_exists(name));
    {
        // The inner scope sets the moment of release: the holder's destructor runs at the closing
        // brace, and the next check expects the name to be free again.
        pf::NamedMutexHolder holder(name);
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(pf::named_mutex_exists(name));
    }
    EXPECT_FALSE(pf::named_mutex_exists(name));
    EXPECT_FALSE(pf::named_mutex_exists(unique("Kelmora9NoSuchMutex")));
}

TEST(NamedMutex, NonAsciiNameRoundTrips) {
    const std::string name = unique("Kelmora9Jätékok");
    pf::NamedMutexHolder holder(name);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(pf::named_mutex_exists(name));
    EXPECT_FALSE(pf::named_mutex_exists(unique("Kelmora9Jatekok")));
}

TEST(ImageName, MutexOfAnotherProcessFoundThenGoneAfterTaskkill) {
    StandInGame game;
    EXPECT_TRUE(pf::named_mutex_exists(game.mutex));
    EXPECT_FALSE(game.child.poll().has_value()) << "the stand-in ended by itself";

    pf::kill_processes(game.image);
    const auto code = wait_for_exit(game.child);
    EXPECT_TRUE(code.has_value()) << "taskkill /IM " << game.image << " /F did not end the stand-in";
    // Windows removes a named mutex when its last handle closes, which happens here as the process
    // ends. The wait allows for a short delay after the exit code is available.
    EXPECT_TRUE(wait_for_mutex(game.mutex, false)) << "the mutex outlived its process";
}

TEST(ImageName, ElevatedTaskkillEndsTheStandIn) {
    K9_SKIP_UNLESS_RUNAS_IS_SILENT();
    StandInGame game;
    // The kill runs as a separate elevated program and gives no result here, so the child's exit
    // is what shows that it worked.
    pf::kill_processes_elevated(game.image);
    EXPECT_TRUE(wait_for_exit(game.child).has_value())
        << "runas taskkill.exe /IM " << game.image << " /F did not end the stand-in";
}

TEST(ImageName, ProcessListFindsTheStandInByImageNameWithoutRegardToCase) {
    if (running_under_wine())
        GTEST_SKIP() << "Wine's tasklist is a stub that lists no processes; the listing is tested on Windows";
    StandInGame game;
    std::string upper = game.image;
    // Upper-cases the name in place. The ANSI function is enough because the name holds only ASCII
    // letters, digits, hyphens and a dot.
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    EXPECT_TRUE(pf::process_running(game.image));
    EXPECT_TRUE(pf::process_running(upper));
    EXPECT_FALSE(pf::process_running(unique("k9-no-such-image") + ".exe"));
}

TEST(ImageName, EmptyImageNameIsNeverRunning) { EXPECT_FALSE(pf::process_running("")); }

struct ExitCase {
    const char* name;
    int code;
};
// GoogleTest calls this to show the parameter, so a failure reads "crashed (exit 1)" instead of a
// dump of the struct's bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name << " (exit " << c.code << ")"; }

class ChildPoll : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildPoll, ExitCodeReadAfterADelay) {
    TempDir dir;
    // The helper is told to end with the given code after 2000 ms. That leaves time for the first
    // poll to find it running, and about 6 s of the 8 s polling time to spare.
    auto started = pf::start_program(helper_program(), {"exit", std::to_string(GetParam().code), "2000"}, dir.path());
    ASSERT_TRUE(started.result) << started.result.message;
    EXPECT_FALSE(started.child.poll().has_value()) << "reported as ended before its delay";
    const auto code = poll_like_hand_over(started.child);
    ASSERT_TRUE(code.has_value()) << "still running after 8 s";
    EXPECT_EQ(*code, GetParam().code);
    // The hand-over may ask again after the end, so the code has to stay readable once it has been
    // reported.
    EXPECT_EQ(started.child.poll(), code) << "a second poll must give the same code";
}

// 259 is STILL_ACTIVE, the value GetExitCodeProcess also gives for a running process. A poll that
// told running from ended by that number alone would never report this child as finished, so the
// third case demands another test for the end.
INSTANTIATE_TEST_SUITE_P(Worker, ChildPoll,
                         ::testing::Values(ExitCase{"clean", 0}, ExitCase{"crashed", 1},
                                           ExitCase{"still_active_value", 259}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChildPollRunning, StillRunningAfterSixteenPolls) {
    TempDir dir;
    // The copy has its own image name, so the kill by name below ends this process and leaves
    // other running copies of the helper alone.
    const std::string image = unique("k9worker") + ".exe";
    const fs::path exe = copy_helper(dir.path(), image);
    auto started = pf::start_program(exe, {"exit", "0", "60000"}, dir.path());
    ASSERT_TRUE(started.result) << started.result.message;
    // The child would run for 60 s and the polls cover about 8 s, so no code may come back. An
    // answer here would make a live worker look finished.
    EXPECT_FALSE(poll_like_hand_over(started.child).has_value());
    pf::kill_processes(image);
    EXPECT_TRUE(wait_for_exit(started.child).has_value());
}

TEST(StartProgram, MissingProgramReportsTheErrorAndThePath) {
    TempDir dir;
    const fs::path missing = dir.path() / "no-such-game.exe";
    auto started = pf::start_program(missing, {}, dir.path());
    EXPECT_FALSE(started.result);
    EXPECT_FALSE(started.child.valid());
    // Which of the two codes Windows gives depends on whether the file or a folder on the way to
    // it is missing, so both are accepted.
    EXPECT_TRUE(started.result.error == ERROR_FILE_NOT_FOUND || started.result.error == ERROR_PATH_NOT_FOUND)
        << started.result.error;
    EXPECT_NE(started.result.message.find("no-such-game.exe"), std::string::npos) << started.result.message;
    // The message must carry the numeric system error as well as the path, so that a user's report
    // is enough to tell the cause.
    EXPECT_NE(started.result.message.find(std::to_string(started.result.error)), std::string::npos)
        << started.result.message;
}

TEST(StartProgram, MissingWorkingFolderIsReported) {
    TempDir dir;
    // The program itself exists and just the working folder does not. The message must name the
    // folder, or the user would look for the fault in the program.
    auto started = pf::start_program(helper_program(), {"exit", "0", "0"}, dir.path() / "gone");
    EXPECT_FALSE(started.result);
    EXPECT_NE(started.result.message.find("gone"), std::string::npos) << started.result.message;
}

// Each argument must reach the program unchanged, as one argument.
TEST(StartProgram, AwkwardArgumentsArriveUnchanged) {
    // Windows hands a new process one command line, which the program splits again, so the sender
    // must quote. An empty argument needs a pair of quotes or it vanishes. One with a space and a
    // trailing backslash, such as C:\Program Files\Kelmora9\, needs that backslash doubled before
    // the closing quote, or the quote would be read as a literal character and the next argument
    // joined on.
    const std::vector<std::string> args = {
        "",
        "plain",
        "two words",
        "tab\there",
        "say \"hi\"",
        "\"",
        "\"\"",
        "trailing\\",
        "two trailing\\\\",
        "C:\\Program Files\\Kelmora9\\",
        "back\\\"quote",
        "back\\\\\"quote two",
        "\\\\server\\share path\\",
        "a&b",
        "x|y",
        "^caret",
        "%PATH%",
        "semi;colon=eq,comma",
        "(paren) [bracket] {brace}",
        "it's `grave` ~tilde !bang",
        "Jätékok",
        "日本語 テキスト",
        "🎮 game",
        "new\nline",
    };
    // The first two arguments are for the helper: the report mode, and "-" to have the report come
    // back through the captured output. The report lists what follows them, so its indexes match
    // `args`.
    std::vector<std::string> full = {"report", "-"};
    full.insert(full.end(), args.begin(), args.end());
    const auto captured = pf::run_capture(u8text(helper_program()), full);
    ASSERT_TRUE(captured.result) << captured.result.message;
    ASSERT_EQ(captured.exit_code, 0);
    const Report report = parse_report(captured.output);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(report.args.size(), args.size());
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(report.args[i], args[i]) << "argument " << i;
}

// A folder and a program name with non-ASCII letters: started there, the program finds
// its own path and working folder.
TEST(StartProgram, NonAsciiFolderAndName) {
    TempDir dir;
    const fs::path folder = dir.path() / u8path("Jätékok") / u8path("Kelmora9 Ünnep");
    const fs::path exe = copy_helper(folder, "Kelmora9-ő.exe");
    const fs::path out = folder / u8path("jelentés.txt");
    auto started = pf::start_program(exe, {"report", u8text(out), "ä"}, folder, true);
    ASSERT_TRUE(started.result) << started.result.message;
    ASSERT_EQ(wait_for_exit(started.child), 0);
    // fs::equivalent throws when neither path can be found, so the files are shown to exist before
    // they are compared.
    ASSERT_TRUE(fs::exists(out));
    const Report report = parse_report(read_file(out));
    EXPECT_TRUE(fs::equivalent(u8path(report.exe), exe)) << report.exe;
    // fs::equivalent compares file identity, which a short 8.3 alias of the path would also
    // satisfy. Comparing the names themselves shows that the long spelling with its letters came
    // back. Two steps up from the program's path, past "Kelmora9 Ünnep", lies "Jätékok".
    EXPECT_EQ(u8path(report.exe).filename(), u8path("Kelmora9-ő.exe")) << report.exe;
    EXPECT_EQ(u8path(report.exe).parent_path().parent_path().filename(), u8path("Jätékok")) << report.exe;
    EXPECT_TRUE(fs::equivalent(u8path(report.cwd), folder)) << report.cwd;
    EXPECT_EQ(report.args, std::vector<std::string>{"ä"});
}

TEST(OwnExecutablePath, AbsoluteAndThisProgram) {
    const fs::path own = pf::own_executable_path();
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(own.is_absolute()) << u8text(own);
    wchar_t module[32768];
    // A null module means the running program. The returned length excludes the terminator, so the
    // path is built from exactly n characters.
    const DWORD n = GetModuleFileNameW(nullptr, module, 32768);
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(fs::equivalent(own, fs::path(std::wstring(module, n)))) << u8text(own);
}

TEST(RunCapture, StdoutAndStderrCapturedWithTheExitCode) {
    const auto captured = pf::run_capture(u8text(helper_program()), {"print", "héllo wörld"});
    ASSERT_TRUE(captured.result) << captured.result.message;
    // The helper's own exit code is 3, yet the result above is a success: `result` tells whether
    // the command was run, and `exit_code` what it answered. Callers have to look at both.
    EXPECT_EQ(captured.exit_code, 3);
    EXPECT_NE(captured.output.find("héllo wörld\n"), std::string::npos) << captured.output;
    EXPECT_NE(captured.output.find("err:héllo wörld\n"), std::string::npos) << captured.output;
}

// A bare command name is found in the system folder, not beside the program.
TEST(RunCapture, SystemCommandByBareName) {
    const auto captured = pf::run_capture("cmd", {"/c", "echo k9-captured"});
    ASSERT_TRUE(captured.result) << captured.result.message;
    EXPECT_EQ(captured.exit_code, 0);
    EXPECT_NE(captured.output.find("k9-captured"), std::string::npos) << captured.output;
}

// A command that hangs is ended at the time limit, with its job, and reported as a
// failure; a command that ends in time is left alone.
TEST(RunCapture, HungCommandIsEndedAtTheTimeLimit) {
    TempDir dir("k9-hang");
    const std::string image = unique("k9hang") + ".exe";
    const fs::path exe = copy_helper(dir.path(), image);
    const auto begin = std::chrono::steady_clock::now();
    // The helper would take 60 s and the limit is 1 s. The 30 s bound below is loose enough for a
    // slow machine and still proves that the call did not wait for the helper's own end.
    const auto captured = pf::run_capture(u8text(exe), {"exit", "0", "60000"}, 1.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_TRUE(captured.timed_out);
    EXPECT_FALSE(captured.result);
    EXPECT_EQ(captured.result.error, static_cast<int>(WAIT_TIMEOUT));
    EXPECT_NE(captured.result.message.find("did not finish within 1 s"), std::string::npos) << captured.result.message;
    EXPECT_LT(took, 30.0);
    bool gone = false;
    // The assignment inside the condition keeps the last answer and ends the loop as soon as the
    // process is gone. It allows about 100 times 0.1 s, or 10 s, for the process to leave the
    // list.
    for (int i = 0; i < 100 && !(gone = !pf::process_running(image)); ++i) pf::sleep_seconds(0.1);
    EXPECT_TRUE(gone) << "the hung command still runs";

    const auto quick = pf::run_capture(u8text(helper_program()), {"print", "in time"}, 30.0);
    EXPECT_TRUE(quick.result) << quick.result.message;
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 3);
    EXPECT_NE(quick.output.find("in time"), std::string::npos);
}

// One patcher per game folder: a named mutex keyed by the folder, compared without regard
// to case, free again once its holder lets go.
TEST(InstanceLock, OneHolderPerGameFolder) {
    TempDir dir("k9-lock");
    fs::create_directories(dir.path() / "Game");
    fs::create_directories(dir.path() / "Other");
    const std::string key = pf::instance_key(dir.path() / "Game");
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix.
    EXPECT_EQ(key.rfind("kelmora9-patcher-", 0), 0u);
    EXPECT_EQ(pf::instance_key(dir.path() / "GAME"), key);
    // The path goes through the parent and back with another case, so the key must come from the
    // resolved path and not from its spelling. Otherwise two patchers could both hold the same
    // folder.
    EXPECT_EQ(pf::instance_key(dir.path() / "Game" / ".." / "game"), key);
    EXPECT_NE(pf::instance_key(dir.path() / "Other"), key);
    // The derivation stays put across versions: FNV-1a of the lower-case, backslashed
    // path, most significant digit first; a drive root keeps its separator.
    EXPECT_EQ(pf::instance_key("C:/"), "kelmora9-patcher-f696dd190d7d304c");
    // Both spellings of the drive root reduce to the same text, c:\, and so to the same key.
    EXPECT_EQ(pf::instance_key("c:\\"), "kelmora9-patcher-f696dd190d7d304c");
    {
        pf::InstanceLock first(dir.path() / "Game");
        ASSERT_EQ(first.state(), pf::InstanceLock::State::held);
        // The second lock is a temporary in the same process, so a holder is noticed even there.
        // It ends with the statement and must leave the first lock in place.
        EXPECT_EQ(pf::InstanceLock(dir.path() / "game").state(), pf::InstanceLock::State::busy);
        EXPECT_EQ(pf::InstanceLock(dir.path() / "Other").state(), pf::InstanceLock::State::held);
        // Releases before the end of the scope, so the next line can take the folder while `first`
        // still exists. The check after the scope shows that destroying a released lock leaves the
        // folder free.
        first.release();
        EXPECT_EQ(pf::InstanceLock(dir.path() / "Game").state(), pf::InstanceLock::State::held);
    }
    EXPECT_EQ(pf::InstanceLock(dir.path() / "Game").state(), pf::InstanceLock::State::held);
}

TEST(RunCapture, MissingCommandIsAFailureNotAnEmptyListing) {
    const auto captured = pf::run_capture(unique("k9-no-such-command"), {});
    // A caller that read only the output would take a missing command for one that found nothing,
    // so the failure has to be visible in `result`.
    EXPECT_FALSE(captured.result);
    EXPECT_NE(captured.result.message.find("k9-no-such-command"), std::string::npos) << captured.result.message;
}

TEST(StartShell, CommandLineRunsInTheWorkingFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / u8path("Jätékok");
    fs::create_directories(folder);
    // The output file is given without a folder, so where it turns up shows which working folder
    // the shell had.
    auto started = pf::start_shell("echo k9-shell> shell-out.txt", folder);
    ASSERT_TRUE(started.result) << started.result.message;
    EXPECT_EQ(wait_for_exit(started.child), 0);
    ASSERT_TRUE(fs::exists(folder / "shell-out.txt"));
    EXPECT_NE(read_file(folder / "shell-out.txt").find("k9-shell"), std::string::npos);
}

TEST(StartShell, QuotedProgramAndArgumentsPassAsWritten) {
    TempDir dir;
    const fs::path out = dir.path() / "report.txt";
    // The line starts with a quote and holds several pairs. cmd /c can strip the first and the
    // last quote of such a line, which would leave the program path unprotected and turn "two
    // words" plain into a single argument. The check on the arguments shows that they stayed
    // apart.
    const std::string line = "\"" + u8text(helper_program()) + "\" report \"" + u8text(out) + "\" \"two words\" plain";
    auto started = pf::start_shell(line, dir.path());
    ASSERT_TRUE(started.result) << started.result.message;
    EXPECT_EQ(wait_for_exit(started.child), 0);
    ASSERT_TRUE(fs::exists(out));
    const Report report = parse_report(read_file(out));
    EXPECT_EQ(report.args, (std::vector<std::string>{"two words", "plain"}));
    EXPECT_TRUE(fs::equivalent(u8path(report.cwd), dir.path())) << report.cwd;
}

// A program in a folder whose name the shell would otherwise split or act on.
TEST(StartShell, QuotedPathWithShellCharactersIsOneWord) {
    TempDir dir;
    // These characters are legal in a Windows file name but mean something to cmd: & separates
    // commands, ^ escapes, parentheses group, and a space, a semicolon, a comma or an equals sign
    // can end a word. Inside quotes they are plain text.
    const fs::path folder = dir.path() / u8path("R&D (x86) ^Jätékok; a=b, [c] {d} ~e 'f'");
    const fs::path exe = copy_helper(folder, "worker.exe");
    const fs::path out = dir.path() / "shell-report.txt";
    const auto quoted = pf::shell_quote(u8text(exe));
    ASSERT_TRUE(quoted.has_value());
    auto started = pf::start_shell(*quoted + " report " + *pf::shell_quote(u8text(out)) + " plain", folder);
    ASSERT_TRUE(started.result) << started.result.message;
    EXPECT_EQ(wait_for_exit(started.child), 0);
    // If the shell had split the path, another program or none would have run. The missing report
    // is then the clearest sign, so it is checked before the contents.
    const auto text = wait_for_file(out, 5);
    ASSERT_TRUE(text) << "the program was not started as one word: " << *quoted;
    const Report report = parse_report(*text);
    EXPECT_TRUE(fs::equivalent(u8path(report.exe), exe)) << report.exe;
    EXPECT_EQ(report.args, std::vector<std::string>{"plain"});
}

TEST(StartShell, WordsTheShellWouldExpandAreRefused) {
    // Quotes do not help with these: cmd expands %...% inside them, and !...! when delayed
    // expansion is on, while a quote in the word would end the quoting and a line break would end
    // the command. An empty result makes the caller deal with the refusal.
    for (const char* word : {"C:\\%PATH%\\x.exe", "C:\\!x!\\y.exe", "say \"hi\"", "two\nlines"})
        EXPECT_FALSE(pf::shell_quote(word).has_value()) << word;
}

TEST(StartShell, ExitCodeOfTheCommandIsPolled) {
    TempDir dir;
    // "exit" is built into the shell, so the code polled is that of the shell process itself.
    auto started = pf::start_shell("exit 7", dir.path());
    ASSERT_TRUE(started.result) << started.result.message;
    EXPECT_EQ(wait_for_exit(started.child), 7);
}

// Wine starts a "runas" program without an elevation prompt; the value above 32 and the
// program's report show that the start was made with these parameters and folder.
TEST(Runas, StartsTheProgramWithParametersAndFolder) {
    K9_SKIP_UNLESS_RUNAS_IS_SILENT();
    TempDir dir;
    const fs::path folder = dir.path() / u8path("Jätékok");
    fs::create_directories(folder);
    const fs::path out = folder / "runas.txt";
    // The parameters travel as one string, unlike the list for start_program, so the caller writes
    // the quotes itself.
    const std::string params = "report \"" + u8text(out) + "\" \"two words\" plain";
    const pf::Result r = pf::start_elevated(helper_program(), params, folder);
    EXPECT_TRUE(r) << r.message;
    // An elevated start returns a result but no child to wait for, so the report file is the sign
    // that the program ran.
    const auto text = wait_for_file(out);
    ASSERT_TRUE(text) << "the program started through runas wrote nothing";
    const Report report = parse_report(*text);
    EXPECT_EQ(report.args, (std::vector<std::string>{"two words", "plain"}));
    EXPECT_TRUE(fs::equivalent(u8path(report.cwd), folder)) << report.cwd;
}

TEST(Runas, MissingProgramIsAFailureThatNamesIt) {
    TempDir dir;
    const pf::Result r = pf::start_elevated(dir.path() / "no-such-program.exe", "", dir.path());
    EXPECT_FALSE(r);
    EXPECT_NE(r.error, 0);
    // A missing program has to stay distinct from a start that was declined, so that the caller
    // does not take the error for a choice of the user.
    EXPECT_FALSE(r.declined);
    EXPECT_NE(r.message.find("no-such-program.exe"), std::string::npos) << r.message;
}

// The wide environment: letters outside any code page come back as UTF-8.
TEST(Environment, NonAsciiValueComesBackAsUtf8) {
    const wchar_t* name = L"K9_TEST_VALUE";
    ASSERT_EQ(_wputenv_s(name, L"J\u00e1t\u00e9kok \u0151 \u6e38\u620f"), 0);
    // The expected text is written as UTF-8 bytes, so it does not depend on how the source is
    // encoded. For example, U+0151 becomes C5 91.
    EXPECT_EQ(pf::env("K9_TEST_VALUE"), std::optional<std::string>("J\xc3\xa1t\xc3\xa9kok \xc5\x91 \xe6\xb8\xb8\xe6\x88\x8f"));
    ASSERT_EQ(_wputenv_s(name, L""), 0);  // an empty value removes the variable
    EXPECT_EQ(pf::env("K9_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(pf::user_data_home(), std::nullopt);
}

TEST(ShellOpen, MissingFolderIsReportedWithItsPath) {
    TempDir dir;
    const auto r = pf::open_folder(dir.path() / u8path("nincs-ilyen-mappa-ő"));
    EXPECT_FALSE(r);
    // The result must carry an error number as well as the text, since callers may look at either.
    EXPECT_NE(r.error, 0);
    EXPECT_NE(r.message.find("nincs-ilyen-mappa-ő"), std::string::npos) << r.message;
}

TEST(ShellOpen, UrlOfAnUnknownSchemeIsReported) {
    const auto r = pf::open_url("k9-no-such-scheme://example");
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find("k9-no-such-scheme://example"), std::string::npos) << r.message;
}

TEST(Elevation, AgreesWithAdministratorsMembership) {
    // An elevated token holds the Administrators group enabled; a filtered one holds it
    // for deny only, which CheckTokenMembership does not count.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Builds the well-known SID of the Administrators group, S-1-5-32-544, from two
    // sub-authorities; the remaining zeros are unused places. The SID is allocated by the system
    // and must be returned with FreeSid.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                         0, 0, &admins));
    BOOL member = FALSE;
    // A null token means the caller's own: the thread's when it impersonates, otherwise that of
    // the process.
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    FreeSid(admins);
    EXPECT_EQ(pf::is_elevated(), member != FALSE);
}
