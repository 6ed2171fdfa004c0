/*
 * Lets a test build files in a folder of its own, start a program on them and look at what came
 * back. A test usually creates a ToolTempDir, fills it with put_file, hands its paths to run_tool
 * and reads the results with slurp. Names made from the process id and a counter keep tests that
 * run at once out of each other's files. PortTurn stands apart: a test holds it for as long as it
 * uses a fixed port.
 */
#pragma once
// Running the operator tools as real processes: exit code, output, a bounded wait.
// Also a temporary folder and small file helpers for the tools tests.

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. run_tool passes it on unchanged, so tools inherit
// the test's environment.
extern char** environ;

namespace k9::test {

namespace fs = std::filesystem;

class ToolTempDir {
public:
    explicit ToolTempDir(const std::string& tag) {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() / ("k9-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A folder left by an earlier process with the same id would have the same name, so it is
        // cleared first.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ToolTempDir() {
        // With an error_code a failed removal is ignored; an exception leaving a destructor would
        // end the test process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ToolTempDir(const ToolTempDir&) = delete;
    ToolTempDir& operator=(const ToolTempDir&) = delete;
    const fs::path& path() const { return path_; }
    // `rel` must be relative: joining an absolute path would replace the temporary folder
    // altogether.
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void put_file(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic bytes that deflate cannot shrink much.
inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    // The + 1 gives seed 0 a state of 1; from a state of 0 the shifts and xors below would produce
    // only zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// ctest runs the cases of one file as separate processes, maybe at once: a fixed port is
// taken in turn, under a lock that ends with the process at the latest.
class PortTurn {
public:
    // The lock belongs to the open file, which an inherited descriptor would share. O_CLOEXEC
    // keeps it out of started programs, so one that outlives the test cannot hold the port's turn.
    explicit PortTurn(int port)
        : fd_(::open(("/tmp/k9-test-port-" + std::to_string(port) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0666)) {
        // Blocks until the process holding the lock closes its descriptor or ends.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~PortTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;

private:
    int fd_;
};

inline fs::path bin(const std::string& name) { return fs::path(K9_BIN_DIR) / name; }

struct ToolRun {
    int exit_code = -1;  // 128 + signal when killed
    bool timed_out = false;
    std::string output;  // stdout and stderr together
    double seconds = 0;
};

// Starts `program` in `workdir`, waits at most `limit_s` (then kills it), returns what it did.
inline ToolRun run_tool(const fs::path& program, const std::vector<std::string>& args, const fs::path& workdir = {},
                        double limit_s = 120) {
    static std::atomic<int> counter{0};
    const fs::path out_file =
        fs::temp_directory_path() / ("k9-tool-out-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers into `words`, taken only after the last word was added, since growing the vector
    // could move the strings.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));

    ToolRun r;
    int status = 0;
    for (;;) {
        // WNOHANG returns at once while the tool is running, which lets the loop check the time
        // limit about every 10 ms.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() - started > std::chrono::duration<double>(limit_s)) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A tool that exits with 3 gives 3; one killed at the limit by SIGKILL, signal 9, gives 128 +
    // 9 = 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the tool has been waited for, so its own output is complete.
    r.output = slurp(out_file);
    std::error_code ec;
    fs::remove(out_file, ec);
    return r;
}

}  // namespace k9::test
