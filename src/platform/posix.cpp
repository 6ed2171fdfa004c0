// The platform layer on Linux: pkexec for elevation, the locale environment variables,
// /proc for processes, a lock file held by the game as its running marker, xdg-open.
#ifndef _WIN32

#include "platform/platform.h"
#include "util/errno_text.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <wctype.h>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Carries out the platform operations with direct system calls and a few standard library ones,
// copying an error number as soon as a call fails so that the failure text describes that call.
// Program starts of every kind go through one spawn helper, which leaves the new process for its
// caller to wait for or to ignore. Process searches, checks and kills share one walk over a
// listing laid out like /proc. Locks and running markers are flock locks bound to an open
// descriptor, so closing the descriptor or ending the process lets them go. Descriptors opened
// here are close-on-exec, which keeps a started program from inheriting a lock or a pipe end.
extern char** environ;

namespace k9::platform {

namespace {

// pkexec's exit code when the player dismissed the authentication dialog.
constexpr int PKEXEC_DISMISSED = 126;

// Takes the error as a number instead of reading errno, because building `what` allocates and may
// change errno; callers copy errno first. It also suits posix_spawn, which returns its error
// rather than setting errno.
Result errno_result(int err, const std::string& what) {
    return Result::failure(err, what + ": " + errno_text(err));
}

// posix_spawn with an optional working folder and optional output pipe.
struct SpawnOptions {
    fs::path workdir;
    int output_fd = -1;  // stdout and stderr go here when >= 0
    bool search_path = false;
    bool own_group = false;  // a process group of its own, so it can be ended with its children
};

// Returns 0 or an error number, and `pid` is meaningful only after 0. The child becomes the
// caller's to collect with waitpid.
int spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& opt,
          pid_t* pid) {
    // The strings own the bytes that argv points into, so argv is filled only once this vector is
    // complete: growing it later could move short strings and leave dangling pointers. Program
    // "pkexec" with one argument "/opt/a" gives {"pkexec", "/opt/a", nullptr}.
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before the program is executed, so the parent's own working
    // folder stays as it is.
    if (!opt.workdir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, opt.workdir.c_str());
    // The duplicates on 1 and 2 lose the close-on-exec flag and survive into the program, while
    // the original pipe descriptors close there. Input comes from /dev/null, so a tool that asks a
    // question reads end of file instead of waiting for an answer.
    if (opt.output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, opt.output_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, opt.output_fd, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's own pid. That is what lets run_capture
    // end the child and its helpers with kill(-pid).
    if (opt.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    int rc = opt.search_path ? posix_spawnp(pid, program.c_str(), &actions, &attr, argv.data(), environ)
                             : posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// A small file of /proc read whole by read(2), at most `limit` bytes; empty when it cannot be
// read. A stream would throw here: the read of a process that has just ended fails (ESRCH).
std::string read_proc_file(const fs::path& p, std::size_t limit = 64 * 1024) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    // A read may return less than was asked, so this goes on to the end of the file or to the
    // limit; the request is clipped so that the text cannot pass the limit. A failure part way
    // drops what was gathered, so callers see whole text or none.
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            out.clear();
            break;
        }
    }
    ::close(fd);
    return out;
}

fs::path runtime_dir() {
    // A variable that is set but empty counts as unset; otherwise the marker would land at a path
    // relative to the working folder.
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return path_from_utf8(x);
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return ec ? path_from_utf8("/tmp") : tmp;
}

// Both the probe and the holder of a running marker get their path here, so they agree on it.
// Separators become underscores to keep the name a single file in the runtime folder: "Local\Game"
// gives "Local_Game.lock".
fs::path marker_path(const std::string& name) {
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    return runtime_dir() / path_from_utf8(safe + ".lock");
}

// Every process whose image name (executable file name, or argv[0]'s base name) equals
// `image_name` without regard to case; the calling process excluded.
std::vector<pid_t> find_processes(const std::string& image_name, const fs::path& listing = "/proc") {
    std::vector<pid_t> found;
    // A process can have a command line that starts with a null byte, which yields an empty name
    // below; without this return an empty image name would match it.
    if (image_name.empty()) return found;
    const std::string want = ascii_lower(image_name);
    const pid_t self = getpid();
    std::error_code ec;
    // Stepped with an error code: a process that ends mid-listing must not throw.
    for (fs::directory_iterator it(listing, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string id = utf8_from_path(entry.path().filename());
        pid_t pid = 0;
        // The whole folder name has to be a number: "1234" passes, "self" does not parse and "12a"
        // stops short of its end. Zero and negative values are dropped too, since kill would take
        // them as process groups.
        const auto [last, parsed] = std::from_chars(id.data(), id.data() + id.size(), pid);
        if (id.empty() || parsed != std::errc() || last != id.data() + id.size() || pid <= 0) continue;
        if (pid == self) continue;
        std::vector<std::string> names;
        std::error_code lec;
        // The link can be unreadable, for instance for another account's process. Then only the
        // command line is left to compare.
        auto exe = utf8_from_path(fs::read_symlink(entry.path() / "exe", lec).filename());
        if (!lec) {
            // Linux adds this suffix to the link text once the running file has been removed or
            // replaced, as an update does. "game (deleted)" is cut back to "game", so a process
            // running the old file is still found.
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            names.push_back(exe);
        }
        const std::string cmdline = read_proc_file(entry.path() / "cmdline");
        // The arguments are separated by null bytes, so c_str() ends after the first one:
        // "/opt/k/game", null, "-x" gives "game". Both names are kept because argv[0] need not
        // match the file being executed.
        if (!cmdline.empty()) names.push_back(utf8_from_path(path_from_utf8(cmdline.c_str()).filename()));
        for (const auto& n : names) {
            if (ascii_lower(n) == want) {
                found.push_back(pid);
                // One match is enough; going on would list the same pid twice when both names
                // agree.
                break;
            }
        }
    }
    return found;
}

}  // namespace

// The outcome is stored because waitpid hands it out once. After that the system may give the pid
// to another process, so it must not be waited for again.
struct Child::Impl {
    pid_t pid = -1;
    std::optional<int> exit_code;
};

Child::Child() = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destructor and moves are defaulted here, after Impl is complete, because unique_ptr needs the
// full type to delete it. Destruction frees only the record and leaves the process alone.
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

bool Child::valid() const { return impl_ && impl_->pid > 0; }

// waitpid with WNOHANG returns 0 while the child runs, which leaves the exit code empty; an error
// does the same. An end by signal is reported the way shells do it, 128 plus the signal number, so
// SIGKILL (9) gives 137. Later calls return the stored code.
std::optional<int> Child::poll() {
    if (!valid()) return std::nullopt;
    if (impl_->exit_code) return impl_->exit_code;
    int status = 0;
    const pid_t r = waitpid(impl_->pid, &status, WNOHANG);
    if (r == impl_->pid) {
        if (WIFEXITED(status))
            impl_->exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            impl_->exit_code = 128 + WTERMSIG(status);
    }
    return impl_->exit_code;
}

fs::path own_executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::string user_locale_name() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // Empty variables are passed over, but the first one with a value decides alone: LC_ALL=C
        // together with LANG=pt_BR gives no locale. "C.UTF-8" counts as none too, because the
        // suffix is cut before the comparison.
        if (!v || !*v) continue;
        std::string name(v);
        // "pt_BR.UTF-8@euro" -> "pt_BR"
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX") return {};
        return name;
    }
    return {};
}

