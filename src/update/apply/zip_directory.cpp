/*
 * Finds a ZIP archive's member list from the back: the end record gives the directory's size, the
 * directory is taken to lie right before that record, and its records are walked one after
 * another. An entry's offset then leads read_local_header() to the member's data, where
 * lzma_dictionary_size() can read the LZMA header. All bytes come through ByteSource::read_at(),
 * which returns fewer at the end of the archive, so lengths are checked before fields are read.
 * Damage that makes the structure unreadable is thrown as std::runtime_error.
 */
#include "update/apply/zip_directory.h"

#include "util/errno_text.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace k9 {

namespace {

// The cause of a failed read; a stream may fail without setting errno.
std::string io_error_text(int err) { return err != 0 ? errno_text(err) : std::string("I/O error"); }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// The caller must have made sure that four bytes are readable at p.
bool has_signature(const unsigned char* p, const char* signature) { return std::equal(p, p + 4, signature); }

// Indexed by the byte minus 0x80: 0x82 picks entry 2, 0x00E9, which append_utf8() writes as C3 A9.
constexpr char32_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Three bytes are the longest form needed, as every value in the table is below 0x10000.
        // 0x2592 becomes E2 96 92.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::size_t EOCD_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_EOCD_SIZE = 56;
constexpr std::size_t CD_RECORD_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
// Bounds the memory that a declared directory size can make the reader allocate.
constexpr std::uint64_t MAX_CD_SIZE = 256u * 1024 * 1024;

}  // namespace

std::vector<unsigned char> MemoryBytes::read_at(std::uint64_t offset, std::size_t n) {
    // Checked first, so the subtraction below cannot wrap around.
    if (offset >= bytes_.size()) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    const auto part = bytes_.subspan(static_cast<std::size_t>(offset), n);
    return std::vector<unsigned char>(part.begin(), part.end());
}

FileBytes::FileBytes(const std::filesystem::path& path) {
    // Cleared so that a failure is not reported with the cause of some earlier call.
    errno = 0;
    in_.open(path, std::ios::binary);
    if (!in_) throw std::runtime_error("cannot open: " + io_error_text(errno));
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
}

std::vector<unsigned char> FileBytes::read_at(std::uint64_t offset, std::size_t n) {
    std::vector<unsigned char> out;
    if (offset >= size_) return out;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    out.resize(n);
    // Drops the end-of-file or failure state an earlier read may have left, which would make the
    // next read fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    errno = 0;
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    // The range was already cut to the size found at opening, so a short count here is a failure
    // and not the normal end.
    if (static_cast<std::size_t>(in_.gcount()) != n) throw std::runtime_error("cannot read: " + io_error_text(errno));
    return out;
}

std::string decode_zip_name(std::string_view raw, std::uint16_t flags) {
    // Plain ASCII names leave here with or without the flag, since ASCII is well-formed UTF-8.
    if ((flags & 0x0800) != 0 || valid_utf8(raw)) return std::string(raw);
    std::string out;
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? static_cast<char32_t>(b) : CP437_HIGH[b - 0x80]);
    }
    return out;
}

