#pragma once
#include <filesystem>

namespace k9 {
// Writes every safe member of the ZIP archive below target_root, in central-directory
// order; throws std::runtime_error (naming archive, member and cause) on failure.
void safe_extract_zip(const std::filesystem::path& zip_path, const std::filesystem::path& target_root);
}  // namespace k9
