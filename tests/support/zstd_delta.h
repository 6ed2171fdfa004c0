#pragma once
// Deltas for the tests, made the way the publisher makes them: a zstd frame with the base as
// its prefix, long-distance matching, a window that reaches the whole base, the result's
// size stated in the frame.

#include "update/delta.h"

#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace k9::test {

inline std::string make_delta(std::string_view base, std::string_view target, int level = 3) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    int window_log = 10;
    while (window_log < 31 && (std::size_t{1} << window_log) < std::max(base.size(), target.size())) ++window_log;
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setPledgedSrcSize(c, target.size());
    if (!base.empty()) ZSTD_CCtx_refPrefix(c, base.data(), base.size());
    std::string out(ZSTD_compressBound(target.size()), '\0');
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), target.data(), target.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// A delta in segments cut as `layout` says: the table, then for each segment the frame made
// with its window of the base as prefix. `plan` receives the table written.
inline std::string make_segmented_delta(std::string_view base, std::string_view target,
                                        const SegmentLayout& layout, SegmentedDelta* plan = nullptr) {
    SegmentedDelta table = plan_segments(static_cast<std::int64_t>(target.size()),
                                         static_cast<std::int64_t>(base.size()), layout);
    std::string frames;
    for (DeltaSegment& s : table.segments) {
        const std::string frame =
            make_delta(base.substr(static_cast<std::size_t>(s.window_start), static_cast<std::size_t>(s.window_size)),
                       target.substr(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.size)));
        s.frame_offset = segment_table_size(table.segments.size()) + static_cast<std::int64_t>(frames.size());
        s.frame_size = static_cast<std::int64_t>(frame.size());
        frames += frame;
    }
    if (plan != nullptr) *plan = table;
    return encode_segment_table(table) + frames;
}

}  // namespace k9::test
