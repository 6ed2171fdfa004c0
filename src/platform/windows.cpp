// Windows implementation of the platform layer: wide-character Win32 calls throughout,
// UTF-8 converted to UTF-16 at the boundary so paths with any letters work.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include "platform/platform.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace k9::platform {

namespace {

constexpr DWORD MUTEX_SYNCHRONIZE = 0x00100000;  // SYNCHRONIZE: enough to see that it exists
constexpr DWORD NO_WINDOW = 0x08000000;          // CREATE_NO_WINDOW
constexpr int LOCALE_NAME_CHARS = 85;            // LOCALE_NAME_MAX_LENGTH
constexpr DWORD ELEVATION_REQUIRED = 740;        // ERROR_ELEVATION_REQUIRED (not in every SDK's headers)

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string path_text(const fs::path& p) { return narrow(p.wstring()); }

// The system's text for an error number, with the number itself so callers can match it
// (a start refused with 740 needs elevation).
std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring(L"Unknown error");
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    return narrow(text) + " (Windows error " + std::to_string(code) + ")";
}

Result failure(DWORD code, const std::string& what) {
    Result r = Result::failure(static_cast<int>(code), what + ": " + error_text(code));
    r.elevation_required = code == ELEVATION_REQUIRED;
    return r;
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE release() { HANDLE h = h_; h_ = nullptr; return h; }

private:
    HANDLE h_;
};

// Quotes one argument so that CommandLineToArgvW (and the C runtime) give it back
// unchanged: backslashes are doubled only before a double quote and at the end.
std::wstring quote_arg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// The program name is parsed by simpler rules (no escapes): plain double quotes suffice.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) line += L" " + quote_arg(widen(a));
    return line;
}

// The process's environment block, which SetEnvironmentVariableW and _wputenv_s both
// change; nothing when the variable is not set.
std::optional<std::wstring> environment(const std::wstring& name) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    for (;;) {
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        std::wstring value(n, L'\0');
        SetLastError(0);
        const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
        if (got < n) {
            if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            value.resize(got);
            return value;
        }
        n = got;  // it grew in between: try again with the new size
    }
}

std::wstring system_directory() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring search_in(const std::wstring& folders, const std::wstring& name) {
    if (folders.empty()) return {};
    std::wstring found(32768, L'\0');
    const DWORD n = SearchPathW(folders.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                found.data(), nullptr);
    if (n == 0 || n >= found.size()) return {};
    found.resize(n);
    return found;
}

// A bare command name ("tasklist", "powershell") is looked up in the system folder, then
// in PATH; never in the program's own folder or the working folder, where downloaded
// game files live. A name with a folder part is taken as it is.
std::wstring resolve_program(const std::wstring& program) {
    if (program.find_first_of(L"\\/:") != std::wstring::npos) return program;
    std::wstring found = search_in(system_directory(), program);
    if (found.empty()) found = search_in(environment(L"PATH").value_or(std::wstring()), program);
    return found;
}

struct Process {
    Result result;
    Handle process;
};

Process create_process(const std::wstring& application, std::wstring line, const fs::path& workdir,
                       DWORD flags, STARTUPINFOW* startup, bool inherit, const std::string& shown) {
    STARTUPINFOW plain{};
    plain.cb = sizeof plain;
    if (!startup) startup = &plain;
    PROCESS_INFORMATION pi{};
    const std::wstring dir = workdir.empty() ? std::wstring() : workdir.wstring();
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, flags,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), startup, &pi)) {
        const DWORD err = GetLastError();
        std::string what = "Cannot start " + shown;
        if (!dir.empty()) what += " in " + path_text(workdir);
        return {failure(err, what), Handle()};
    }
    CloseHandle(pi.hThread);
    return {Result::success(), Handle(pi.hProcess)};
}

// Output of a console command: UTF-8 when it is valid UTF-8, else the OEM code page
// that console programs write to pipes.
std::string decode_output(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n = static_cast<int>(bytes.size());
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0) > 0) return bytes;
    const UINT cp = GetOEMCP();
    const int wn = MultiByteToWideChar(cp, 0, bytes.data(), n, nullptr, 0);
    std::wstring w(static_cast<size_t>(wn), L'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), n, w.data(), wn);
    return narrow(w);
}

