#pragma once
// Real ZIP archives for tests: libarchive's own writer where it can, and a hand-laid
// container (with libarchive's bzip2 and LZMA encoders) for what that writer cannot make:
// bzip2 and LZMA members, a central directory in another order than the members, a wrong CRC.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace k9::test {

struct ZipMember {
    enum class Kind { file, folder, symlink, executable };
    std::string name;
    std::string data;          // content, or the link target of a symlink
    Kind kind = Kind::file;
};

// Writes with libarchive's ZIP writer. Options such as "zip:compression=deflate",
// "zip:zip64", "zip:encryption=zipcrypt" (then give a passphrase).
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                      const std::vector<std::string>& options = {}, const std::string& passphrase = {}) {
    struct archive* a = archive_write_new();
    auto check = [&](int r, const char* what) {
        if (r != ARCHIVE_OK) {
            std::string text = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
            archive_write_free(a);
            throw std::runtime_error("write_zip " + path.string() + ": " + text);
        }
    };
    check(archive_write_set_format_zip(a), "format");
#ifdef _WIN32
    // Names are UTF-8 here; Windows' narrow forms are the ANSI code page's.
    check(archive_write_set_options(a, "zip:hdrcharset=UTF-8"), "hdrcharset");
#endif
    for (const std::string& o : options) check(archive_write_set_options(a, o.c_str()), o.c_str());
    if (!passphrase.empty()) check(archive_write_set_passphrase(a, passphrase.c_str()), "passphrase");
    check(archive_write_open_filename(a, path.string().c_str()), "open");
    for (const ZipMember& m : members) {
        struct archive_entry* e = archive_entry_new();
#ifdef _WIN32
        archive_entry_set_pathname_utf8(e, m.name.c_str());
#else
        archive_entry_set_pathname(e, m.name.c_str());
#endif
        archive_entry_set_mtime(e, 1700000000, 0);
        if (m.kind == ZipMember::Kind::folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (m.kind == ZipMember::Kind::symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, m.data.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, m.kind == ZipMember::Kind::executable ? 0755 : 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        }
        check(archive_write_header(a, e), m.name.c_str());
        if ((m.kind == ZipMember::Kind::file || m.kind == ZipMember::Kind::executable) && !m.data.empty() &&
            archive_write_data(a, m.data.data(), m.data.size()) != static_cast<la_ssize_t>(m.data.size()))
            check(ARCHIVE_FATAL, m.name.c_str());
        archive_entry_free(e);
    }
    check(archive_write_close(a), "close");
    archive_write_free(a);
}

inline std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One stream through a libarchive write filter ("raw" format: the bare compressed data).
inline std::string libarchive_filtered(const std::string& data, int (*add_filter)(struct archive*)) {
    struct archive* a = archive_write_new();
    std::vector<char> buffer(data.size() * 2 + 65536);
    std::size_t used = 0;
    archive_write_set_format_raw(a);
    add_filter(a);
    archive_write_set_filter_option(a, nullptr, "compression-level", "1");  // fast tests
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(std::string("libarchive_filtered: ") + archive_error_string(a));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Raw deflate (no zlib or gzip wrapper), as a ZIP member holds it.
inline std::string raw_deflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("raw_deflate: deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END) throw std::runtime_error("raw_deflate: deflate failed");
    return out;
}

// Raw deflate of `count` zero bytes, fed in pieces so that a member inflating to gigabytes
// needs no such buffer; sets crc to the zeros' CRC-32.
inline std::string raw_deflate_zeros(std::uint64_t count, std::uint32_t& crc) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("raw_deflate_zeros: deflateInit2 failed");
    const std::vector<char> zeros(1 << 20, '\0');
    std::vector<char> chunk(1 << 16);
    std::string out;
    uLong c = ::crc32(0L, Z_NULL, 0);
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        count -= piece;
        c = ::crc32(c, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(piece));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(piece);
        const int flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            r = deflate(&z, flush);
            out.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0 && r != Z_STREAM_END);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) break;
    }
    deflateEnd(&z);
    if (r != Z_STREAM_END) throw std::runtime_error("raw_deflate_zeros: deflate failed");
    crc = static_cast<std::uint32_t>(c);
    return out;
}

struct RawMember {
    std::string name;
    std::string data;
    int method = 0;        // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 95 xz
    bool bad_crc = false;  // records a CRC that does not match the data
    // Uncompressed size recorded in both headers; -1: the data's true size.
    std::int64_t declared_size = -1;
    // With method 8 and empty data: the member is this many zero bytes (below 4 GiB).
    std::uint64_t zeros = 0;
    bool utf8_flag = true;              // the name is flagged as UTF-8 (else code page 437)
    std::uint32_t lzma_dictionary = 0;  // with method 14: the dictionary size declared (0: the encoder's)
};

// How write_raw_zip lays out the container around the members.
struct RawLayout {
    bool zip64 = false;    // directory records with ZIP64 extra fields, ZIP64 end record and locator
    std::string comment;   // the archive comment after the end record (up to 65535 bytes)
    std::string prefix;    // bytes before the archive (a self-extracting stub); offsets ignore them
};

