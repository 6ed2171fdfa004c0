#pragma once

#include <cstddef>
#include <string>

namespace k9 {

// `size` bytes at `data` as lower-case hexadecimal text.
inline std::string to_hex(const void* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace k9
