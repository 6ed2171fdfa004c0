#pragma once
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
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    // The digest of everything fed since construction or the last reset, as 64 lower-case
    // hex characters; starts over afterwards.
    std::string hex_final();
    void reset();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};
}  // namespace k9
