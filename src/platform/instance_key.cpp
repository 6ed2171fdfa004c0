// The per-folder instance key and lock, the same on every system; only the folder's text
// (folder_identity) and the file lock differ (posix.cpp, windows.cpp).
#include "platform/platform.h"
#include "util/hex.h"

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
    // Most significant byte first, so the name reads as the number.
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    return "kelmora9-patcher-" + to_hex(bytes.data(), bytes.size());
}

InstanceLock::InstanceLock(const fs::path& game_root)
    : key_(instance_key(game_root)), lock_(game_root / INSTANCE_LOCK_FILE, FileLock::Open::create) {
    switch (lock_.state()) {
        case FileLock::State::held: state_ = State::held; break;
        case FileLock::State::busy: state_ = State::busy; break;
        case FileLock::State::unavailable: state_ = State::unavailable; break;
    }
}

InstanceLock::~InstanceLock() = default;

void InstanceLock::release() { lock_.release(); }

}  // namespace k9::platform
