#include "update/delta.h"

#include "platform/mapped_file.h"
#include "update/staging.h"
#include "util/utf8_path.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the mapping
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace k9 {

namespace {

// Input handed to the decoder per call, adjusted so each call makes about OUTPUT_STEP bytes:
// a delta is mostly long matches, where a few bytes of input make a block of output, and
// the stop flag, the progress and the hashing behind the decoder go by calls.
constexpr std::size_t INPUT_STEP_MIN = 64;
constexpr std::size_t INPUT_STEP_MAX = 1024 * 1024;
constexpr std::size_t OUTPUT_STEP = 1024 * 1024;
// Frames decoded at once (each on a thread of its own) while the calling thread hashes the
// result in order behind them.
constexpr unsigned DECODERS_MAX = 4;
// Results smaller than this are decoded and hashed on the calling thread alone.
constexpr std::int64_t THREADED_MIN = 1 << 20;
// The hashed part of the result handed to the disk at a time.
constexpr std::int64_t WRITE_BACK_STEP = 8 << 20;
// The base's pages further than this behind a decoder's place are let go (when the base is
// a mapped file): they are mapped again if a match reaches back there.
constexpr std::int64_t BASE_KEPT_BEHIND = 64 << 20;
// Longest wait of the hashing thread before it looks at the stop flag again.
constexpr std::chrono::milliseconds POLL{50};

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DctxPtr = std::unique_ptr<ZSTD_DCtx, DctxFree>;

// zstd returns sizes and errors in the same integer, so a result has to pass through here before
// it is used as a count or a hint.
void check(std::size_t code, const std::string& name) {
    if (ZSTD_isError(code)) throw std::runtime_error(name + ": the delta cannot be applied: " + ZSTD_getErrorName(code));
}

// The table's numbers, little-endian whatever the machine.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

constexpr std::size_t TABLE_HEAD = sizeof DELTA_SEGMENTED_MAGIC + 4 + 4 + 8 + 8;
constexpr std::size_t TABLE_ROW = 4 * 8;

DctxPtr new_dctx(const std::string& name) {
    DctxPtr dctx(ZSTD_createDCtx());
    if (!dctx) throw std::runtime_error(name + ": out of memory for the delta decoder");
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG_MAX), name);
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1), name);
    return dctx;
}

// Lets go of the base's pages within [from, to) (offsets in the base).
using LetGo = std::function<void(std::int64_t from, std::int64_t to)>;

// One frame to decode: the bytes [at, at + size) of the result, with `prefix` as prefix,
// which starts `prefix_at` bytes into the base.
struct Piece {
    const char* frame = nullptr;
    std::size_t frame_size = 0;
    const std::byte* prefix = nullptr;
    std::size_t prefix_size = 0;
    std::int64_t at = 0;
    std::int64_t size = 0;
    std::int64_t prefix_at = 0;
};

// Decodes the piece into `dest` (the whole result's mapping), telling `made` how many of its
// bytes are there after each call; `made` returns false to stop. False after a stop.
bool decode_frame(ZSTD_DCtx* dctx, const Piece& piece, std::byte* dest, const std::string& name,
                  const std::function<bool(std::int64_t)>& made) {
    check(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only), name);
    // A prefix of 0 bytes is no prefix at all; the frame then stands alone.
    if (piece.prefix_size > 0) check(ZSTD_DCtx_refPrefix(dctx, piece.prefix, piece.prefix_size), name);
    ZSTD_outBuffer output{dest + piece.at, static_cast<std::size_t>(piece.size), 0};
    ZSTD_inBuffer input{piece.frame, 0, 0};
    std::size_t step = INPUT_STEP_MIN;
    std::size_t remaining_hint = 1;
    while (remaining_hint != 0) {
        // Hand over the next step of input; the decoder keeps its place within what it has.
        input.size = std::min(piece.frame_size, input.pos + step);
        const std::size_t before_in = input.pos;
        const std::size_t before_out = output.pos;
        remaining_hint = ZSTD_decompressStream(dctx, &output, &input);
        check(remaining_hint, name);
        const std::size_t out_now = output.pos - before_out;
        if (out_now < OUTPUT_STEP / 2) step = std::min(step * 2, INPUT_STEP_MAX);
        else if (out_now > 2 * OUTPUT_STEP) step = std::max(step / 2, INPUT_STEP_MIN);
        if (!made(static_cast<std::int64_t>(output.pos))) return false;
        // All input taken and nothing more made: the frame is cut short.
        if (remaining_hint != 0 && input.pos == before_in && output.pos == before_out && input.pos == piece.frame_size)
            throw std::runtime_error(name + ": the delta ends early (" + std::to_string(piece.frame_size) + " bytes)");
    }
    if (input.pos != piece.frame_size) throw std::runtime_error(name + ": bytes follow the end of the delta");
    if (static_cast<std::int64_t>(output.pos) != piece.size)
        throw std::runtime_error(name + ": the delta made " + std::to_string(output.pos) + " of its " +
                                 std::to_string(piece.size) + " bytes");
    return true;
}

