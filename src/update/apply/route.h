#pragma once
// A job's routes through the pipeline: each form its file may come in (a delta, the packed
// form, the raw one), with its state, its body and its progress. Used inside apply/.

#include "update/apply/staging.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace k9 {

namespace fs = std::filesystem;

enum class RouteState { unused, queued, running, done, failed, stopped };

// The forms a job's file may come in, tried in this order.
enum class RouteKind { delta, packed, raw };

// One form of a job's file on its way from the server: a delta from the player's file, the
// packed form or the raw one.
struct Route {
    // Fixed when the pipeline is made.
    RouteKind kind = RouteKind::raw;
    std::size_t job = 0;       // index of its job
    std::size_t position = 0;  // in its job's list of routes
    std::size_t step = 0;      // a delta's place in its job's chain
    std::string url;
    bool archive = false;     // unpacked at apply time; otherwise placed as it is
    bool versioned = false;   // a raw route by the file's content-versioned name
    std::int64_t cap = 0;     // most body bytes it may have
    std::int64_t listed = 0;  // the job's listed size (a size base when the answer has none)
    std::string file_name;    // name in the temporary download directory, the pass's prefix first

    // Guarded by the pipeline's mutex.
    RouteState state = RouteState::unused;
    int attempts = 0;
    std::chrono::steady_clock::time_point not_before{};
    std::string error;
    // The body, once done: in memory, or in `file` (through `sink`; see RouteBodies).
    bool in_memory = false;
    std::string memory;
    fs::path file;

    // Progress, read by the applying thread while the fetch thread writes.
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> size_base{0};
    std::atomic<std::int64_t> arrived{0};  // body bytes of all its attempts: its own speed

    // The body on disk, hashed as it arrives: the fetch thread's while the route runs, the
    // applying thread's once it is done.
    std::optional<StagedFile> sink;

    // Fetch thread only: the state of the running attempt.
    std::int64_t written = 0;
    std::int64_t resume_from = 0;
    std::string validator;
    bool memory_mode = false;
    bool start_over = false;  // the answer did not continue the partial body

    // Bytes this route counts against the download folder's bound (its listed size, or what
    // it wrote when more); set by the fetch thread, released with the body.
    std::int64_t disk_charge = 0;

    // A fetched delta patched ahead of its job's turn by a patcher thread (guarded by the
    // pipeline's mutex): the result waits beside its target, hashed, for the commit.
    enum class Ahead { none, waiting, patching, done, failed };
    Ahead ahead = Ahead::none;
    std::optional<StagedFile> patched;
    std::string ahead_error;
    std::atomic<std::int64_t> patch_made{0};
    std::atomic<std::int64_t> patch_total{0};
    double patch_seconds = 0;
};

// A job's routes, in the order they are tried; the next one starts when one fails.
struct JobRoutes {
    std::deque<Route> list;

    Route& add(RouteKind kind, std::size_t job) {
        Route& r = list.emplace_back();
        r.kind = kind;
        r.job = job;
        r.position = list.size() - 1;
        return r;
    }
    Route* find(RouteKind kind) {
        for (Route& r : list)
            if (r.kind == kind) return &r;
        return nullptr;
    }
};

// How applying a finished route ended.
enum class Applied { placed, mismatch, stopped };

}  // namespace k9
