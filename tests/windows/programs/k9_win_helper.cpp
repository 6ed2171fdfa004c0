// A small Windows program the tests start in several roles:
//   report <file|-> [args...]  writes its own path, working folder and arguments
//                              (hex of their UTF-8) to the file, or to stdout for "-"
//   exit <code> <ms>           ends with that exit code after that many milliseconds
//   game <mutex> <ms>          a stand-in game: holds the named mutex for that long
//   print <text>               writes the text to stdout and "err:" text to stderr, exit 3
//   desktop <seconds>          keeps the desktop in use for that long (scripts/test-windows
//                              runs it beside the tests so Wine's desktop process stays up)
//   (no arguments)             a stand-in patcher, as the worker starts it: appends the size
//                              of its own file to started.log in its working folder
// Arguments are read with CommandLineToArgvW, the reference parser of Windows.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool write_all(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// Written beside the target and renamed, so a test that waits for the file never reads
// half of it.
int write_report(const std::wstring& target, const std::string& text) {
    if (target == L"-") return write_all(GetStdHandle(STD_OUTPUT_HANDLE), text) ? 0 : 2;
    const std::wstring part = target + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    const bool ok = write_all(h, text);
    CloseHandle(h);
    return ok && MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 64;
    if (argc < 2) {
        LocalFree(argv);
        const std::filesystem::path own = k9::platform::own_executable_path();
        std::error_code ec;
        const auto size = std::filesystem::file_size(own, ec);
        HANDLE h = CreateFileW(L"started.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        const bool ok = write_all(h, (ec ? std::string("?") : std::to_string(size)) + "\n");
        CloseHandle(h);
        return ok ? 0 : 2;
    }
    std::vector<std::wstring> args(argv + 1, argv + argc);
    LocalFree(argv);
    const std::wstring& mode = args[0];

    if (mode == L"report" && args.size() >= 2) {
        wchar_t cwd[32768];
        const DWORD n = GetCurrentDirectoryW(32768, cwd);
        std::string text = "exe=" + hex(utf8(k9::platform::own_executable_path().wstring())) + "\n";
        text += "cwd=" + hex(utf8(std::wstring(cwd, n))) + "\n";
        for (size_t i = 2; i < args.size(); ++i) text += "arg=" + hex(utf8(args[i])) + "\n";
        return write_report(args[1], text);
    }
    if (mode == L"exit" && args.size() == 3) {
        Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return std::stoi(args[1]);
    }
    if (mode == L"game" && args.size() == 3) {
        k9::platform::NamedMutexHolder mutex(utf8(args[1]));
        if (!mutex.held()) return 2;
        Sleep(static_cast<DWORD>(std::stoul(args[2])));
        return 0;
    }
    if (mode == L"desktop" && args.size() == 2) {
        if (!GetDesktopWindow()) return 2;
        Sleep(static_cast<DWORD>(std::stoul(args[1])) * 1000);
        return 0;
    }
    // Holds a file open as a game or a scanner would (others may read and write it, not
    // delete or rename over it), says so by writing `ready`, and closes it after `ms`.
    if (mode == L"hold" && args.size() == 4) {
        HANDLE h = CreateFileW(args[1].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        const int written = write_report(args[2], "held\n");
        Sleep(static_cast<DWORD>(std::stoul(args[3])));
        CloseHandle(h);
        return written;
    }
    if (mode == L"print" && args.size() == 2) {
        const std::string text = utf8(args[1]);
        write_all(GetStdHandle(STD_OUTPUT_HANDLE), text + "\n");
        write_all(GetStdHandle(STD_ERROR_HANDLE), "err:" + text + "\n");
        return 3;
    }
    return 64;
}
