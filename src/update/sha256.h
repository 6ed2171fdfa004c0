#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace k9 {
// SHA-256 of a file's whole content, read in 524,288-byte blocks, as 64 lower-case hex
// characters. Throws std::runtime_error naming the file when it cannot be read.
std::string sha256_file(const std::filesystem::path& file);

// SHA-256 of bytes fed piece by piece, for data hashed while it is written.
class Sha256 {
public:
    Sha256();

    void update(const void* data, std::size_t size);
    // The digest of everything fed since construction or the last reset, as 64 lower-case
    // hex characters; starts over afterwards.
    std::string hex_final();
    void reset();

private:
    struct Free {
        void operator()(EVP_MD_CTX* md) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> md_;
};
}  // namespace k9