// Decodes the pieces, which make the `total` bytes of the result in a row, into `out`: up to
// DECODERS_MAX at once on threads of their own, while this thread hashes what they made, in
// order, and looks at the stop flag. False after a stop.
bool decode_pieces(const std::vector<Piece>& pieces, std::int64_t total, const std::string& name, StagedFile& out,
                   const std::atomic<bool>* running, const DeltaProgress& progress, const LetGo& let_go) {
    if (running != nullptr && !running->load()) return false;
    std::byte* const dest = out.map_for_filling(total);
    if (pieces.empty()) return true;
    // A small result is made here: threads would cost more than they save.
    if (total < THREADED_MIN) {
        const DctxPtr dctx = new_dctx(name);
        for (const Piece& piece : pieces) {
            const bool whole = decode_frame(dctx.get(), piece, dest, name, [&](std::int64_t n) {
                out.filled_to(piece.at + n);
                if (progress) progress(piece.at + n, total);
                return running == nullptr || running->load();
            });
            if (!whole) return false;
        }
        return true;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::atomic<std::int64_t>> made(pieces.size());
    std::atomic<bool> halt{false};
    std::exception_ptr error;
    std::size_t next = 0;
    std::size_t ended = 0;  // decoders that have returned
    const auto decoder = [&] {
        try {
            const DctxPtr dctx = new_dctx(name);
            for (;;) {
                std::size_t i = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (next == pieces.size() || halt.load()) break;
                    i = next++;
                }
                const Piece& piece = pieces[i];
                std::int64_t let_go_to = piece.prefix_at;  // the base's pages before this are let go
                const std::int64_t prefix_end = piece.prefix_at + static_cast<std::int64_t>(piece.prefix_size);
                const bool whole = decode_frame(dctx.get(), piece, dest, name, [&](std::int64_t n) {
                    made[i].store(n, std::memory_order_release);
                    changed.notify_all();
                    // The base around the same place is what the decoder reads now.
                    const std::int64_t upto = std::min(piece.at + n - BASE_KEPT_BEHIND, prefix_end);
                    if (let_go && upto > let_go_to) {
                        let_go(let_go_to, upto);
                        let_go_to = upto;
                    }
                    return !halt.load();
                });
                if (!whole) break;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            halt = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++ended;
        }
        changed.notify_all();
    };
    // The hashed bytes go to the disk from a thread of their own, so the hashing, which no
    // other thread can share, does nothing else.
    std::atomic<std::int64_t> hashed_so_far{0};
    std::atomic<bool> hashing_over{false};
    const auto writer = [&] {
        std::int64_t written = 0;
        for (;;) {
            const bool last = halt.load() || hashing_over.load();
            const std::int64_t upto = hashed_so_far.load();
            if (upto - written >= WRITE_BACK_STEP || (last && upto > written)) {
                out.write_back_filled(written, upto);
                written = upto;
            } else if (last) {
                return;
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, POLL);
            }
        }
    };
    const auto count = static_cast<unsigned>(std::min<std::size_t>(pieces.size(), DECODERS_MAX));
    std::vector<std::thread> threads;
    // Whatever ends this function, the decoders stop writing into the mapping first.
    struct Join {
        std::vector<std::thread>& threads;
        std::atomic<bool>& halt;
        ~Join() {
            halt = true;
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } join{threads, halt};
    for (unsigned k = 0; k < count; ++k) threads.emplace_back(decoder);
    // Small results are left to the flush at the end, as StagedFile leaves them.
    if (total >= WRITE_BACK_STEP) {
        out.defer_write_back();
        threads.emplace_back(writer);
    }

    std::int64_t hashed = 0;
    std::size_t current = 0;  // the first piece not wholly hashed
    const auto stopped = [&] { return running != nullptr && !running->load(); };
    for (;;) {
        bool all_ended = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all_ended = ended == count;
        }
        while (current < pieces.size() && !stopped()) {
            const std::int64_t n = made[current].load(std::memory_order_acquire);
            const std::int64_t reach = pieces[current].at + n;
            if (reach > hashed) {
                out.filled_to(reach);
                hashed = reach;
                hashed_so_far = hashed;
                if (progress) progress(hashed, total);
            }
            if (n != pieces[current].size) break;
            ++current;
        }
        // Once every decoder had returned, this round saw all they made.
        if (current == pieces.size() || stopped() || all_ended) break;
        std::unique_lock<std::mutex> lock(mutex);
        if (ended != count && made[current].load(std::memory_order_acquire) + pieces[current].at == hashed)
            changed.wait_for(lock, POLL);
    }
    halt = current != pieces.size();
    hashing_over = true;
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
    if (error) std::rethrow_exception(error);
    // Every decoder returned without a failure and without a stop: all was made.
    return current == pieces.size();
}

