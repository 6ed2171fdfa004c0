#pragma once
// Everything the patcher needs of the operating system, behind one header.
// posix.cpp and windows.cpp implement it; nothing here throws across the boundary:
// operations report failures in their result (error number and the platform's text).
// Texts and paths are UTF-8; windows.cpp converts to wide characters at the API.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k9::platform {

namespace fs = std::filesystem;

struct Result {
    bool ok = true;
    int error = 0;        // errno / GetLastError(); 0 when not applicable
    std::string message;  // the platform's description of the failure
    // The start was refused because the program needs administrator rights (Windows
    // ERROR_ELEVATION_REQUIRED). Callers decide on this flag, never on the message text.
    bool elevation_required = false;
    // The player turned the administrator prompt down (Windows ERROR_CANCELLED; pkexec's
    // dismissed dialog, exit code 126), as opposed to a start that could not be made.
    bool declined = false;
    // A rename between two file systems (EXDEV, ERROR_NOT_SAME_DEVICE): the caller copies
    // beside the target and renames from there.
    bool cross_device = false;

    explicit operator bool() const { return ok; }
    static Result success() { return {}; }
    static Result failure(int error, std::string message) { return {false, error, std::move(message)}; }
};

// Absolute path of the running program's own file, links resolved; empty when unknown.
fs::path own_executable_path();

// The user's default locale name, e.g. "pt_BR" / "pt-BR"; empty when there is none.
// Windows: GetUserDefaultLocaleName. POSIX: LC_ALL, LC_MESSAGES, LANG in that order,
// where "C" and "POSIX" count as none.
std::string user_locale_name();

// The value of an environment variable as UTF-8; nothing when it is not set. Windows
// reads the wide environment: the narrow one turns letters outside the code page into "?".
std::optional<std::string> env(const std::string& name);

// The folder for a user's application data after the Windows ones (LOCALAPPDATA, APPDATA,
// PROGRAMDATA, read by the caller): POSIX $XDG_DATA_HOME, else "$HOME/.local/share", so
// stored data survives a reboot; nothing on Windows or when neither is set.
std::optional<fs::path> user_data_home();

// Lets everyone who may read `file` run it as a program (POSIX: adds the execute bit
// wherever a read bit is set). Windows has no such bit: success without a change.
Result set_executable(const fs::path& file);

// Gives `file` (about to replace `replaced`) the permissions of the regular file `replaced`,
// keeping the execute permissions `file` has already (a program published executable). No
// change when `replaced` is missing or no regular file (a link is not followed). Windows has
// no such permissions: success without a change.
Result keep_mode(const fs::path& replaced, const fs::path& file);

// Makes the files written below `folder` durable, before the caller records them as in place:
// one flush of the folder's whole file system where the system offers one (Linux: syncfs;
// other POSIX systems: sync). Windows: success without a call; there each file is placed
// with a write-through rename instead.
Result flush_file_system(const fs::path& folder);

// Makes one file's bytes, or a folder's entries (a rename in it), durable. POSIX: fsync.
// Windows: FlushFileBuffers for a file; a folder is success without a call (renames there
// are written through).
Result flush_file(const fs::path& path);

// Asks the system to start writing `length` bytes of `file` from `offset` to disk now, without
// waiting for them, so that the flush before the version file finds little left to do while
// the network was the slower side. Best effort, no result. Linux: sync_file_range; elsewhere
// nothing (Windows places each file with a write-through rename).
void start_writeback(const fs::path& file, std::int64_t offset, std::int64_t length);

// `text` (UTF-8) in lower case, letters of every script, one character for one (names
// compared without case, as Windows compares file names). Windows: CharLowerBuffW. POSIX:
// towlower in the C.UTF-8 locale. Bytes that are not UTF-8 stay as they are.
std::string lower_case(const std::string& text);

// Puts `from` in the place of `to` by one rename, replacing a file there. Windows:
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); while another process
// holds `to` (a sharing or lock violation, or access denied: the game, an antivirus scan)
// it is tried again for up to REPLACE_RETRY_S seconds, and a read-only `to` loses that
// attribute first. POSIX: rename(2). The failure text is "cannot replace <to>: " and the
// system's own message.
inline constexpr double REPLACE_RETRY_S = 2.0;
Result replace_file(const fs::path& from, const fs::path& to);