// Members are laid out in the given order; the central directory lists them in cd_order
// (indices into members; empty: the same order).
inline std::string raw_zip(const std::vector<RawMember>& members, std::vector<std::size_t> cd_order = {},
                           const RawLayout& layout = {}) {
    auto put16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    auto put64 = [&](std::string& s, std::uint64_t v) {
        put32(s, static_cast<std::uint32_t>(v));
        put32(s, static_cast<std::uint32_t>(v >> 32));
    };
    struct Laid {
        std::uint32_t crc, csize, usize, offset;
        unsigned method, flags, version;
    };
    std::string out;
    std::vector<Laid> laid;
    for (const RawMember& m : members) {
        std::string packed = m.data;
        unsigned flags = m.utf8_flag ? 0x0800 : 0, version = 20;
        std::uint32_t crc = crc32_of(m.data);
        std::uint64_t size = m.data.size();
        if (m.method == 8 && m.zeros > 0) {
            packed = raw_deflate_zeros(m.zeros, crc);
            size = m.zeros;
        } else if (m.method == 8) {
            packed = raw_deflate(m.data);
        } else if (m.method == 12) {
            packed = libarchive_filtered(m.data, archive_write_add_filter_bzip2);
            version = 46;
        } else if (m.method == 14) {
            // .lzma ("alone") stream: 5 property bytes, 8 size bytes, data with end marker.
            const std::string alone = libarchive_filtered(m.data, archive_write_add_filter_lzma);
            std::string properties = alone.substr(0, 5);
            if (m.lzma_dictionary != 0)
                for (int k = 0; k < 4; ++k)
                    properties[1 + k] = static_cast<char>((m.lzma_dictionary >> (8 * k)) & 0xFF);
            packed = std::string("\x09\x14\x05\x00", 4) + properties + alone.substr(13);
            flags |= 0x0002;  // end-of-stream marker present
            version = 63;
        } else if (m.method == 95) {
            packed = libarchive_filtered(m.data, archive_write_add_filter_xz);
            version = 63;
        }
        Laid l{crc ^ (m.bad_crc ? 0x1u : 0u), static_cast<std::uint32_t>(packed.size()),
               static_cast<std::uint32_t>(m.declared_size >= 0 ? static_cast<std::uint64_t>(m.declared_size) : size),
               static_cast<std::uint32_t>(out.size()),
               static_cast<unsigned>(m.method), flags, version};
        put32(out, 0x04034b50);
        put16(out, l.version);
        put16(out, l.flags);
        put16(out, l.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, l.crc);
        put32(out, l.csize);
        put32(out, l.usize);
        put16(out, static_cast<unsigned>(m.name.size()));
        put16(out, 0);
        out += m.name;
        out += packed;
        laid.push_back(l);
    }
    if (cd_order.empty())
        for (std::size_t i = 0; i < members.size(); ++i) cd_order.push_back(i);
    const auto cd_start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i : cd_order) {
        const Laid& l = laid[i];
        put32(out, 0x02014b50);
        put16(out, 0x031E);  // made by: Unix
        put16(out, layout.zip64 ? 45 : l.version);
        put16(out, l.flags);
        put16(out, l.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, l.crc);
        put32(out, layout.zip64 ? 0xFFFFFFFFu : l.csize);
        put32(out, layout.zip64 ? 0xFFFFFFFFu : l.usize);
        put16(out, static_cast<unsigned>(members[i].name.size()));
        put16(out, layout.zip64 ? 28 : 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0100644u << 16);
        put32(out, layout.zip64 ? 0xFFFFFFFFu : l.offset);
        out += members[i].name;
        if (layout.zip64) {
            put16(out, 0x0001);
            put16(out, 24);
            put64(out, l.usize);
            put64(out, l.csize);
            put64(out, l.offset);
        }
    }
    const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_start);
    if (layout.zip64) {
        const auto record = static_cast<std::uint64_t>(out.size());
        put32(out, 0x06064b50);
        put64(out, 44);  // size of the rest of this record
        put16(out, 0x031E);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, cd_order.size());
        put64(out, cd_order.size());
        put64(out, cd_size);
        put64(out, cd_start);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, layout.zip64 ? 0xFFFF : static_cast<unsigned>(cd_order.size()));
    put16(out, layout.zip64 ? 0xFFFF : static_cast<unsigned>(cd_order.size()));
    put32(out, layout.zip64 ? 0xFFFFFFFFu : cd_size);
    put32(out, layout.zip64 ? 0xFFFFFFFFu : cd_start);
    put16(out, static_cast<unsigned>(layout.comment.size()));
    out += layout.comment;
    return layout.prefix + out;
}

inline void write_raw_zip(const std::filesystem::path& path, const std::vector<RawMember>& members,
                          std::vector<std::size_t> cd_order = {}, const RawLayout& layout = {}) {
    const std::string out = raw_zip(members, std::move(cd_order), layout);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) throw std::runtime_error("write_raw_zip: cannot write " + path.string());
}

}  // namespace k9::test
