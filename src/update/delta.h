#pragma once
// Deltas: a file rebuilt from the version of it the player has (the base) and a zstd frame
// that holds only the change, made with the base as its prefix (as `zstd --patch-from`
// makes them). The base is mapped and only read; the result is decoded in place into a
// mapped staging file, so no buffer as large as the file lies on the heap.
//
// A file past zstd's window gets a delta in segments: the result cut into segments of at
// most 1 GiB, each a zstd frame whose prefix is a window of the base around the same
// offset. Such a body starts with a table (all numbers little-endian):
//   8 bytes  DELTA_SEGMENTED_MAGIC, which is no zstd frame: a plain decoder refuses it
//   u32      format version (1)
//   u32      number of segments
//   u64      size of the result
//   u64      size of the base
//   per segment: u64 size, u64 window start, u64 window size, u64 frame size
// then the frames, one per segment, in the order of the result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace k9 {

namespace fs = std::filesystem;

class StagedFile;

// The largest base and result of a delta: zstd's largest window (2^31 bytes).
inline constexpr int DELTA_WINDOW_LOG_MAX = 31;
inline constexpr std::int64_t DELTA_WINDOW_MAX = std::int64_t{1} << DELTA_WINDOW_LOG_MAX;

// A delta in segments.
inline constexpr char DELTA_SEGMENTED_MAGIC[8] = {'\x89', 'K', '9', 'S', 'E', 'G', '\r', '\n'};
inline constexpr std::uint32_t DELTA_SEGMENTED_VERSION = 1;
// The largest segment, and the largest window of the base a segment's frame has as prefix.
inline constexpr std::int64_t DELTA_SEGMENT_MAX = std::int64_t{1} << 30;
inline constexpr std::int64_t DELTA_SEGMENT_WINDOW_MAX = DELTA_WINDOW_MAX;

struct DeltaSegment {
    std::int64_t offset = 0;  // in the result: the sizes of the segments before it
    std::int64_t size = 0;
    std::int64_t window_start = 0;  // of the base
    std::int64_t window_size = 0;
    std::int64_t frame_offset = 0;  // in the delta body: after the table and the frames before it
    std::int64_t frame_size = 0;
};

struct SegmentedDelta {
    std::int64_t result_size = 0;
    std::int64_t base_size = 0;
    std::vector<DeltaSegment> segments;
};

// How the publisher cuts a file: segments of `segment` bytes, each with the base from
// `reach` bytes before it to `reach` bytes after it as prefix (clipped to the base).
struct SegmentLayout {
    std::int64_t segment = DELTA_SEGMENT_MAX;
    std::int64_t reach = DELTA_SEGMENT_MAX / 2;
};

// The segments of a result of `result_size` bytes made from a base of `base_size` bytes;
// frame sizes are 0 until the frames are made. Throws std::invalid_argument for a layout
// past the limits above.
SegmentedDelta plan_segments(std::int64_t result_size, std::int64_t base_size, const SegmentLayout& layout);
// The table that starts the body (frame sizes as given).
std::string encode_segment_table(const SegmentedDelta& delta);
std::int64_t segment_table_size(std::size_t segments);
// True when the body starts as a delta in segments does.
bool is_segmented_delta(const void* body, std::size_t size);
// The table of a body `size` bytes long, checked: segments in a row that make the result,
// each at most DELTA_SEGMENT_MAX, windows inside the base, frames that fill the body to its
// end. Throws std::runtime_error naming `name` and what is wrong.
SegmentedDelta decode_segment_table(const void* body, std::size_t size, const std::string& name);

// Bytes of the result made so far, of `total`.
using DeltaProgress = std::function<void(std::int64_t made, std::int64_t total)>;

// Decodes the delta in the file `delta` against the file `base` into `out`, a staging file
// nothing was written to; a plain frame or a delta in segments, told apart by the body's
// start. `expected_size` is the result's listed size (0: not listed; then the size the frame
// or the table states, a plain frame's up to DELTA_WINDOW_MAX). Returns false when `running`
// turned false (`out` holds a part and is left for the caller to discard). Throws
// std::runtime_error naming `delta` and the cause: a plain delta's base or result larger
// than the window, a segmented delta's base of another size, a frame that states no size or
// another one, a damaged or truncated frame, bytes after it, a bad table.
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