std::wstring lower(const std::wstring& s) {
    std::wstring out = s;
    if (!out.empty()) CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

// ShellExecuteW may hand the work to shell extensions, which need COM on the calling
// thread; a thread that has it already keeps its own.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

std::intptr_t shell_execute(const wchar_t* verb, const std::wstring& file, const std::wstring& params,
                            const std::wstring& dir, int show) {
    ComScope com;
    HINSTANCE r = ShellExecuteW(nullptr, verb, file.c_str(), params.empty() ? nullptr : params.c_str(),
                                dir.empty() ? nullptr : dir.c_str(), show);
    return reinterpret_cast<std::intptr_t>(r);
}

// ShellExecuteW reports errors as its return value (32 or less); GetLastError is
// usually set as well and is more precise.
Result shell_failure(std::intptr_t r, const std::string& what) {
    DWORD code = GetLastError();
    if (code == 0) code = static_cast<DWORD>(r);
    return failure(code, what);
}

}  // namespace

fs::path own_executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }

    Handle file(CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return fs::path(buf);
    const DWORD need = GetFinalPathNameByHandleW(file.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (need == 0) return fs::path(buf);
    std::wstring final_path(need, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(file.get(), final_path.data(), need,
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0 || got >= need) return fs::path(buf);
    final_path.resize(got);

    // Drop the \\?\ prefix while the path is short enough to work without it; a long
    // path keeps it, so wide calls on it keep working.
    const std::wstring unc = L"\\\\?\\UNC\\";
    const std::wstring local = L"\\\\?\\";
    std::wstring plain = final_path;
    if (final_path.rfind(unc, 0) == 0)
        plain = L"\\\\" + final_path.substr(unc.size());
    else if (final_path.rfind(local, 0) == 0)
        plain = final_path.substr(local.size());
    return fs::path(plain.size() < MAX_PATH ? plain : final_path);
}

std::string user_locale_name() {
    wchar_t buf[LOCALE_NAME_CHARS] = {};
    if (GetUserDefaultLocaleName(buf, LOCALE_NAME_CHARS) == 0) return {};
    return narrow(buf);
}

std::optional<std::string> env(const std::string& name) {
    const std::optional<std::wstring> value = environment(widen(name));
    if (!value) return std::nullopt;
    return narrow(*value);
}

std::optional<fs::path> user_data_home() { return std::nullopt; }

std::string lower_case(const std::string& text) {
    // Invalid UTF-8 would come back changed from the round trip: such text stays as it is.
    if (text.empty() || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0))
        return text;
    return narrow(lower(widen(text)));
}

Result replace_file(const fs::path& from, const fs::path& to) {
    const std::wstring source = from.wstring();
    const std::wstring target = to.wstring();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(REPLACE_RETRY_S);
    for (;;) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return Result::success();
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            // A read-only file refuses to be replaced; the file is ours to change.
            const DWORD attributes = GetFileAttributesW(target.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
                !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
                continue;
        }
        // Held open by another process: the game, or a scanner that opened it a moment ago.
        const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
        if (!held || std::chrono::steady_clock::now() >= give_up) {
            Result r = failure(code, "cannot replace " + path_text(to));
            r.cross_device = code == ERROR_NOT_SAME_DEVICE;
            return r;
        }
        Sleep(100);
    }
}

Result set_executable(const fs::path&) { return Result::success(); }

Result keep_mode(const fs::path&, const fs::path&) { return Result::success(); }

Result flush_file_system(const fs::path&) { return Result::success(); }

