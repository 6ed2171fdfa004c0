#pragma once
#include <filesystem>
#include <string>

namespace k9 {
// SHA-256 of a file's whole content, read in 524,288-byte blocks, as 64 lower-case hex
// characters. Throws std::runtime_error naming the file when it cannot be read.
std::string sha256_file(const std::filesystem::path& file);
}  // namespace k9
