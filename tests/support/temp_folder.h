/*
 * Gives a test its own folder for the lifetime of an object, plus helpers that write and read
 * whole files byte for byte.
 */
#pragma once
// A fresh folder below the system's temporary directory, removed with its content.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace k9::test {

class TempFolder {
public:
    TempFolder() {
        // Two random numbers keep parallel tests apart; create_directories() would accept an
        // existing folder without complaint.
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("k9test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // Cleanup errors are dropped, as a destructor must not throw.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // An absolute `rel` replaces the folder instead of extending it.
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Creates missing parent folders and replaces earlier content.
inline void write_file(const std::filesystem::path& file, const std::string& content) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An unreadable file gives an empty string.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace k9::test