// A variable set to nothing comes back as an empty string, not as absent, so callers that treat
// both alike have to test for it, as user_data_home does.
std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> user_data_home() {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return path_from_utf8(*xdg);
    if (auto home = env("HOME"); home && !home->empty()) return path_from_utf8(*home) / ".local" / "share";
    return std::nullopt;
}

namespace {
// Writes one code point in one to four bytes, the lead byte carrying the high bits and each
// further byte six more. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29. The range
// is not checked; the caller passes decoded characters.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

std::string lower_case(const std::string& text) {
    // Made once, on first use, and kept for the life of the process; the program's own locale is
    // not touched. If the system lacks this locale the pointer is null, and only A to Z are
    // lowered below.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // This check has to come first: the loop trusts each lead byte for the length and reads the
    // following bytes without testing for the end of the text.
    if (!valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and 0x7F >> n masks off its length bits. For C3 89, n is
        // 2 and the mask 0x1F, so 3 is kept; shifting by six and adding 9 gives U+00C9, which is
        // lowered to U+00E9. The result is built in a new string because the lower-case form may
        // need a different number of bytes.
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8))
                              : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        i += n;
    }
    return out;
}

Result replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Result::success();
    const int err = errno;
    Result r = errno_result(err, "cannot replace " + utf8_from_path(to));
    r.cross_device = err == EXDEV;
    return r;
}

