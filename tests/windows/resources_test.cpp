// The patcher's resource file, compiled into this test: manifest, icon and version.
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads resources from the running test's own module and compares their text with what the patcher
// needs, while the version block is read through the executable's path on disk.
std::string resource_text(const wchar_t* type, int id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    // The length comes from SizeofResource because resource data need not end in a null character.
    return data ? std::string(data, SizeofResource(nullptr, found)) : std::string();
}

}  // namespace

TEST(Resources, ManifestAsksForNoElevationAndAllowsLongPaths) {
    const std::string manifest = resource_text(MAKEINTRESOURCEW(24), 1);
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";
    // These searches match the manifest's raw text, so other quotes or spacing would fail them
    // even if the XML meant the same.
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("WindowsSettings\">true</longPathAware>"), std::string::npos);
    EXPECT_NE(manifest.find("WindowsSettings\">UTF-8</activeCodePage>"), std::string::npos);
}

TEST(Resources, IconAndVersionInformation) {
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon group";

    const std::wstring self = k9::platform::own_executable_path().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(self.c_str(), &ignored);
    // Zero means no version information was found, so the test stops before making a buffer.
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, info.data()));
    wchar_t* name = nullptr;
    UINT len = 0;
    // On success `name` points into `info`, which must outlive it.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<void**>(&name), &len));
    EXPECT_EQ(std::wstring(name), L"Kelmora9 Patcher");
}
