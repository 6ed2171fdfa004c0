#include "update/sha256.h"

#include "util/errno_text.h"
#include "util/hex.h"
#include "util/utf8_path.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace k9 {

namespace {

constexpr std::size_t BLOCK = 524288;

// A stream can fail without the system saying why (errno 0): then it is a read error.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what, int err) {
    throw std::runtime_error("cannot " + what + " " + utf8_from_path(file) + ": " +
                             (err == 0 ? std::string("read error") : errno_text(err)));
}

// Fetched once: an implicit fetch per digest costs more than hashing a small file.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
    if (!md_) throw std::runtime_error("SHA-256: out of memory");
    reset();
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(md_.get(), sha256_md(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(md_.get(), data, size);
}

std::string Sha256::hex_final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) throw std::runtime_error("SHA-256 failed");
    std::string out = to_hex(digest, len);
    reset();
    return out;
}

std::string sha256_file(const std::filesystem::path& file) {
    // One buffer per thread: the planner digests thousands of small files on a pool, and a
    // fresh 512 KiB allocation per file would dominate their cost. The digest context is the
    // file's own: one kept per thread would be freed at the thread's end, which on Windows
    // comes after OpenSSL has dropped its own state for that thread (a crash in every pool).
    thread_local std::vector<char> buffer(BLOCK);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) throw std::runtime_error("cannot digest " + utf8_from_path(file) + ": out of memory");

    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);  // blocks go straight to the buffer
    errno = 0;
    in.open(file, std::ios::binary);
    if (!in) fail(file, "open", errno);

    if (EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1)
        throw std::runtime_error("cannot digest " + utf8_from_path(file) + ": SHA-256 unavailable");
    for (;;) {
        errno = 0;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (in.bad()) fail(file, "read", errno);
        if (got > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
        if (in.eof()) break;
        if (!in) fail(file, "read", errno);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return to_hex(digest, len);
}

}  // namespace k9
