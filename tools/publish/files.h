#pragma once
// File steps of the publisher that fail with a PublishError naming the file and the cause.

#include <cstddef>
#include <filesystem>
#include <string>

namespace k9::publish {

namespace fs = std::filesystem;

// Block size of the publisher's reads and copies.
inline constexpr std::size_t BLOCK = 524288;

std::string in_quotes(const std::string& s);
std::string in_quotes(const fs::path& p);

// The text of an errno value; 0 (a stream failure without one) reads as "I/O error".
std::string error_text(int err);

// A path made absolute and normal, without a trailing separator.
fs::path clean(const fs::path& p);
// `clean`, with the links that exist resolved.
fs::path resolved(const fs::path& p);
// `inner` equals `outer` or lies below it (both already resolved).
bool is_within(const fs::path& inner, const fs::path& outer);

// The whole file; a failure throws PublishError(error_code).
std::string read_whole(const fs::path& file, int error_code);
// Copies a file, telling a read failure of the source (EXIT_UNREADABLE) from a write
// failure of the copy (EXIT_WRITE_FAILED).
void copy_file_checked(const fs::path& from, const fs::path& to);
// A hard link where the file system allows one, a copy otherwise.
void link_or_copy(const fs::path& from, const fs::path& to);
void create_dirs(const fs::path& dir);
void write_text(const fs::path& file, const std::string& text);

}  // namespace k9::publish