// The end record is searched from the back, within the last 64 KiB and its own size (the
// largest comment it can carry).
std::vector<ZipEntry> read_zip_directory(ByteSource& file) {
    const std::uint64_t size = file.size();
    // At most 65558 bytes; a file of 1000 bytes is read whole, with tail_start 0.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(65536 + EOCD_SIZE, size));
    if (tail < EOCD_SIZE) throw std::runtime_error("not a ZIP archive (too short)");
    const std::uint64_t tail_start = size - tail;
    const std::vector<unsigned char> t = file.read_at(tail_start, tail);
    if (t.size() != tail) throw std::runtime_error("not a ZIP archive (too short)");

    std::optional<std::size_t> eocd;
    // Runs from the last place where a whole end record fits down to 0 inclusive: with a tail of
    // 100 bytes, i goes from 78 to 0. The match nearest the end wins, and its 22 bytes are sure to
    // be in t.
    for (std::size_t i = tail - EOCD_SIZE + 1; i-- > 0;) {
        if (has_signature(t.data() + i, "PK\x05\x06")) {
            eocd = i;
            break;
        }
    }
    if (!eocd) throw std::runtime_error("not a ZIP archive (no end of central directory)");
    const unsigned char* e = t.data() + *eocd;
    const std::uint64_t eocd_pos = tail_start + *eocd;
    std::uint64_t entries = le16(e + 10), cd_size = le32(e + 12), cd_declared = le32(e + 16), cd_end = eocd_pos;

    // A ZIP64 end record, found through its locator just before the plain end record.
    if (*eocd >= ZIP64_LOCATOR_SIZE && has_signature(e - ZIP64_LOCATOR_SIZE, "PK\x06\x07")) {
        const std::uint64_t declared = le64(e - ZIP64_LOCATOR_SIZE + 8);
        const std::uint64_t locator_pos = eocd_pos - ZIP64_LOCATOR_SIZE;
        // The declared place is tried first, then the one right before the locator, which still
        // holds when prepended data has made the declared offset too small. If neither carries the
        // signature, the values of the plain end record stay.
        for (std::uint64_t at : {declared, locator_pos >= ZIP64_EOCD_SIZE ? locator_pos - ZIP64_EOCD_SIZE : declared}) {
            const std::vector<unsigned char> z = file.read_at(at, ZIP64_EOCD_SIZE);
            if (z.size() == ZIP64_EOCD_SIZE && has_signature(z.data(), "PK\x06\x06")) {
                entries = le64(z.data() + 32);
                cd_size = le64(z.data() + 40);
                cd_declared = le64(z.data() + 48);
                // The directory then ends at the ZIP64 record, which lies before the locator and
                // the plain end record.
                cd_end = at;
                break;
            }
        }
    }
    // The directory ends where the end record begins, whatever offset it declares.
    if (cd_size > cd_end) throw std::runtime_error("damaged central directory");
    const std::uint64_t cd_start = cd_end - cd_size;
    // If the directory ends at 5000 and is 300 bytes long, it starts at 4700; a declared start of
    // 4200 means 500 bytes were prepended. A declared start at or past the real one gives no
    // shift.
    const std::uint64_t shift = cd_start > cd_declared ? cd_start - cd_declared : 0;
    if (cd_size > MAX_CD_SIZE) throw std::runtime_error("central directory too large");
    const std::vector<unsigned char> cd = file.read_at(cd_start, static_cast<std::size_t>(cd_size));

    std::vector<ZipEntry> records;
    std::size_t pos = 0;
    // A count higher than the records present ends in the throw below, so entries is never used to
    // size memory.
    for (std::uint64_t n = 0; n < entries; ++n) {
        if (pos + CD_RECORD_SIZE > cd.size() || !has_signature(cd.data() + pos, "PK\x01\x02"))
            throw std::runtime_error("damaged central directory");
        const unsigned char* h = cd.data() + pos;
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        // The comment is left out because it is not read. One that runs past the end is caught by
        // the check on the next record, if there is one.
        if (pos + CD_RECORD_SIZE + name_len + extra_len > cd.size())
            throw std::runtime_error("damaged central directory");
        ZipEntry r;
        r.flags = le16(h + 8);
        r.method = le16(h + 10);
        r.name = decode_zip_name(std::string_view(reinterpret_cast<const char*>(h + CD_RECORD_SIZE), name_len),
                                 r.flags);
        r.compressed_size = le32(h + 20);
        r.size = le32(h + 24);
        r.local_header_offset = le32(h + 42);
        const unsigned char* x = h + CD_RECORD_SIZE + name_len;
        // The extra field is a row of blocks, each a 2-byte id and a 2-byte length before its
        // data. A block that overruns the field ends the walk, and the entry keeps the values read
        // so far.
        for (std::size_t o = 0; o + 4 <= extra_len;) {
            const std::uint16_t id = le16(x + o), len = le16(x + o + 2);
            o += 4;
            if (o + len > extra_len) break;
            if (id == 0x0001) {
                std::size_t f = o;
                // Uses up 8 bytes only for a value whose 32-bit field holds the placeholder. If
                // just the offset does, its 64-bit value is the first in the block, so the order
                // of the three calls below must not change.
                auto take = [&](std::uint64_t& v) {
                    if (v == 0xFFFFFFFFu && f + 8 <= o + len) {
                        v = le64(x + f);
                        f += 8;
                    }
                };
                take(r.size);
                take(r.compressed_size);
                take(r.local_header_offset);
            }
            o += len;
        }
        // Done after the ZIP64 values are in, so the final offset is moved and not the
        // placeholder. An offset the shift would overflow is left as it is.
        if (r.local_header_offset <= UINT64_MAX - shift) r.local_header_offset += shift;
        records.push_back(std::move(r));
        pos += CD_RECORD_SIZE + name_len + extra_len + comment_len;
    }
    return records;
}

LocalHeader read_local_header(ByteSource& bytes, const ZipEntry& entry) {
    const std::vector<unsigned char> h = bytes.read_at(entry.local_header_offset, LOCAL_HEADER_SIZE);
    if (h.size() != LOCAL_HEADER_SIZE || !has_signature(h.data(), "PK\x03\x04"))
        throw std::runtime_error("no local header at offset " + std::to_string(entry.local_header_offset));
    LocalHeader local;
    local.method = le16(h.data() + 8);
    // The lengths come from the local header itself, as its extra field may differ from the
    // directory's. At offset 100 with a name of 8 and an extra field of 20, the data begins at
    // 158.
    local.data_offset = entry.local_header_offset + LOCAL_HEADER_SIZE + le16(h.data() + 26) + le16(h.data() + 28);
    return local;
}

std::uint32_t lzma_dictionary_size(ByteSource& bytes, std::uint64_t data_offset) {
    const std::vector<unsigned char> h = bytes.read_at(data_offset, 9);
    if (h.size() != 9) throw std::runtime_error("truncated LZMA header");
    const std::uint16_t properties = le16(h.data() + 2);
    if (properties != 5)
        throw std::runtime_error("damaged LZMA header (" + std::to_string(properties) +
                                 " bytes of properties instead of 5)");
    // The dictionary size follows the lc/lp/pb byte at 4; bytes 00 00 00 01 give 16 MiB. No upper
    // limit is applied here.
    return le32(h.data() + 5);
}

}  // namespace k9