Result flush_file(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Result::success();
    Handle file(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failure(GetLastError(), "cannot open " + path_text(path));
    if (!FlushFileBuffers(file.get())) return failure(GetLastError(), "cannot flush " + path_text(path));
    return Result::success();
}

void start_writeback(const fs::path&, std::int64_t, std::int64_t) {}

NoFollowFile::~NoFollowFile() { close(); }

NoFollowFile::NoFollowFile(NoFollowFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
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
    close();
    path_ = file;
    const DWORD access = how == Open::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD disposition = how == Open::create_new ? CREATE_NEW : OPEN_EXISTING;
    // The name itself, never what a reparse point at it leads to; shared as the C library
    // shares a file it opens, and for deleting, so the file can be renamed into its place.
    HANDLE h = CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure(GetLastError(), "cannot open " + path_text(file));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        return failure(err, "cannot open " + path_text(file));
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return Result::failure(static_cast<int>(ERROR_ACCESS_DENIED),
                               "cannot open " + path_text(file) + ": it is a link or a folder, which is not followed");
    }
    if (how == Open::append) {
        LARGE_INTEGER zero{};
        SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return Result::success();
}

Result NoFollowFile::write(const void* data, std::size_t n) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // At the end, wherever the reads have got to.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return failure(GetLastError(), "cannot write " + path_text(path_));
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, p, step, &written, nullptr)) return failure(GetLastError(), "cannot write " + path_text(path_));
        p += written;
        n -= written;
    }
    return Result::success();
}

Result NoFollowFile::read(void* data, std::size_t n, std::size_t& got) {
    DWORD read_bytes = 0;
    const DWORD step = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, step, &read_bytes, nullptr)) {
        got = 0;
        return failure(GetLastError(), "cannot read " + path_text(path_));
    }
    got = read_bytes;
    return Result::success();
}

Result NoFollowFile::truncate(std::int64_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER at{};
    at.QuadPart = size;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return failure(GetLastError(), "cannot cut " + path_text(path_));
    return Result::success();
}

Result NoFollowFile::size(std::int64_t& bytes) {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &li))
        return failure(GetLastError(), "cannot read the size of " + path_text(path_));
    bytes = li.QuadPart;
    return Result::success();
}

