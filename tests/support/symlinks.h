#pragma once
// Symbolic links in tests: Windows makes them only for accounts with a right most lack, and
// Wine not at all. A test that needs one is skipped where none can be made.

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#endif

namespace k9::test {

// True when this system lets this process make a symbolic link (tried once). POSIX systems
// always do: there a failure to make one is the test's own failure, never a skip.
inline bool can_make_symlinks() {
#ifdef _WIN32
    static const bool can = [] {
        std::error_code ec;
        const std::filesystem::path probe =
            std::filesystem::temp_directory_path(ec) / (".k9-symlink-probe-" + std::to_string(::_getpid()));
        if (ec) return false;
        std::filesystem::create_symlink("k9-no-target", probe, ec);
        if (ec) return ec == std::errc::file_exists;
        std::filesystem::remove(probe, ec);
        return true;
    }();
    return can;
#else
    return true;
#endif
}

}  // namespace k9::test

// At the start of a test that makes symbolic links.
#define K9_SKIP_WITHOUT_SYMLINKS()                                                 \
    do {                                                                           \
        if (!::k9::test::can_make_symlinks())                                      \
            GTEST_SKIP() << "this system makes no symbolic links for this process"; \
    } while (false)