Result set_executable(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        const int err = errno;
        return errno_result(err, "cannot read the mode of " + utf8_from_path(file));
    }
    // Execute wherever read is allowed: r--r----- becomes r-xr-x---.
    const mode_t exec = (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
    // Skipping a chmod that would change nothing also avoids its failure on a file another account
    // owns.
    if ((st.st_mode & exec) == exec) return Result::success();
    // The mask 07777 carries the existing set-id and sticky bits over, so execute bits are only
    // added.
    if (::chmod(file.c_str(), (st.st_mode & 07777) | exec) != 0) {
        const int err = errno;
        return errno_result(err, "cannot make " + utf8_from_path(file) + " executable");
    }
    return Result::success();
}

Result keep_mode(const fs::path& replaced, const fs::path& file) {
    struct stat old {}, now {};
    // Any failure to look at `replaced` counts as nothing to keep, so a first installation
    // succeeds without a change.
    if (::lstat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return Result::success();
    if (::lstat(file.c_str(), &now) != 0) {
        const int err = errno;
        return errno_result(err, "cannot read the mode of " + utf8_from_path(file));
    }
    // Permissions only: set-id bits are never carried to a file the network brought.
    const mode_t mode = (old.st_mode & 0777) | (now.st_mode & 0111);
    // An old mode of 0640 and a new file at 0755 give 0640 | 0111 = 0751. The comparison covers
    // 07777, so a new file with a set-id bit is not taken as equal, and the chmod clears that bit.
    if ((now.st_mode & 07777) == mode) return Result::success();
    if (::chmod(file.c_str(), mode) != 0) {
        const int err = errno;
        return errno_result(err, "cannot set the mode of " + utf8_from_path(file));
    }
    return Result::success();
}

Result flush_file_system(const fs::path& folder) {
#ifdef __linux__
    // syncfs accepts any descriptor on the file system, so opening the folder is enough to flush
    // everything written below it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return errno_result(err, "cannot open " + utf8_from_path(folder));
    }
    const int rc = ::syncfs(fd);
    // Copied before close, which may overwrite errno. The value means something only when rc is
    // not 0.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return errno_result(err, "cannot flush the file system of " + utf8_from_path(folder));
#else
    (void)folder;
    ::sync();
#endif
    return Result::success();
}

Result flush_file(const fs::path& path) {
    // Read-only access serves both uses: a folder cannot be opened for writing, and fsync here
    // needs no write access.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return errno_result(err, "cannot open " + utf8_from_path(path));
    }
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return errno_result(err, "cannot flush " + utf8_from_path(path));
    return Result::success();
}

