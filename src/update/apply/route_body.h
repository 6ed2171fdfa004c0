#pragma once
// Where a route's body goes as it arrives: in memory (a small archive), or in its file in the
// download folder, written and hashed behind the fetch thread when it is large; its resume
// note; what it counts against the memory and disk budgets; and its one discard. The fetch
// thread fills bodies; the applying thread discards them once applied.

#include "update/apply/pass_files.h"
#include "update/apply/route.h"
#include "update/apply/write_behind.h"
#include "update/net/http_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace k9 {

// Bodies up to this size may be held in memory (archives only: they unpack from there).
inline constexpr std::int64_t MEMORY_BODY_MAX = 1024 * 1024;
// All bodies held in memory at once, fetched but not yet applied. Well below the 64 MiB that
// the whole process may use: the program, the transfers and the unpacking need the rest.
inline constexpr std::int64_t MEMORY_BUDGET = 16 * 1024 * 1024;
// A body of at least this size (announced or listed) is written and hashed on a helper thread
// while the fetch thread goes on receiving; below it the hand-over costs more than it saves.
inline constexpr std::int64_t WRITE_BEHIND_MIN = 4 * 1024 * 1024;

class RouteBodies {
public:
    RouteBodies(fs::path tmp_dir, PassFiles& pass_files) : tmp_dir_(std::move(tmp_dir)), pass_files_(pass_files) {}

    // Body bytes held in memory, and bytes counted against the download folder's bound
    // (fetched or on their way, not yet applied).
    std::atomic<std::int64_t> held_memory{0};
    std::atomic<std::int64_t> disk_charged{0};

    // Sets what the route counts against the download folder's bound.
    void charge_disk(Route& r, std::int64_t bytes);

    // Fetch thread. Before a transfer: a partial body of an earlier attempt, or of a killed
    // pass (taken over under this pass's name first), is resumed when the server can say it
    // is still the same resource; sets the route's resume_from (0: from the start).
    void prepare_resume(Route& r);
    // The final answer's headers: the body continues the partial one, or begins, in memory or
    // in its file; the resume note is written. Throws when the answer is a range that was not
    // asked for (r.start_over then says the partial body goes).
    void answer(Route& r, const ResponseInfo& info);
    // Some bytes of the body. Throws when the body passes its cap.
    void write(Route& r, const char* data, std::size_t n);
    // The whole body arrived: the helper's writes end and the file is closed. Throws when a
    // write failed.
    void finish(Route& r);
    // Closes the body's file and leaves it on disk (to be resumed, or removed by the caller).
    void keep_file(Route& r);

    // Ends the body's life in the download folder: memory, file, note, name and charge go.
    // The fetch thread's, or the applying thread's once the route is settled.
    void discard(Route& r);

private:
    std::string take_name(const std::string& wanted);
    void give_name(const fs::path& file);
    bool name_free(const std::string& name);
    void release_memory(Route& r);
    // The helper lets go of the route's file: what it holds is dropped.
    void cancel_behind(Route& r) noexcept;
    // The body's file, continued after its first `keep_bytes` (a resumed transfer) or begun.
    void open_file(Route& r, std::int64_t keep_bytes);
    std::runtime_error too_large(const Route& r) const;
    void write_memory_or_file(Route& r, const char* data, std::size_t n);

    const fs::path tmp_dir_;
    PassFiles& pass_files_;
    std::mutex names_mutex_;
    std::set<std::string> names_in_use_;
    // Fetch thread only: the helper that writes one large body at a time, and its route (read
    // by a discard on the applying thread, which never finds its own route there).
    WriteBehind behind_;
    std::atomic<Route*> behind_route_{nullptr};
};

}  // namespace k9