void NoFollowFile::close() noexcept {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool is_link(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result remove_link(const fs::path& path) {
    const std::wstring name = path.wstring();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // A link to a folder, or a junction, is a folder entry: removing it leaves what it leads to.
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return Result::success();
    return failure(GetLastError(), "cannot remove " + path_text(path));
}

Result remove_tree(const fs::path& path) {
    const std::wstring name = path.wstring();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Result::success();
        return failure(err, "cannot remove " + path_text(path));
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return remove_link(path);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        if (DeleteFileW(name.c_str())) return Result::success();
        return failure(GetLastError(), "cannot remove " + path_text(path));
    }
    // The folder's entries by the system's own listing, each judged by its own attributes:
    // the C++ library's walk would follow a junction here.
    std::vector<fs::path> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((name + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring entry = found.cFileName;
            if (entry != L"." && entry != L"..") entries.push_back(path / entry);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    Result first = Result::success();
    for (const fs::path& entry : entries) {
        const Result r = remove_tree(entry);
        if (!r && first) first = r;
    }
    if (!first) return first;
    if (RemoveDirectoryW(name.c_str())) return Result::success();
    return failure(GetLastError(), "cannot remove " + path_text(path));
}

bool is_elevated() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    Handle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD len = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &len) &&
           elevation.TokenIsElevated != 0;
}

struct Child::Impl {
    Handle process;
    std::optional<int> exit_code;
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Child::valid() const { return impl_ && impl_->process; }

std::optional<int> Child::poll() {
    if (!valid()) return std::nullopt;
    if (impl_->exit_code) return impl_->exit_code;
    // Wait first: an exit code of 259 (STILL_ACTIVE) is then not taken for "running".
    if (WaitForSingleObject(impl_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process.get(), &code)) return std::nullopt;
    impl_->exit_code = static_cast<int>(code);
    return impl_->exit_code;
}

namespace {
Started started(Process p) {
    if (!p.result) return {p.result, Child()};
    auto impl = std::make_unique<Child::Impl>();
    impl->process.reset(p.process.release());
    return {Result::success(), Child(std::move(impl))};
}
}  // namespace

Started start_program(const fs::path& program, const std::vector<std::string>& args, const fs::path& workdir,
                      bool no_window) {
    const std::wstring wprogram = program.wstring();
    const std::wstring resolved = resolve_program(wprogram);
    if (resolved.empty())
        return {failure(ERROR_FILE_NOT_FOUND, "Cannot start " + path_text(program)), Child()};
    return started(create_process(resolved, command_line(resolved, args), workdir, no_window ? NO_WINDOW : 0,
                                  nullptr, false, narrow(resolved)));
}

Started start_shell(const std::string& command_line_text, const fs::path& workdir) {
    std::wstring shell = environment(L"COMSPEC").value_or(std::wstring());
    if (shell.empty()) shell = system_directory() + L"\\cmd.exe";
    // /s with the whole command line in one pair of quotes: the shell strips exactly that
    // pair and runs the rest as written.
    std::wstring line = L"\"" + shell + L"\" /s /c \"" + widen(command_line_text) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;  // the shell's own console stays out of sight
    return started(create_process(shell, std::move(line), workdir, 0, &si, false,
                                  "\"" + command_line_text + "\" through " + narrow(shell)));
}

Captured run_capture(const std::string& program, const std::vector<std::string>& args, double time_limit_s) {
    Captured out;
    const std::wstring resolved = resolve_program(widen(program));
    if (resolved.empty()) {
        out.result = failure(ERROR_FILE_NOT_FOUND, "Cannot run " + program);
        return out;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) {
        out.result = failure(GetLastError(), "Cannot create a pipe for " + program);
        return out;
    }
    Handle reader(read_raw), writer(write_raw);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           0, nullptr));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writer.get();
    si.StartupInfo.hStdError = writer.get();

    // Only these handles go to the child, whatever else is inheritable in this process
    // (other threads may be creating pipes of their own at the same moment).
    HANDLE handles[2] = {writer.get(), nul.get()};
    const DWORD handle_count = nul ? 2 : 1;
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    DWORD flags = NO_WINDOW;
    bool have_list = false;
    if (list_size && InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        have_list = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                              handle_count * sizeof(HANDLE), nullptr, nullptr);
        if (have_list) {
            si.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            DeleteProcThreadAttributeList(list);
        }
    }

    Process p = create_process(resolved, command_line(resolved, args), fs::path(), flags, &si.StartupInfo, true,
                               narrow(resolved));
    if (have_list) DeleteProcThreadAttributeList(list);
    writer.reset();  // the child holds the only write end now: EOF comes when it ends
    nul.reset();
    if (!p.result) {
        out.result = p.result;
        return out;
    }

    // A job holds the command and whatever it starts, so a time-out ends them all.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    const bool in_job = job && AssignProcessToJobObject(job.get(), p.process.get());

    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(time_limit_s));
    std::string bytes;
    char buf[4096];
    bool ended = false;
    // Polled rather than a blocking read: a read waits for every writer, and a hung tool
    // (or a helper it left behind) would hold it for ever.
    for (;;) {
        DWORD available = 0;
        const BOOL peeked = PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
        if (peeked && available > 0) {
            DWORD got = 0;
            if (!ReadFile(reader.get(), buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) break;
            bytes.append(buf, got);
            continue;
        }
        if (!peeked || ended) break;  // every writer gone, or drained after the end
        if (WaitForSingleObject(p.process.get(), 10) == WAIT_OBJECT_0) {
            ended = true;
            continue;
        }
        if (clock::now() >= deadline) {
            out.timed_out = true;
            if (in_job)
                TerminateJobObject(job.get(), 1);
            else
                TerminateProcess(p.process.get(), 1);
            WaitForSingleObject(p.process.get(), 5000);
            break;
        }
    }
    out.output = decode_output(bytes);
    if (out.timed_out) {
        out.result = Result::failure(WAIT_TIMEOUT, program + " did not finish within " +
                                                       std::to_string(static_cast<long long>(time_limit_s)) +
                                                       " s and was ended");
        return out;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(p.process.get(), &code)) out.exit_code = static_cast<int>(code);
    return out;
}

Result start_elevated(const fs::path& file, const std::string& params, const fs::path& dir) {
    SetLastError(0);
    const std::intptr_t r = shell_execute(L"runas", file.wstring(), widen(params),
                                          dir.empty() ? std::wstring() : dir.wstring(), SW_SHOWNORMAL);
    if (r > 32) return Result::success();
    Result failed = shell_failure(r, "Cannot start " + path_text(file) + " as administrator");
    failed.declined = failed.error == ERROR_CANCELLED;
    return failed;
}