bool apply_segmented(const void* delta, std::size_t delta_size, const void* base, std::size_t base_size,
                     std::int64_t expected_size, const std::string& name, StagedFile& out,
                     const std::atomic<bool>* running, const DeltaProgress& progress, const LetGo& let_go) {
    const SegmentedDelta table = decode_segment_table(delta, delta_size, name);
    if (expected_size > 0 && table.result_size != expected_size)
        throw std::runtime_error(name + ": the delta makes " + std::to_string(table.result_size) +
                                 " bytes, the list says " + std::to_string(expected_size));
    if (static_cast<std::uint64_t>(table.base_size) != static_cast<std::uint64_t>(base_size))
        throw std::runtime_error(name + ": the delta was made from a file of " + std::to_string(table.base_size) +
                                 " bytes, the local file has " + std::to_string(base_size));
    const auto* const bytes = static_cast<const char*>(delta);
    // Each frame must state the size of its segment before anything is written.
    for (const DeltaSegment& s : table.segments) {
        const unsigned long long stated =
            ZSTD_getFrameContentSize(bytes + s.frame_offset, static_cast<std::size_t>(s.frame_size));
        if (stated == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error(name + ": a segment is not a zstd frame");
        if (stated == ZSTD_CONTENTSIZE_UNKNOWN)
            throw std::runtime_error(name + ": a segment does not state the size it makes");
        if (stated != static_cast<unsigned long long>(s.size))
            throw std::runtime_error(name + ": a segment makes " + std::to_string(stated) + " bytes, its table says " +
                                     std::to_string(s.size));
    }
    const auto* const old_bytes = static_cast<const std::byte*>(base);
    std::vector<Piece> pieces;
    for (const DeltaSegment& s : table.segments)
        pieces.push_back(Piece{bytes + s.frame_offset, static_cast<std::size_t>(s.frame_size),
                               old_bytes + s.window_start, static_cast<std::size_t>(s.window_size), s.offset, s.size,
                               s.window_start});
    return decode_pieces(pieces, table.result_size, name, out, running, progress, let_go);
}

}  // namespace

SegmentedDelta plan_segments(std::int64_t result_size, std::int64_t base_size, const SegmentLayout& layout) {
    if (layout.segment <= 0 || layout.segment > DELTA_SEGMENT_MAX || layout.reach < 0 || result_size < 0 ||
        base_size < 0)
        throw std::invalid_argument("a segment layout past the limits of a delta");
    SegmentedDelta plan;
    plan.result_size = result_size;
    plan.base_size = base_size;
    for (std::int64_t at = 0; at < result_size; at += layout.segment) {
        DeltaSegment s;
        s.offset = at;
        s.size = std::min(layout.segment, result_size - at);
        // The base around the same place, cut where the base begins or ends.
        const std::int64_t from = std::clamp<std::int64_t>(at - layout.reach, 0, base_size);
        const std::int64_t to = std::clamp<std::int64_t>(at + s.size + std::min(layout.reach, base_size), from,
                                                         base_size);
        s.window_start = from;
        s.window_size = to - from;
        if (s.window_size > DELTA_SEGMENT_WINDOW_MAX)
            throw std::invalid_argument("a segment layout past the limits of a delta");
        plan.segments.push_back(s);
    }
    return plan;
}