// A file of the update pass's own (a download, a staging file) opened by a name that is never
// followed through a link: whatever stands at a name in the game folder, nothing outside it is
// written. POSIX: O_NOFOLLOW, and a name that is no regular file is refused. Windows: the
// name itself is opened (FILE_FLAG_OPEN_REPARSE_POINT) and a reparse point (a symbolic link,
// a junction) or a folder is refused.
class NoFollowFile {
public:
    enum class Open {
        create_new,  // made here or not at all: any name that exists fails, a link too (O_EXCL, CREATE_NEW)
        append,      // a regular file that exists, read from its start, written at its end
        read,        // a regular file that exists, for reading
    };
    NoFollowFile() = default;
    ~NoFollowFile();
    NoFollowFile(NoFollowFile&& other) noexcept;
    NoFollowFile& operator=(NoFollowFile&& other) noexcept;
    NoFollowFile(const NoFollowFile&) = delete;
    NoFollowFile& operator=(const NoFollowFile&) = delete;

    // The failure text is "cannot open <file>: " and the cause (EEXIST for a name that exists).
    Result open(const fs::path& file, Open how);
    bool is_open() const { return handle_ != -1; }
    // All n bytes, at the end of the file; "cannot write <file>: " and the cause.
    Result write(const void* data, std::size_t n);
    // Up to n bytes from where the last read ended; `got` is 0 at the end of the file.
    Result read(void* data, std::size_t n, std::size_t& got);
    // Cuts the file to `size` bytes (a resumed download longer than the part kept).
    Result truncate(std::int64_t size);
    // The file's size now.
    Result size(std::int64_t& bytes);
    // Closes it; never throws. Safe to call twice.
    void close() noexcept;

private:
    fs::path path_;
    std::intptr_t handle_ = -1;
};

// Whether the name itself is a link, not followed: a symbolic link (POSIX); any reparse point,
// a junction included (Windows).
bool is_link(const fs::path& path);

// Removes the link itself, never what it leads to (Windows: a link to a folder or a junction
// goes as the folder entry it is). "cannot remove <path>: " and the cause.
Result remove_link(const fs::path& path);

// Removes `path` and, for a folder, everything below it, never entering a link: a link met
// on the way (a junction too) is removed itself, so nothing outside `path` goes. Success when
// nothing is there.
Result remove_tree(const fs::path& path);

// True when the process already has administrator rights (Windows) or is root (POSIX).
bool is_elevated();

// A started child process. Destroying it neither waits for nor ends the process.
class Child {
public:
    Child();
    ~Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool valid() const;
    // Exit code when the process has ended, nothing while it still runs (or is unknown).
    std::optional<int> poll();

    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct Started {
    Result result;
    Child child;
};

// Starts a program directly (no shell), each argument passed unchanged as one argument,
// in the given working folder (empty: inherit), without waiting. Windows: CreateProcessW.
Started start_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& workdir, bool no_window = false);

// Starts a whole command line through the system's command shell (cmd.exe /c, or
// /bin/sh -c) in the given working folder, without waiting.
Started start_shell(const std::string& command_line, const fs::path& workdir);

// Time limit of every command the platform layer runs to completion (tasklist, taskkill,
// capture helpers): a hung tool is ended and reported, so it cannot hold up a pass or a quit.
inline constexpr double COMMAND_TIME_LIMIT_S = 20.0;

// Runs a command without a console window, waits for it at most `time_limit_s` seconds,
// captures stdout and stderr. Past the limit the command (and what it started) is ended
// and the result is a failure that says so; the output read until then is kept.
struct Captured {
    Result result;
    int exit_code = -1;
    bool timed_out = false;
    std::string output;
};
Captured run_capture(const std::string& program, const std::vector<std::string>& args,
                     double time_limit_s = COMMAND_TIME_LIMIT_S);