bool named_mutex_exists(const std::string& name) {
    HANDLE h = OpenMutexW(MUTEX_SYNCHRONIZE, FALSE, widen(name).c_str());
    if (!h) return false;
    CloseHandle(h);
    return true;
}

NamedMutexHolder::NamedMutexHolder(const std::string& name) {
    HANDLE h = CreateMutexW(nullptr, FALSE, widen(name).c_str());
    if (h) handle_ = reinterpret_cast<std::intptr_t>(h);
}

NamedMutexHolder::~NamedMutexHolder() {
    if (held()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NamedMutexHolder::held() const { return handle_ != -1 && handle_ != 0; }

std::string folder_identity(const fs::path& resolved) {
    // Windows compares names without regard to case and takes "/" for "\\".
    std::wstring wide = resolved.wstring();
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
    return narrow(lower(wide));
}

FileLock::FileLock(const fs::path& file, Open how) : path_(file) {
    const DWORD disposition = how == Open::existing ? OPEN_EXISTING : how == Open::create ? OPEN_ALWAYS : CREATE_NEW;
    // Shared for reading and writing, so every holder can open it; not for deleting, so the
    // file cannot go while a handle is open.
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Made by another account, or in a folder this process may only read: a lock needs
    // no more than read access.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && how != Open::create_new)
        h = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = static_cast<int>(GetLastError());
        return;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        error_ = static_cast<int>(GetLastError());
        state_ = error_ == ERROR_LOCK_VIOLATION || error_ == ERROR_IO_PENDING ? State::busy : State::unavailable;
        CloseHandle(h);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    state_ = State::held;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), state_(other.state_), error_(other.error_), handle_(other.handle_) {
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

std::string FileLock::error_text() const { return k9::platform::error_text(static_cast<DWORD>(error_)); }

bool FileLock::missing() const { return error_ == ERROR_FILE_NOT_FOUND || error_ == ERROR_PATH_NOT_FOUND; }

// Nobody may remove or replace the file while a handle without delete sharing is open.
bool FileLock::still_at_path() const { return handle_ != -1; }

void FileLock::release() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the system drops the lock with it
    handle_ = -1;
    if (state_ == State::held) state_ = State::unavailable;
}

void FileLock::remove_and_release() {
    // The file cannot be deleted while it is open; the removal follows the close. Whoever
    // opens it in between holds a lock on a file of a holder that has ended, and nothing more.
    const bool was_held = handle_ != -1;
    release();
    if (was_held) DeleteFileW(path_.wstring().c_str());
}

int remove_stale_local_sockets(const fs::path&, const std::string&, double) { return 0; }

void allow_window_activation() { AllowSetForegroundWindow(ASFW_ANY); }

bool process_running(const std::string& image_name) {
    if (image_name.empty()) return false;
    const Captured listing = run_capture("tasklist", {"/FI", "IMAGENAME eq " + image_name, "/NH"});
    if (!listing.result) return false;
    return lower(widen(listing.output)).find(lower(widen(image_name))) != std::wstring::npos;
}

std::vector<int> processes_in_listing(const fs::path&, const std::string&) { return {}; }

void kill_processes(const std::string& image_name) {
    if (image_name.empty()) return;
    (void)run_capture("taskkill", {"/IM", image_name, "/F"});
}

void kill_processes_elevated(const std::string& image_name) {
    if (image_name.empty()) return;
    std::wstring taskkill = resolve_program(L"taskkill");
    if (taskkill.empty()) taskkill = L"taskkill.exe";
    (void)shell_execute(L"runas", taskkill, L"/IM " + widen(image_name) + L" /F", std::wstring(), SW_HIDE);
}

Result open_folder(const fs::path& folder) {
    SetLastError(0);
    const std::intptr_t r = shell_execute(L"open", folder.wstring(), std::wstring(), std::wstring(), SW_SHOWNORMAL);
    if (r > 32) return Result::success();
    return shell_failure(r, "Cannot open folder " + path_text(folder));
}

Result open_url(const std::string& url) {
    SetLastError(0);
    const std::intptr_t r = shell_execute(L"open", widen(url), std::wstring(), std::wstring(), SW_SHOWNORMAL);
    if (r > 32) return Result::success();
    return shell_failure(r, "Cannot open " + url);
}

namespace {

// FILETIME ticks (100 ns since 1601) as nanoseconds since 1970.
std::int64_t unix_ns(std::int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& file) {
    // Attributes only, shared every way: a file the game holds open still has a stamp.
    Handle h(CreateFileW(file.wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    FileStamp s;
    s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    s.mtime_ns = unix_ns(basic.LastWriteTime.QuadPart);
    s.ctime_ns = unix_ns(basic.ChangeTime.QuadPart);
    s.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.volume = info.dwVolumeSerialNumber;
    return s;
}

EntryStamp entry_stamp(const fs::path& path) {
    EntryStamp e;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
        e.kind = st.type() == fs::file_type::not_found || !ec ? EntryStamp::Kind::missing : EntryStamp::Kind::unreadable;
        return e;
    }
    if (fs::is_symlink(st)) {
        e.kind = EntryStamp::Kind::link;
    } else if (!fs::is_regular_file(st)) {
        e.kind = EntryStamp::Kind::other;
    } else {
        e.kind = EntryStamp::Kind::regular;
        e.stamp = file_stamp(path);
    }
    return e;
}

namespace {

// Frees what WinHTTP hands out for the caller to free.
struct GlobalText {
    wchar_t* text = nullptr;
    ~GlobalText() {
        if (text != nullptr) GlobalFree(text);
    }
    std::string utf8() const { return text != nullptr ? narrow(text) : std::string(); }
};

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle != nullptr) WinHttpCloseHandle(handle);
    }
};

// A script or auto-detection that does not answer within this is given up (per step).
constexpr int AUTO_PROXY_TIMEOUT_MS = 10000;

}  // namespace

SystemProxy system_proxy(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    bool auto_detect = true;  // no settings to read: what a fresh account starts with
    GlobalText script, manual, manual_bypass;
    if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
        auto_detect = user.fAutoDetect != FALSE;
        script.text = user.lpszAutoConfigUrl;
        manual.text = user.lpszProxy;
        manual_bypass.text = user.lpszProxyBypass;
    }
    const bool has_script = script.text != nullptr && script.text[0] != L'\0';
    SystemProxy out;
    out.kind = SystemProxy::Kind::direct;
    out.source = "settings";
    if (auto_detect || has_script) {
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (auto_detect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (has_script) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = script.text;
        }
        options.fAutoLogonIfChallenged = TRUE;
        InternetHandle session{WinHttpOpen(L"Kelmora9Patcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0)};
        WINHTTP_PROXY_INFO found{};
        const std::wstring wide_url = widen(url);
        DWORD error = 0;
        if (session.handle == nullptr) {
            error = GetLastError();
        } else {
            WinHttpSetTimeouts(session.handle, AUTO_PROXY_TIMEOUT_MS, AUTO_PROXY_TIMEOUT_MS, AUTO_PROXY_TIMEOUT_MS,
                               AUTO_PROXY_TIMEOUT_MS);
            if (!WinHttpGetProxyForUrl(session.handle, wide_url.c_str(), &options, &found)) error = GetLastError();
        }
        const GlobalText found_proxy{found.lpszProxy}, found_bypass{found.lpszProxyBypass};
        const std::string step = has_script ? "script " + script.utf8() : "auto-detection";
        if (error == 0) {
            out.source = has_script ? step : "auto-detected";
            if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && found_proxy.text != nullptr) {
                out.kind = SystemProxy::Kind::listed;
                out.proxy = found_proxy.utf8();
                out.bypass = found_bypass.utf8();
            }
            return out;
        }
        // Nothing found (no WPAD server: the usual case) or the script could not be had: the
        // manual settings, as the browsers of the system do.
        if (has_script || error != ERROR_WINHTTP_AUTODETECTION_FAILED)
            out.source = "settings; " + step + " failed (WinHTTP error " + std::to_string(error) + ")";
    }
    if (manual.text != nullptr && manual.text[0] != L'\0') {
        out.kind = SystemProxy::Kind::listed;
        out.proxy = manual.utf8();
        out.bypass = manual_bypass.utf8();
    }
    return out;
}

void sleep_seconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace k9::platform

#endif  // _WIN32