std::int64_t segment_table_size(std::size_t segments) {
    return static_cast<std::int64_t>(TABLE_HEAD + TABLE_ROW * segments);
}

std::string encode_segment_table(const SegmentedDelta& delta) {
    std::string out(DELTA_SEGMENTED_MAGIC, sizeof DELTA_SEGMENTED_MAGIC);
    put_u32(out, DELTA_SEGMENTED_VERSION);
    put_u32(out, static_cast<std::uint32_t>(delta.segments.size()));
    put_u64(out, static_cast<std::uint64_t>(delta.result_size));
    put_u64(out, static_cast<std::uint64_t>(delta.base_size));
    for (const DeltaSegment& s : delta.segments) {
        put_u64(out, static_cast<std::uint64_t>(s.size));
        put_u64(out, static_cast<std::uint64_t>(s.window_start));
        put_u64(out, static_cast<std::uint64_t>(s.window_size));
        put_u64(out, static_cast<std::uint64_t>(s.frame_size));
    }
    return out;
}

bool is_segmented_delta(const void* body, std::size_t size) {
    return size >= sizeof DELTA_SEGMENTED_MAGIC &&
           std::memcmp(body, DELTA_SEGMENTED_MAGIC, sizeof DELTA_SEGMENTED_MAGIC) == 0;
}

SegmentedDelta decode_segment_table(const void* body, std::size_t size, const std::string& name) {
    const auto bad = [&](const std::string& what) { return std::runtime_error(name + ": " + what); };
    if (!is_segmented_delta(body, size)) throw bad("not a delta in segments");
    if (size < TABLE_HEAD) throw bad("the table of segments ends early");
    const auto* p = static_cast<const unsigned char*>(body) + sizeof DELTA_SEGMENTED_MAGIC;
    const auto version = static_cast<std::uint32_t>(get_le(p, 4));
    if (version != DELTA_SEGMENTED_VERSION)
        throw bad("a delta in segments of format " + std::to_string(version) + ", which this patcher does not know");
    const std::uint64_t count = get_le(p + 4, 4);
    const std::uint64_t result_size = get_le(p + 8, 8);
    const std::uint64_t base_size = get_le(p + 16, 8);
    if ((size - TABLE_HEAD) / TABLE_ROW < count) throw bad("the table of segments ends early");
    // Every number below stays far under 2^63 once these hold: no sum can overflow.
    if (result_size > count * static_cast<std::uint64_t>(DELTA_SEGMENT_MAX))
        throw bad("the segments cannot make the " + std::to_string(result_size) + " bytes the delta states");
    if (base_size > static_cast<std::uint64_t>(INT64_MAX)) throw bad("a base of impossible size");
    SegmentedDelta out;
    out.result_size = static_cast<std::int64_t>(result_size);
    out.base_size = static_cast<std::int64_t>(base_size);
    out.segments.reserve(static_cast<std::size_t>(count));
    std::uint64_t made = 0;
    std::uint64_t frame_at = TABLE_HEAD + TABLE_ROW * count;
    p += TABLE_HEAD - sizeof DELTA_SEGMENTED_MAGIC;
    for (std::uint64_t i = 0; i < count; ++i, p += TABLE_ROW) {
        DeltaSegment s;
        const std::uint64_t seg_size = get_le(p, 8), start = get_le(p + 8, 8), window = get_le(p + 16, 8),
                            frame = get_le(p + 24, 8);
        const std::string which = "segment " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (seg_size == 0 || seg_size > static_cast<std::uint64_t>(DELTA_SEGMENT_MAX))
            throw bad(which + " makes " + std::to_string(seg_size) + " bytes");
        if (start > base_size || window > base_size - start ||
            window > static_cast<std::uint64_t>(DELTA_SEGMENT_WINDOW_MAX))
            throw bad(which + " reaches past the base");
        if (frame == 0 || frame > size - frame_at) throw bad(which + ": the delta ends early");
        s.offset = static_cast<std::int64_t>(made);
        s.size = static_cast<std::int64_t>(seg_size);
        s.window_start = static_cast<std::int64_t>(start);
        s.window_size = static_cast<std::int64_t>(window);
        s.frame_offset = static_cast<std::int64_t>(frame_at);
        s.frame_size = static_cast<std::int64_t>(frame);
        made += seg_size;
        frame_at += frame;
        out.segments.push_back(s);
    }
    if (made != result_size)
        throw bad("the segments make " + std::to_string(made) + " bytes, the delta states " +
                  std::to_string(result_size));
    if (frame_at != size) throw bad("bytes follow the end of the delta");
    return out;
}

