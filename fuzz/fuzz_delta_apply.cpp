// Delta application: any bytes as a base and a delta, a plain frame or one in segments. The
// first two bytes give the base's length (below 64 KiB), the base follows, the delta is the
// rest. Whatever the delta says, the result is written only into its staging file, is
// exactly the size the frame (or the table of segments) states, and nothing is left behind
// once the staging file is gone.

#include "fuzz_support.h"

#include "update/delta.h"
#include "update/staging.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace {

using namespace k9::fuzz;

// Results larger than this are listed smaller, so the refusal is what gets exercised and
// no run claims gigabytes of disk.
constexpr std::int64_t LARGEST_RESULT = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t base_size = std::min<std::size_t>(size - 2, data[0] | (std::size_t{data[1]} << 8));
    const std::uint8_t* base = data + 2;
    const std::uint8_t* delta = base + base_size;
    const std::size_t delta_size = size - 2 - base_size;

    const fs::path work = scratch() / "delta";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    unsigned long long stated = ZSTD_getFrameContentSize(delta, delta_size);
    if (k9::is_segmented_delta(delta, delta_size)) {
        try {
            stated = static_cast<unsigned long long>(
                k9::decode_segment_table(delta, delta_size, "fuzz delta").result_size);
        } catch (const std::exception&) {
            stated = ZSTD_CONTENTSIZE_ERROR;  // refused before anything is written
        }
    }
    std::int64_t listed = 0;
    if (stated != ZSTD_CONTENTSIZE_ERROR && stated != ZSTD_CONTENTSIZE_UNKNOWN &&
        stated > static_cast<unsigned long long>(LARGEST_RESULT))
        listed = LARGEST_RESULT;
    {
        k9::StagedFile out(work / "result");
        try {
            if (k9::apply_delta_bytes(delta, delta_size, base, base_size, listed, "fuzz delta", out)) {
                out.finish();
                if (static_cast<unsigned long long>(out.size()) != stated)
                    broken("the result does not have the size its frame states");
                if (fs::file_size(out.path()) != stated) broken("the staging file does not have the result's size");
            }
        } catch (const std::exception&) {
            // A refused delta is reported, not placed.
        }
    }
    if (!tree(work).empty()) broken("a staging file was left behind");
    return 0;
}
