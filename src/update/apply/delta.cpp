/*
 * Rebuilds a file from a local base and a zstd frame by decoding straight into a mapped staging
 * file. The path version checks the base's size, maps both inputs and hands them to the in-memory
 * version, which checks the size the frame states before it maps the output, then decodes in
 * steps. After each step it tells the staging file how far it is filled. True means the whole
 * frame was decoded; finishing, digest check and commit are left to the caller.
 */
#include "update/apply/delta.h"

#include "platform/mapped_file.h"
#include "update/apply/staging.h"
#include "util/utf8_path.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the mapping
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace k9 {

namespace {

// Input handed to the decoder per call: the stop flag and the progress are looked at
// between calls.
constexpr std::size_t STEP = 1024 * 1024;

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// zstd returns sizes and errors in the same size_t, so a result has to pass through here before it
// is used as a number.
void check(std::size_t code, const std::string& name) {
    if (ZSTD_isError(code)) throw std::runtime_error(name + ": the delta cannot be applied: " + ZSTD_getErrorName(code));
}

}  // namespace

bool apply_delta_bytes(const void* delta, std::size_t delta_size, const void* base, std::size_t base_size,
                       std::int64_t expected_size, const std::string& name, StagedFile& out,
                       const std::atomic<bool>* running, const DeltaProgress& progress) {
    if (static_cast<std::uint64_t>(base_size) > static_cast<std::uint64_t>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the local file is larger than a delta can reach (" +
                                 std::to_string(base_size) + " bytes)");
    // Reads only the frame header. Both special results are huge unsigned numbers, so they are
    // sorted out before the value is compared or cast.
    const unsigned long long stated = ZSTD_getFrameContentSize(delta, delta_size);
    if (stated == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error(name + ": not a zstd delta");
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error(name + ": the delta does not state the size it makes");
    if (expected_size > 0 && stated != static_cast<unsigned long long>(expected_size))
        throw std::runtime_error(name + ": the delta makes " + std::to_string(stated) + " bytes, the list says " +
                                 std::to_string(expected_size));
    // With no listed size this is the only upper bound on what gets mapped, and it keeps the cast
    // below exact. 2^31 bytes pass, one more is refused.
    if (stated > static_cast<unsigned long long>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the delta makes more than a delta may (" + std::to_string(stated) + " bytes)");
    const auto total = static_cast<std::int64_t>(stated);

    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::runtime_error(name + ": out of memory for the delta decoder");
    // By default the streaming decoder refuses windows above 2^27 bytes, so frames that reach
    // further back would fail without this.
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, DELTA_WINDOW_LOG_MAX), name);
    // Earlier output is then read back from dest rather than from a window inside the decoder.
    // That demands the same buffer and size on each call, so output is set up once and only the
    // decoder moves its pos.
    check(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1), name);
    // A base of 0 bytes is no prefix at all; the frame then stands alone.
    if (base_size > 0) check(ZSTD_DCtx_refPrefix(dctx.get(), base, base_size), name);

    std::byte* const dest = out.map_for_filling(total);
    ZSTD_outBuffer output{dest, static_cast<std::size_t>(total), 0};
    ZSTD_inBuffer input{delta, 0, 0};
    const auto* const bytes = static_cast<const char*>(delta);
    // Starts at 1 just to enter the loop; the decoder returns 0 once the frame is complete and
    // flushed.
    std::size_t remaining_hint = 1;
    while (remaining_hint != 0) {
        if (running != nullptr && !running->load()) return false;
        // Hand over the next step of input; the decoder keeps its place within what it has.
        input.src = bytes;
        // size is an end offset, not a length: for a 2.5 MiB delta whose steps are taken whole it
        // goes 1, 2, 2.5 MiB.
        input.size = std::min(delta_size, input.pos + STEP);
        const std::size_t before_in = input.pos;
        const std::size_t before_out = output.pos;
        remaining_hint = ZSTD_decompressStream(dctx.get(), &output, &input);
        check(remaining_hint, name);
        out.filled_to(static_cast<std::int64_t>(output.pos));
        if (progress && output.pos != before_out) progress(static_cast<std::int64_t>(output.pos), total);
        // All input taken and nothing more made: the frame is cut short.
        if (remaining_hint != 0 && input.pos == before_in && output.pos == before_out && input.pos == delta_size)
            throw std::runtime_error(name + ": the delta ends early (" + std::to_string(delta_size) + " bytes)");
    }
    // The decoder stops at the end of the first frame, so a second frame or padding shows up as
    // input not taken.
    if (input.pos != delta_size) throw std::runtime_error(name + ": bytes follow the end of the delta");
    if (static_cast<std::int64_t>(output.pos) != total)
        throw std::runtime_error(name + ": the delta made " + std::to_string(output.pos) + " of its " +
                                 std::to_string(total) + " bytes");
    return true;
}

bool apply_delta(const fs::path& delta, const fs::path& base, std::int64_t expected_size, StagedFile& out,
                 const std::atomic<bool>* running, const DeltaProgress& progress, const std::string& given_name) {
    const std::string name = given_name.empty() ? utf8_from_path(delta) : given_name;
    std::error_code ec;
    const auto base_size = fs::file_size(base, ec);
    if (ec) throw std::runtime_error(utf8_from_path(base) + ": " + ec.message());
    // Refused before anything is mapped: a base past the window cannot be the prefix.
    if (base_size > static_cast<std::uintmax_t>(DELTA_WINDOW_MAX))
        throw std::runtime_error(name + ": the local file " + utf8_from_path(base) +
                                 " is larger than a delta can reach (" + std::to_string(base_size) + " bytes)");
    // The decoder refers to the base without copying it, so the maps must outlive the decoding; as
    // locals they last until apply_delta_bytes has returned.
    platform::MappedFile delta_map;
    if (const platform::Result r = delta_map.open_read(delta); !r) throw std::runtime_error(r.message);
    platform::MappedFile base_map;
    if (const platform::Result r = base_map.open_read(base); !r) throw std::runtime_error(r.message);
    return apply_delta_bytes(delta_map.data(), static_cast<std::size_t>(delta_map.size()), base_map.data(),
                             static_cast<std::size_t>(base_map.size()), expected_size, name, out, running, progress);
}

}  // namespace k9
