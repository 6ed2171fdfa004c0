#include "update/apply/route_body.h"

#include "platform/platform.h"
#include "util/utf8_path.h"

#include <system_error>

namespace k9 {

namespace {

void remove_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace

std::string RouteBodies::take_name(const std::string& wanted) {
    std::lock_guard<std::mutex> lock(names_mutex_);
    std::string name = wanted;
    for (int n = 2; names_in_use_.count(name) != 0; ++n) name = wanted + "~" + std::to_string(n);
    names_in_use_.insert(name);
    return name;
}
void RouteBodies::give_name(const fs::path& file) {
    std::lock_guard<std::mutex> lock(names_mutex_);
    names_in_use_.erase(utf8_from_path(file.filename()));
}

void RouteBodies::charge_disk(Route& r, std::int64_t bytes) {
    disk_charged += bytes - r.disk_charge;
    r.disk_charge = bytes;
}

void RouteBodies::release_memory(Route& r) {
    held_memory -= static_cast<std::int64_t>(r.memory.size());
    std::string().swap(r.memory);
}

void RouteBodies::cancel_behind(Route& r) noexcept {
    if (behind_route_.load() != &r) return;
    behind_.cancel();
    behind_route_ = nullptr;
}

void RouteBodies::keep_file(Route& r) {
    cancel_behind(r);
    if (!r.sink) return;
    r.sink->keep();
    r.sink.reset();
}

void RouteBodies::discard(Route& r) {
    cancel_behind(r);
    if (r.sink) {
        r.sink->discard();
        r.sink.reset();
    }
    release_memory(r);
    if (!r.file.empty()) {
        remove_quietly(r.file);
        remove_quietly(resume_note(r.file));
        give_name(r.file);
        r.file.clear();
    }
    charge_disk(r, 0);
    r.written = 0;
    r.resume_from = 0;
    r.validator.clear();
}

void RouteBodies::open_file(Route& r, std::int64_t keep_bytes) {
    if (r.file.empty()) r.file = tmp_dir_ / path_from_utf8(take_name(r.file_name));
    keep_file(r);
    // Only a body placed as it is needs its own digest; an archive's members and a
    // delta's output are checked after unpacking or patching.
    r.sink.emplace(StagedFile::download_at(r.file, keep_bytes, !r.archive && r.kind != RouteKind::delta));
    r.sink->limit_size(r.cap);
}

std::runtime_error RouteBodies::too_large(const Route& r) const {
    return std::runtime_error(r.url + ": the body is larger than the " + std::to_string(r.cap) +
                              " bytes it may have");
}

void RouteBodies::write_memory_or_file(Route& r, const char* data, std::size_t n) {
    if (r.memory_mode) {
        const auto grown = static_cast<std::int64_t>(r.memory.size() + n);
        if (grown <= MEMORY_BODY_MAX && held_memory.load() + static_cast<std::int64_t>(n) <= MEMORY_BUDGET) {
            r.memory.append(data, n);
            held_memory += static_cast<std::int64_t>(n);
            return;
        }
        // Larger than announced (or the budget is spent): on to disk.
        r.memory_mode = false;
        open_file(r, 0);
        r.sink->write(r.memory.data(), r.memory.size());
        release_memory(r);
    }
    try {
        if (behind_route_.load() == &r)
            behind_.write(data, n);
        else
            r.sink->write(data, n);
    } catch (const SizeLimitExceeded&) {
        throw too_large(r);
    }
}

bool RouteBodies::name_free(const std::string& name) {
    std::lock_guard<std::mutex> lock(names_mutex_);
    return names_in_use_.count(name) == 0;
}

void RouteBodies::prepare_resume(Route& r) {
    r.resume_from = 0;
    if (r.file.empty()) {
        const fs::path candidate = tmp_dir_ / path_from_utf8(r.file_name);
        if (name_free(r.file_name) && pass_files_.take_over(r.file_name, RESUME_SUFFIX)) {
            const std::string note = read_note(resume_note(candidate));
            const auto nl = note.find('\n');
            if (nl != std::string::npos && note.substr(0, nl) == r.url) {
                std::string v = note.substr(nl + 1);
                while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
                r.validator = v;
                r.file = tmp_dir_ / path_from_utf8(take_name(r.file_name));
            }
        }
    }
    if (!r.file.empty() && !r.validator.empty()) {
        // Only a regular file is resumed; a link at the name is replaced by a new file.
        const platform::EntryStamp body = platform::entry_stamp(r.file);
        if (body.stamp && body.stamp->size > RESUME_MIN) r.resume_from = body.stamp->size;
    }
}

void RouteBodies::answer(Route& r, const ResponseInfo& info) {
    keep_file(r);
    const bool resumed = r.resume_from > 0 && info.status == 206;
    if (info.status == 206 && (!resumed || info.range_start != r.resume_from)) {
        // Asked to resume but answered from elsewhere: the partial body is dropped and
        // the transfer starts again from byte 0, as after a whole answer.
        r.start_over = r.resume_from > 0;
        throw std::runtime_error(r.url + ": the server answered a range that was not asked for");
    }
    std::int64_t expected = info.content_length.value_or(0);
    if (resumed) {
        // Carry on where the partial body ends; its bytes count in the digest.
        open_file(r, r.resume_from);
        r.written = r.resume_from;
        if (expected > 0) expected += r.resume_from;
        r.memory_mode = false;
    } else {
        r.written = 0;
        release_memory(r);
        const std::int64_t hint = expected > 0 ? expected : r.listed;
        r.memory_mode = r.archive && hint > 0 && hint <= MEMORY_BODY_MAX &&
                        held_memory.load() + hint <= MEMORY_BUDGET;
        // Room for the whole body at once: growing by appends copies it again and again.
        if (r.memory_mode) r.memory.reserve(static_cast<std::size_t>(hint));
        if (!r.memory_mode) open_file(r, 0);
    }
    r.resume_from = 0;
    r.validator.clear();
    if (!r.memory_mode) {
        if (!info.etag.empty() && info.etag.rfind("W/", 0) != 0)
            r.validator = info.etag;
        else
            r.validator = info.last_modified;
        if (r.validator.empty() || !write_note(resume_note(r.file), r.url + '\n' + r.validator + '\n'))
            remove_quietly(resume_note(r.file));
    }
    r.size_base = expected > 0 ? expected : (r.listed > 0 ? r.listed : 0);
    r.received = r.written;
    if (!r.memory_mode && behind_route_.load() == nullptr && r.size_base.load() - r.written >= WRITE_BEHIND_MIN) {
        behind_.begin(*r.sink);
        behind_route_ = &r;
    }
}

void RouteBodies::write(Route& r, const char* data, std::size_t n) {
    if (r.memory_mode && r.written + static_cast<std::int64_t>(n) > r.cap) throw too_large(r);
    write_memory_or_file(r, data, n);
    r.written += static_cast<std::int64_t>(n);
    if (!r.memory_mode && r.written > r.disk_charge) charge_disk(r, r.written);
    r.received = r.written;
    r.arrived += static_cast<std::int64_t>(n);
}

void RouteBodies::finish(Route& r) {
    if (behind_route_.load() == &r) {
        behind_route_ = nullptr;
        behind_.end();  // rethrows a failed write
    }
    r.sink->finish();  // the handle goes: many bodies may wait to be applied
}

}  // namespace k9
