// The per-folder instance key, the same on every system; only the folder's text differs
// (see folder_identity in posix.cpp and windows.cpp).
#include "platform/platform.h"
#include "platform/utf8_path.h"

#include <array>
#include <cstdint>
#include <system_error>

namespace k9::platform {

std::string instance_key(const fs::path& game_root) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(game_root, ec), ec);
    if (ec) resolved = game_root.lexically_normal();
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a: a stable name, not a secret
    for (unsigned char ch : folder_identity(resolved)) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key = "kelmora9-patcher-";
    for (int shift = 60; shift >= 0; shift -= 4) key += HEX[(h >> shift) & 0xF];
    return key;
}

}  // namespace k9::platform