void start_writeback(const fs::path& file, std::int64_t offset, std::int64_t length) {
#ifdef __linux__
    // Failures are ignored because this is only a head start. It does not wait and does not write
    // the file's metadata, so a flush is still needed before the file counts as durable.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

NoFollowFile::~NoFollowFile() { close(); }

NoFollowFile::NoFollowFile(NoFollowFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    // The source must give up the number; otherwise both destructors would close it, the second
    // time perhaps hitting an unrelated file that has since received the same descriptor.
    other.handle_ = -1;
}

NoFollowFile& NoFollowFile::operator=(NoFollowFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

Result NoFollowFile::open(const fs::path& file, Open how) {
    // Reusing an object drops its earlier file first. If this open then fails, handle_ stays -1
    // and is_open() is false, while path_ already names the new file.
    close();
    path_ = file;
    // O_NONBLOCK: a FIFO planted at the name must not hold the open; it is refused below.
    const int flags = how == Open::create_new ? O_WRONLY | O_CREAT | O_EXCL
                      : how == Open::append   ? O_RDWR | O_APPEND | O_NONBLOCK
                                              : O_RDONLY | O_NONBLOCK;
    // In append mode O_RDWR allows reading from the start, while O_APPEND sends each write to the
    // end wherever reading has got to. The 0666 is narrowed by the umask and matters only when the
    // file is created.
    const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        // A link at the name fails with ELOOP; said as what it is.
        return err == ELOOP ? Result::failure(err, "cannot open " + utf8_from_path(file) +
                                                       ": it is a symbolic link, which is not followed")
                            : errno_result(err, "cannot open " + utf8_from_path(file));
    }
    // The opened descriptor is examined, not the name, so a name exchanged in the meantime cannot
    // change the answer. A folder opened for reading gets this far and is refused here.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result::failure(EINVAL, "cannot open " + utf8_from_path(file) + ": it is not a regular file");
    }
    // O_NONBLOCK was needed only for the opening, so it is taken off again for normal reads and
    // writes. create_new did not set it.
    if (how != Open::create_new) {
        if (const int now = ::fcntl(fd, F_GETFL); now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    }
    handle_ = fd;
    return Result::success();
}

Result NoFollowFile::write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    // write may accept only part of the data, so the rest is offered again from where it stopped.
    // When it fails, the bytes accepted earlier are already in the file.
    while (n > 0) {
        const ssize_t w = ::write(static_cast<int>(handle_), p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            return errno_result(err, "cannot write " + utf8_from_path(path_));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return Result::success();
}

// One successful read is enough, so `got` may be less than n before the end of the file; callers
// repeat until it is 0. Only an interruption by a signal is retried here.
Result NoFollowFile::read(void* data, std::size_t n, std::size_t& got) {
    for (;;) {
        const ssize_t r = ::read(static_cast<int>(handle_), data, n);
        if (r >= 0) {
            got = static_cast<std::size_t>(r);
            return Result::success();
        }
        if (errno != EINTR) {
            const int err = errno;
            got = 0;
            return errno_result(err, "cannot read " + utf8_from_path(path_));
        }
    }
}

// Needs a file opened with create_new or append, as a read-only descriptor cannot be cut. The read
// position does not move, and a size beyond the end would extend the file with zeros.
Result NoFollowFile::truncate(std::int64_t size) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0) return Result::success();
    const int err = errno;
    return errno_result(err, "cannot cut " + utf8_from_path(path_));
}

Result NoFollowFile::size(std::int64_t& bytes) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        const int err = errno;
        return errno_result(err, "cannot read the size of " + utf8_from_path(path_));
    }
    bytes = static_cast<std::int64_t>(st.st_size);
    return Result::success();
}

void NoFollowFile::close() noexcept {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    // Resetting the handle makes a second close, or the destructor after it, do nothing.
    handle_ = -1;
}

bool is_link(const fs::path& path) {
    struct stat st {};
    // A name that is missing or cannot be examined also gives false, so false does not mean that
    // something is there.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result remove_link(const fs::path& path) {
    // unlink acts on the name itself, so the target of a link is untouched. A real folder at the
    // name makes it fail.
    if (::unlink(path.c_str()) == 0) return Result::success();
    const int err = errno;
    return errno_result(err, "cannot remove " + utf8_from_path(path));
}

Result remove_tree(const fs::path& path) {
    // The library's removal walks by lstat here: a link inside is removed, not entered.
    std::error_code ec;
    // A missing path is no error to remove_all. A failure part way leaves behind whatever had not
    // been removed yet.
    fs::remove_all(path, ec);
    if (!ec) return Result::success();
    return Result::failure(ec.value(), "cannot remove " + utf8_from_path(path) + ": " + ec.message());
}

bool is_elevated() { return geteuid() == 0; }

