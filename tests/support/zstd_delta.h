#pragma once
// Deltas for the tests, made the way the publisher makes them: a zstd frame with the base as
// its prefix, long-distance matching, a window that reaches the whole base, the result's
// size stated in the frame.

#include <zstd.h>

#include <stdexcept>
#include <string>

namespace k9::test {

inline std::string make_delta(const std::string& base, const std::string& target, int level = 3) {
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

}  // namespace k9::test