// Starts `file` with administrator rights, without waiting; `params` is a parameter text
// by the Windows command-line rules. Windows: ShellExecuteW(nullptr, "runas", file,
// params, dir, SW_SHOWNORMAL). POSIX: pkexec with the parameters split by those rules;
// pkexec answers a refusal at once, so a pkexec still running after a short watch counts
// as started. A prompt the player turned down sets `declined`.
Result start_elevated(const fs::path& file, const std::string& params, const fs::path& dir);

// The game's running marker. Windows: a named mutex (probed with OpenMutexW and
// SYNCHRONIZE). POSIX: an exclusive lock held on "<name>.lock" in the user's runtime
// folder ($XDG_RUNTIME_DIR, else the temporary folder).
bool named_mutex_exists(const std::string& name);

// Holds the running marker for as long as the object lives (used by the stand-in
// games of the tests and the demo, the way a real game client does).
class NamedMutexHolder {
public:
    explicit NamedMutexHolder(const std::string& name);
    ~NamedMutexHolder();
    NamedMutexHolder(const NamedMutexHolder&) = delete;
    NamedMutexHolder& operator=(const NamedMutexHolder&) = delete;
    bool held() const;

private:
    std::intptr_t handle_ = -1;
};

// An exclusive lock on a file, held per open handle (two handles in one process exclude each
// other as two processes do) and dropped by the system when its holder ends, however it ends.
// The file itself stays. POSIX: flock. Windows: LockFileEx on the file's first byte.
class FileLock {
public:
    enum class State {
        held,         // this handle holds it
        busy,         // another handle holds it
        unavailable,  // the file cannot be opened or locked (error() says why)
    };
    enum class Open {
        existing,    // only a file that exists (missing: unavailable, ENOENT)
        create,      // made when missing, readable by every account whatever the umask
        create_new,  // made here or not at all (exists: unavailable, EEXIST)
    };
    FileLock() = default;
    FileLock(const fs::path& file, Open how);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    State state() const { return state_; }
    int error() const { return error_; }
    // The platform's description of error(), for failure texts.
    std::string error_text() const;
    // The file was not there (or its folder was not), as opposed to any other failure.
    bool missing() const;
    const fs::path& path() const { return path_; }
    // True while the path still names the locked file: nobody removed or replaced it
    // between its opening and its locking.
    bool still_at_path() const;
    void release();
    // Removes the file without a moment in which it is there unlocked, and lets go.
    void remove_and_release();

private:
    fs::path path_;
    State state_ = State::unavailable;
    int error_ = 0;
    std::intptr_t handle_ = -1;
};

// The file in the game folder that every copy of the patcher locks, whoever runs it and
// whatever its runtime and data folders.
inline constexpr const char* INSTANCE_LOCK_FILE = ".kelmora9-patcher.lock";

// One patcher per game folder: an exclusive lock on INSTANCE_LOCK_FILE in the game folder,
// held for the life of the object and dropped by the system when the process ends, however
// it ends. A folder the process may not write still works when the file is there (made by
// an earlier or elevated copy): a lock needs only read access. The file is made once and
// reused by every later start.
class InstanceLock {
public:
    enum class State {
        held,         // this process is the game folder's patcher
        busy,         // another process holds it
        unavailable,  // the lock cannot be made here; nothing is known
    };
    explicit InstanceLock(const fs::path& game_root);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    // A name derived from the resolved game root, for other per-folder objects (the
    // local socket by which a second start brings the first window to the front).
    const std::string& key() const { return key_; }
    // Lets go early: before handing over to an elevated copy of the same program.
    void release();

private:
    std::string key_;
    State state_ = State::unavailable;
    FileLock lock_;
};

// Removes the local-server sockets in `folder` whose names begin with `prefix` and that
// nobody listens on any more (left by a killed process), when they are older than
// `min_age_s` (a server binds a moment before it listens). Returns how many went. POSIX
// only: Windows' named pipes end with their process.
int remove_stale_local_sockets(const fs::path& folder, const std::string& prefix, double min_age_s);

// "kelmora9-patcher-" and 16 hexadecimal digits of a digest of the resolved game root
// (compared without regard to case on Windows).
std::string instance_key(const fs::path& game_root);

// The text of a resolved folder path that instance_key digests: two spellings of one
// folder give the same text (Windows: "\\" separators, no trailing one, lower case).
std::string folder_identity(const fs::path& resolved);