Started start_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& workdir,
                      bool /*no_window*/) {
    Started s;
    pid_t pid = -1;
    SpawnOptions opt;
    opt.workdir = workdir;
    // A bare command name ("powershell") is looked up in PATH, as on Windows; a path is
    // taken as it is.
    const std::string text = utf8_from_path(program);
    // "xdg-open" has no slash and is searched for in PATH; "./game" has one and is used as given.
    opt.search_path = text.find('/') == std::string::npos;
    const int rc = spawn(text, args, opt, &pid);
    // posix_spawn returns its error directly. On failure the Child stays empty, so valid() is
    // false and poll() gives nothing.
    if (rc != 0) {
        s.result = errno_result(rc, "cannot start " + text);
        return s;
    }
    auto impl = std::make_unique<Child::Impl>();
    impl->pid = pid;
    s.child = Child(std::move(impl));
    return s;
}

Started start_shell(const std::string& command_line, const fs::path& workdir) {
    // The command line travels as one argument, leaving quoting and splitting to the shell.
    // Success means only that the shell started; an unknown command shows later as the shell's
    // exit code, 127.
    return start_program("/bin/sh", {"-c", command_line}, workdir);
}

Captured run_capture(const std::string& program, const std::vector<std::string>& args, double time_limit_s) {
    Captured c;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        c.result = errno_result(err, "cannot create a pipe for " + program);
        return c;
    }
    SpawnOptions opt;
    opt.output_fd = fds[1];
    opt.search_path = true;
    opt.own_group = true;
    pid_t pid = -1;
    const int rc = spawn(program, args, opt, &pid);
    // The parent's copy of the write end has to go, or the read below would never see the end of
    // the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        c.result = errno_result(rc, "cannot start " + program);
        return c;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(time_limit_s));
    char buf[65536];
    // Until every writer has closed the pipe (the command and anything it started), or
    // the time limit.
    for (;;) {
        // The remaining time is worked out anew in each round, so interruptions and partial output
        // cannot stretch the limit. A single poll waits at most 1000 ms, or less near the end:
        // with 250 ms left it waits 250.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            c.timed_out = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        // Nothing arrived in this slice or a signal interrupted it; the next round checks the
        // limit again.
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            c.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    if (c.timed_out) ::kill(-pid, SIGKILL);  // the whole group: a helper it started may hold the pipe
    int status = 0;
    // The output is complete; the command itself must end within the same limit.
    for (;;) {
        // The command can close its output and keep running, so its end is awaited separately.
        // After a kill the loop continues until waitpid has collected the process, which leaves no
        // zombie.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        // The flag keeps the group from being killed again in each round after the limit.
        if (clock::now() >= deadline && !c.timed_out) {
            c.timed_out = true;
            ::kill(-pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // exit_code stays -1 here, and output keeps what had arrived. The seconds are cut to a whole
    // number in the text, so 2.5 reads as "2 s".
    if (c.timed_out) {
        c.result = Result::failure(ETIMEDOUT, program + " did not finish within " +
                                                  std::to_string(static_cast<long long>(time_limit_s)) +
                                                  " s and was ended");
        return c;
    }
    c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

Result start_elevated(const fs::path& file, const std::string& params, const fs::path& dir) {
    // pkexec runs the program as its child and only returns when it ends, or at once when
    // authorisation fails. A refusal therefore shows within a short watch; a pkexec still
    // running after it means the elevated program is up.
    const std::string program = utf8_from_path(file);
    // pkexec takes the program as its first argument and the program's own arguments after it,
    // each already separated, so no shell splits them again.
    std::vector<std::string> args{program};
    for (auto& a : split_command_line(params)) args.push_back(std::move(a));
    pid_t pid = -1;
    SpawnOptions opt;
    opt.workdir = dir;
    opt.search_path = true;
    if (const int rc = spawn("pkexec", args, opt, &pid); rc != 0)
        return errno_result(rc, "cannot start " + program + " as administrator: pkexec");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // A look every 20 ms for 2 seconds, about a hundred at most, so a refusal is noticed quickly
    // without keeping the processor busy.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno != EINTR) {
            const int err = errno;
            return errno_result(err, "cannot watch pkexec for " + program);
        }
        if (r == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Exit code 0 within the watch means the elevated program ran and has already
            // finished, which counts as started.
            if (code == 0) return Result::success();
            if (code == PKEXEC_DISMISSED) {
                Result declined = Result::failure(ECANCELED, "the administrator prompt for " + program + " was declined");
                declined.declined = true;
                return declined;
            }
            return Result::failure(EPERM, "pkexec did not start " + program + " as administrator (exit code " +
                                              std::to_string(code) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Result::success();
}

// Tries a shared lock without waiting, which fails with EWOULDBLOCK only while someone holds the
// exclusive one. Probes running side by side therefore do not mistake each other for the game. The
// file is not created, and a file left over without a lock counts as not running.
bool named_mutex_exists(const std::string& name) {
    const int fd = open(marker_path(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // also drops our shared lock if we got one
    return held;
}

// Failure is silent: if the file cannot be opened or is locked already, handle_ stays -1 and
// held() is false. The destructor closes the descriptor but leaves the file, which is harmless
// because the lock is the marker, not the file.
NamedMutexHolder::NamedMutexHolder(const std::string& name) {
    const int fd = open(marker_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    handle_ = fd;
}

NamedMutexHolder::~NamedMutexHolder() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool NamedMutexHolder::held() const { return handle_ >= 0; }

// The text is used unchanged, case included, so two spellings match only if the caller has
// resolved the path beforehand.
std::string folder_identity(const fs::path& resolved) { return utf8_from_path(resolved); }

FileLock::FileLock(const fs::path& file, Open how) : path_(file) {
    // Close-on-exec: a program started by the holder (the game) must not keep the lock alive.
    int fd = -1;
    bool created = false;
    if (how != Open::existing) {
        // O_EXCL tells whether this call made the file, and only then is its mode set below. If
        // the file exists already, `create` falls through to opening it, while `create_new` stops
        // with EEXIST.
        fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (fd < 0 && (errno != EEXIST || how == Open::create_new)) {
            error_ = errno;
            return;
        }
    }
    if (fd < 0) fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    // Made by another account, or in a folder this process may only read: a lock needs
    // no more than read access.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    if (created) (void)fchmod(fd, 0644);  // whatever the umask, other accounts may open it
    // Does not wait: EWOULDBLOCK means another handle has the lock and gives `busy`; any other
    // error gives `unavailable`. handle_ is set only after success, so a stored handle implies the
    // lock is held.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno;
        state_ = error_ == EWOULDBLOCK ? State::busy : State::unavailable;
        close(fd);
        return;
    }
    handle_ = fd;
    state_ = State::held;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), state_(other.state_), error_(other.error_), handle_(other.handle_) {
    // With the handle gone, the source's destructor cannot close the descriptor and drop the lock
    // that has just moved.
    other.handle_ = -1;
    other.state_ = State::unavailable;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        state_ = other.state_;
        error_ = other.error_;
        handle_ = other.handle_;
        other.handle_ = -1;
        other.state_ = State::unavailable;
    }
    return *this;
}

std::string FileLock::error_text() const { return errno_text(error_); }

bool FileLock::missing() const { return error_ == ENOENT; }

// Compares the locked descriptor with what the path names now, by device and inode, since inode
// numbers repeat across file systems. If another process deletes the file and makes a new one
// between our open and our flock, we hold a lock on a file without a name, and this returns false.
bool FileLock::still_at_path() const {
    if (handle_ < 0) return false;
    struct stat held {}, named {};
    if (fstat(static_cast<int>(handle_), &held) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Closing the descriptor drops the flock, so no separate unlock is needed. Only `held` is changed;
// a `busy` result stays readable afterwards.
void FileLock::release() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    handle_ = -1;
    if (state_ == State::held) state_ = State::unavailable;
}

void FileLock::remove_and_release() {
    // Unlinked while still locked: whoever opens the name afterwards finds nothing. A name
    // that no longer leads to the locked file is another's and stays.
    if (still_at_path()) (void)unlink(path_.c_str());
    release();
}

int remove_stale_local_sockets(const fs::path& folder, const std::string& prefix, double min_age_s) {
    int removed = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (utf8_from_path(p.filename()).rfind(prefix, 0) != 0) continue;
        std::error_code e;
        // symlink_status looks at the name itself, so a link to a socket is left alone.
        if (!fs::is_socket(it->symlink_status(e)) || e) continue;
        const auto written = fs::last_write_time(p, e);
        // With a minimum age of 10 seconds, a socket written 3 seconds ago is kept, as its server
        // may not be listening yet.
        if (e || std::chrono::duration<double>(now - written).count() < min_age_s) continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string text = p.native();
        // The path and its closing null byte must fit into sun_path; a cut name would test a
        // different socket.
        if (text.size() >= sizeof addr.sun_path) continue;
        std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
        // Non-blocking, so a server with a full backlog answers with an error at once instead of
        // holding up this loop.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Refused: nobody listens there. Anything else (accepted, backlog full) is alive.
        const bool stale = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
        close(fd);
        // Counts only files this call really removed; one that somebody else removed first is not
        // included.
        if (stale && fs::remove(p, e) && !e) ++removed;
    }
    return removed;
}

void allow_window_activation() {}

std::vector<int> processes_in_listing(const fs::path& listing, const std::string& image_name) {
    const std::vector<pid_t> found = find_processes(image_name, listing);
    return std::vector<int>(found.begin(), found.end());
}

bool process_running(const std::string& image_name) { return !find_processes(image_name).empty(); }

void kill_processes(const std::string& image_name) {
    // Failures are ignored, so a process of another account may survive. SIGKILL gives the
    // programs no chance to save anything.
    for (pid_t pid : find_processes(image_name)) ::kill(pid, SIGKILL);
}

// The ids are looked up before elevation and passed to a single pkexec call, so the player sees
// one prompt for all of them: pids 410 and 977 give "/bin/kill -KILL 410 977".
void kill_processes_elevated(const std::string& image_name) {
    std::vector<std::string> args{"/bin/kill", "-KILL"};
    for (pid_t pid : find_processes(image_name)) args.push_back(std::to_string(pid));
    // Two entries are just the command and its signal, meaning no process matched, and no prompt
    // is shown.
    if (args.size() == 2) return;
    pid_t pid = -1;
    SpawnOptions opt;
    opt.search_path = true;
    spawn("pkexec", args, opt, &pid);  // not waited for, like the Windows prompt
}

Result open_folder(const fs::path& folder) {
    auto s = start_program(path_from_utf8("/usr/bin/xdg-open"), {utf8_from_path(folder)}, {});
    // Tells only whether xdg-open was started, not whether a file manager opened. The Child is
    // dropped without ending the process.
    return s.result;
}

Result open_url(const std::string& url) {
    auto s = start_program("/usr/bin/xdg-open", {url}, {});
    return s.result;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
    FileStamp s;
    s.size = static_cast<std::int64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication so that the product fits: 5 s and
    // 20 ns give 5000000020.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.file_id = static_cast<std::uint64_t>(st.st_ino);
    s.volume = static_cast<std::uint64_t>(st.st_dev);
    return s;
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

EntryStamp entry_stamp(const fs::path& path) {
    EntryStamp e;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that part of the path is a file, so nothing can exist below it and the
        // name is missing. Other errors, such as a refused permission, give `unreadable`, so that
        // a file which may exist is not taken for a missing one.
        e.kind = errno == ENOENT || errno == ENOTDIR ? EntryStamp::Kind::missing : EntryStamp::Kind::unreadable;
        return e;
    }
    if (S_ISLNK(st.st_mode)) {
        e.kind = EntryStamp::Kind::link;
    } else if (!S_ISREG(st.st_mode)) {
        e.kind = EntryStamp::Kind::other;
    } else {
        e.kind = EntryStamp::Kind::regular;
        e.stamp = stamp_of(st);
    }
    return e;
}

SystemProxy system_proxy(const std::string&) { return {}; }

void sleep_seconds(double seconds) {
    // Zero and negative times return at once.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace k9::platform

#endif  // !_WIN32