namespace {

bool apply_with(const void* delta, std::size_t delta_size, const void* base, std::size_t base_size,
                std::int64_t expected_size, const std::string& name, StagedFile& out,
                const std::atomic<bool>* running, const DeltaProgress& progress, const LetGo& let_go) {
    if (is_segmented_delta(delta, delta_size))
        return apply_segmented(delta, delta_size, base, base_size, expected_size, name, out, running, progress,
                               let_go);
    if (static_cast<std::uint64_t>(base_size) > static_cast<std::uint64_t>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the local file is larger than a delta can reach (" +
                                 std::to_string(base_size) + " bytes)");
    const unsigned long long stated = ZSTD_getFrameContentSize(delta, delta_size);
    if (stated == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error(name + ": not a zstd delta");
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error(name + ": the delta does not state the size it makes");
    if (expected_size > 0 && stated != static_cast<unsigned long long>(expected_size))
        throw std::runtime_error(name + ": the delta makes " + std::to_string(stated) + " bytes, the list says " +
                                 std::to_string(expected_size));
    if (stated > static_cast<unsigned long long>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the delta makes more than a delta may (" + std::to_string(stated) + " bytes)");
    const auto total = static_cast<std::int64_t>(stated);

    const std::vector<Piece> one{Piece{static_cast<const char*>(delta), delta_size,
                                       static_cast<const std::byte*>(base), base_size, 0, total, 0}};
    return decode_pieces(one, total, name, out, running, progress, let_go);
}

}  // namespace

bool apply_delta_bytes(const void* delta, std::size_t delta_size, const void* base, std::size_t base_size,
                       std::int64_t expected_size, const std::string& name, StagedFile& out,
                       const std::atomic<bool>* running, const DeltaProgress& progress) {
    return apply_with(delta, delta_size, base, base_size, expected_size, name, out, running, progress, {});
}

bool apply_delta(const fs::path& delta, const fs::path& base, std::int64_t expected_size, StagedFile& out,
                 const std::atomic<bool>* running, const DeltaProgress& progress, const std::string& given_name) {
    const std::string name = given_name.empty() ? utf8_from_path(delta) : given_name;
    std::error_code ec;
    const auto base_size = fs::file_size(base, ec);
    if (ec) throw std::runtime_error(utf8_from_path(base) + ": " + ec.message());
    platform::MappedFile delta_map;
    if (const platform::Result r = delta_map.open_read(delta); !r) throw std::runtime_error(r.message);
    // Refused before the base is mapped: past the window it cannot be a plain frame's prefix.
    if (!is_segmented_delta(delta_map.data(), static_cast<std::size_t>(delta_map.size())) &&
        base_size > static_cast<std::uintmax_t>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the local file " + utf8_from_path(base) +
                                 " is larger than a delta can reach (" + std::to_string(base_size) + " bytes)");
    platform::MappedFile base_map;
    if (const platform::Result r = base_map.open_read(base); !r) throw std::runtime_error(r.message);
    // The decoders let go of the base behind them, so a large base is not all resident at once.
    const LetGo let_go = [&base_map](std::int64_t from, std::int64_t to) {
        base_map.release(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from));
    };
    return apply_with(delta_map.data(), static_cast<std::size_t>(delta_map.size()), base_map.data(),
                      static_cast<std::size_t>(base_map.size()), expected_size, name, out, running, progress, let_go);
}

}  // namespace k9
