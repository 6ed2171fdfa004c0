#pragma once
// Shared pieces of the Windows tests: UTF-8 paths, a temporary folder, the helper
// program and its reports.

#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace k9::wintest {

namespace fs = std::filesystem;

// Paths from UTF-8 text and back (fs::path's narrow forms use the ANSI code page here).
inline fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
inline std::string u8text(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

inline bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The path in its extended-length form (\\?\C:\...), which every wide call takes past
// MAX_PATH; the folder walk of the standard library does not add it by itself.
inline fs::path long_form(const fs::path& p) {
    const std::wstring text = fs::absolute(p).make_preferred().wstring();
    return text.rfind(L"\\\\?\\", 0) == 0 ? fs::path(text) : fs::path(L"\\\\?\\" + text);
}

// `p` below `base` as UTF-8 with forward slashes, compared as text: the standard library's
// own relative forms do not take extended-length paths.
inline std::string text_below(const fs::path& p, const fs::path& base) {
    std::wstring whole = p.wstring(), from = base.wstring();
    if (!from.empty() && from.back() != L'\\') from += L'\\';
    if (whole.rfind(from, 0) != 0) return u8text(p);
    std::wstring rest = whole.substr(from.size());
    std::replace(rest.begin(), rest.end(), L'\\', L'/');
    return u8text(fs::path(rest));
}

// A "runas" start shows the elevation prompt on Windows unless this process is elevated
// already; Wine starts the program without one.
#define K9_SKIP_UNLESS_RUNAS_IS_SILENT()                                                        \
    do {                                                                                         \
        if (!::k9::wintest::running_under_wine() && !::k9::platform::is_elevated())              \
            GTEST_SKIP() << "a runas start would wait for the elevation prompt; run elevated"; \
    } while (0)

inline fs::path helper_program() {
    return platform::own_executable_path().parent_path() / "k9_win_helper.exe";
}

// A fresh folder under the temporary folder, removed at the end (as far as it can be:
// a program that still runs may hold a file).
class TempDir {
public:
    explicit TempDir(const std::string& name_utf8 = "k9-win-test") {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                u8path(name_utf8 + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(stamp));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The helper program copied under another name (the image name tests look for).
inline fs::path copy_helper(const fs::path& folder, const std::string& file_name_utf8) {
    fs::create_directories(folder);
    const fs::path target = folder / u8path(file_name_utf8);
    fs::copy_file(helper_program(), target, fs::copy_options::overwrite_existing);
    return target;
}

inline std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// What the helper's "report" mode wrote.
struct Report {
    std::string exe;
    std::string cwd;
    std::vector<std::string> args;
};

inline Report parse_report(const std::string& text) {
    Report r;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = unhex(line.substr(eq + 1));
        if (key == "exe") r.exe = value;
        else if (key == "cwd") r.cwd = value;
        else if (key == "arg") r.args.push_back(value);
    }
    return r;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `content` as the whole file, making its folders first.
inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Waits (bounded) for a file that a started program writes and returns its content;
// nothing when it never came. The writer renames it into place, which may hold the file
// for a moment, so an empty or unreadable file is waited for too.
inline std::optional<std::string> wait_for_file(const fs::path& p, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(p, ec)) {
            std::string text = read_file(p);
            if (!text.empty()) return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Polls a child until it ends (bounded); its exit code, or nothing when it still runs.
inline std::optional<int> wait_for_exit(platform::Child& child, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto code = child.poll()) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return child.poll();
}

// The arguments Windows' reference parser finds in a command line.
inline std::vector<std::string> parse_command_line(const std::string& line_utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, line_utf8.data(), static_cast<int>(line_utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line_utf8.data(), static_cast<int>(line_utf8.size()), w.data(), n);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(w.c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; argv && i < argc; ++i) out.push_back(u8text(fs::path(argv[i])));
    if (argv) LocalFree(argv);
    return out;
}

}  // namespace k9::wintest
