#pragma once
// The central directory of a ZIP archive read from its bytes: which members it lists, in
// which order, with which names, sizes, methods and places. The extraction decides by it
// which member wins and what each may write; the data itself is inflated by libarchive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k9 {

// Random access to an archive's bytes, on disk or in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes at offset; fewer at the end, none past it. Throws std::runtime_error
    // when the bytes cannot be read.
    virtual std::vector<unsigned char> read_at(std::uint64_t offset, std::size_t n) = 0;
};

class MemoryBytes final : public ByteSource {
public:
    explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::vector<unsigned char> read_at(std::uint64_t offset, std::size_t n) override;

private:
    std::span<const unsigned char> bytes_;
};

class FileBytes final : public ByteSource {
public:
    // Throws std::runtime_error ("cannot open: " and the cause).
    explicit FileBytes(const std::filesystem::path& path);
    std::uint64_t size() const override { return size_; }
    std::vector<unsigned char> read_at(std::uint64_t offset, std::size_t n) override;

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

// One record of the central directory. ZIP64 values replace their 32-bit placeholders.
struct ZipEntry {
    std::string name;                    // UTF-8 (see decode_zip_name)
    std::uint16_t flags = 0;             // general purpose bit flags
    std::uint16_t method = 0;            // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 95 xz...
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;              // uncompressed
    // Where the member's local header lies in these bytes. Data prepended to an archive
    // (a self-extracting stub) moves the whole directory; the offsets move with it.
    std::uint64_t local_header_offset = 0;
};

inline constexpr std::uint16_t ZIP_METHOD_LZMA = 14;
inline constexpr std::uint16_t ZIP_METHOD_XZ = 95;

// The records in directory order. Throws std::runtime_error ("not a ZIP archive (...)",
// "damaged central directory", "central directory too large") when the bytes hold no
// readable directory.
std::vector<ZipEntry> read_zip_directory(ByteSource& bytes);

// A stored name as UTF-8: kept when flagged as UTF-8 or when it is well-formed UTF-8,
// otherwise read as code page 437, the format's own default.
std::string decode_zip_name(std::string_view raw, std::uint16_t flags);

// A member's local header: the copy of its record just before its data.
struct LocalHeader {
    std::uint16_t method = 0;
    std::uint64_t data_offset = 0;  // where the data begins, after the header, name and extra field
};

// The local header at the entry's offset. Throws std::runtime_error when none lies there.
LocalHeader read_local_header(ByteSource& bytes, const ZipEntry& entry);

// The dictionary size an LZMA member declares at the start of its data (a 2-byte version,
// a 2-byte properties size that must be 5, then the properties: one byte lc/lp/pb and the
// 4-byte dictionary size). The decoder reserves that much memory before the first byte.
// Throws std::runtime_error on a damaged or truncated header.
std::uint32_t lzma_dictionary_size(ByteSource& bytes, std::uint64_t data_offset);

}  // namespace k9