// Lets another process bring its window to the front (Windows grants that only to the
// process the player just started); nothing elsewhere.
void allow_window_activation();

// Process list by image name, compared without regard to case.
// Windows: "tasklist /FI "IMAGENAME eq {exe}" /NH". POSIX: /proc/*/comm and exe.
bool process_running(const std::string& image_name);

// The ids of the processes of that image name in a listing laid out as Linux's /proc (a
// folder per process id holding "exe" and "cmdline"), compared without regard to case, the
// calling process left out. A process that ends while it is looked at, or whose entries
// cannot be read, is simply not among them; never throws. process_running reads "/proc".
// Windows: none (there tasklist lists the processes).
std::vector<int> processes_in_listing(const fs::path& listing, const std::string& image_name);

// Ends every process of that image name and waits for the command to finish.
// Windows: "taskkill /IM {exe} /F". POSIX: SIGKILL.
void kill_processes(const std::string& image_name);

// Asks the system to end them with administrator rights, without waiting.
// Windows: ShellExecuteW "runas" "taskkill.exe" "/IM {exe} /F", show 0. POSIX: pkexec pkill.
void kill_processes_elevated(const std::string& image_name);

// Opens a folder in the file manager.
Result open_folder(const fs::path& folder);

// Opens a URL in the default web browser.
Result open_url(const std::string& url);

// What identifies a file's content without reading it: size, times at the file system's
// full resolution and the file's identity. Two equal stamps mean the file was neither
// written nor replaced between them (short of a writer that restores its times).
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970
    std::int64_t ctime_ns = 0;  // last change of data or metadata (POSIX ctime, Windows ChangeTime)
    std::uint64_t file_id = 0;  // inode; Windows file index
    std::uint64_t volume = 0;   // device; Windows volume serial number

    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, links followed; nothing when it cannot be read or is no
// regular file. POSIX: stat. Windows: GetFileInformationByHandle and FILE_BASIC_INFO.
std::optional<FileStamp> file_stamp(const fs::path& file);

// What a name itself is, a link not followed, with the stamp of a regular file: one system
// call where a look at the name and then at the file would take two (the everyday start
// looks at every listed file). POSIX: lstat. Windows: the link test, then file_stamp.
struct EntryStamp {
    enum class Kind { missing, regular, link, other, unreadable };
    Kind kind = Kind::missing;
    std::optional<FileStamp> stamp;  // of a regular file, when it could be read
};
EntryStamp entry_stamp(const fs::path& path);

// The proxy the system's settings give for one URL, as the system reports it; util/proxy_rules.h
// reads the lists into libcurl's proxy. Windows: WinHTTP's settings of the current user
// (WinHttpGetIEProxyConfigForCurrentUser); where they ask for auto-detection or name a
// configuration script, WinHttpGetProxyForUrl for the URL, and the manual settings when that
// finds nothing. POSIX: `none`, since libcurl's own proxy variables are the system's settings.
struct SystemProxy {
    enum class Kind {
        none,    // no system settings of this kind: libcurl's own rules apply
        direct,  // the settings say: no proxy
        listed,  // `proxy` (and `bypass`) as WinHTTP gives them
    };
    Kind kind = Kind::none;
    std::string proxy;   // "host:port", "http=host:port;https=host:port", ...
    std::string bypass;  // "<local>;*.example.net", ...
    std::string source;  // where it came from, for the log ("auto-detected", "script <url>", "settings")
};
SystemProxy system_proxy(const std::string& url);

// Sleep helper on a monotonic clock, in seconds.
void sleep_seconds(double seconds);

// Quotes one argument so that Windows programs split it back unchanged: wrapped in double
// quotes when it holds a blank or one of " \t&()[]{}^=;!'`~,|\"", with an inner double
// quote escaped and the backslashes before it (and at the end) doubled. An empty argument
// comes back empty; the callers decide what an empty one becomes.
std::string quote_windows_argument(const std::string& argument);

// Splits a parameter text the way Windows programs split their command line
// (CommandLineToArgvW rules for the arguments after the program name).
std::vector<std::string> split_command_line(const std::string& params);

}  // namespace k9::platform
