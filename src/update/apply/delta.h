#pragma once
// Deltas: a file rebuilt from the version of it the player has (the base) and a zstd frame
// that holds only the change, made with the base as its prefix (as `zstd --patch-from`
// makes them). The base is mapped and only read; the result is decoded in place into a
// mapped staging file, so no buffer as large as the file lies on the heap.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace k9 {

namespace fs = std::filesystem;

class StagedFile;

// The largest base and result of a delta: zstd's largest window (2^31 bytes).
inline constexpr int DELTA_WINDOW_LOG_MAX = 31;
inline constexpr std::int64_t DELTA_WINDOW_MAX = std::int64_t{1} << DELTA_WINDOW_LOG_MAX;

// Bytes of the result made so far, of `total`.
using DeltaProgress = std::function<void(std::int64_t made, std::int64_t total)>;

// Decodes the delta in the file `delta` against the file `base` into `out`, a staging file
// nothing was written to. `expected_size` is the result's listed size (0: not listed; then
// the size the frame states, up to DELTA_WINDOW_MAX). Returns false when `running` turned
// false (`out` holds a part and is left for the caller to discard). Throws
// std::runtime_error naming `delta` and the cause: a base or result larger than the window,
// a frame that states no size or another one, a damaged or truncated frame, bytes after it.
// `name` stands for the delta in failure texts (empty: its path; the pass gives its URL).
bool apply_delta(const fs::path& delta, const fs::path& base, std::int64_t expected_size, StagedFile& out,
                 const std::atomic<bool>* running = nullptr, const DeltaProgress& progress = {},
                 const std::string& name = {});

// The same with the delta and the base in memory; `name` stands for the delta in failure
// texts.
bool apply_delta_bytes(const void* delta, std::size_t delta_size, const void* base, std::size_t base_size,
                       std::int64_t expected_size, const std::string& name, StagedFile& out,
                       const std::atomic<bool>* running = nullptr, const DeltaProgress& progress = {});

}  // namespace k9
