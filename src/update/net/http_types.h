#pragma once
// What the HTTP client and its transfer pools share: the failure, the options, what an
// answer told, the callbacks a body flows through, and the speed floor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace k9 {

// A failed fetch. what() names the URL and the cause (status, library text).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpOptions {
    // Browser identity ("challenge-capable" client) when true; plain client otherwise.
    bool browser_identity = true;
    std::string user_agent;            // overrides the identity's User-Agent when not empty
    std::string ca_file;               // extra CA bundle (tests); empty: the system store only
    double timeout_scale = 1.0;        // tests shorten every time-out with this
    const std::atomic<bool>* abort = nullptr;  // when set and true, transfers end at once
};

struct ResponseInfo {
    long status = 0;
    std::optional<std::int64_t> content_length;  // as sent (the encoded size)
    std::string effective_url;
    std::string etag;           // as sent, weak ones included
    std::string last_modified;
    std::optional<std::int64_t> range_start;  // first byte of a 206 answer (Content-Range)
};

using HeadersFn = std::function<void(const ResponseInfo&)>;
// Returns false to stop the transfer (the call then returns false).
using ChunkFn = std::function<bool(const char* data, std::size_t size)>;

// The floor on a file transfer's speed once data flows: fewer bytes than this rate over a
// whole window (scaled like the time-outs) end it like a cut connection. A window without
// any byte is left to the limit on each wait for data.
inline constexpr double SPEED_FLOOR_BYTES_PER_S = 1024;
inline constexpr double SPEED_FLOOR_WINDOW_S = 60;

}  // namespace k9
