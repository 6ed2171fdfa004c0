#include "update/apply/apply_job.h"

#include "update/apply/zip_extract.h"
#include "update/plan/listed_files.h"
#include "update/sha256.h"
#include "util/paths.h"
#include "util/utf8_path.h"

#include <iostream>
#include <stdexcept>
#include <system_error>

namespace k9 {

fs::path resolve_target(const fs::path& game_root, const std::string& local_rel) {
    std::optional<fs::path> target = resolve_below(game_root, local_rel);
    if (!target) throw std::runtime_error("refusing to write outside the game folder: " + local_rel);
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(game_root, ec), ec);
    if (in_download_folder(local_rel) || in_download_folder(utf8_from_path(target->lexically_relative(base))))
        throw std::runtime_error("refusing to write into the download folder: " + local_rel);
    return *target;
}

bool program_file(const std::string& place, const Settings& settings) {
    const auto same = [&place](const std::optional<std::string>& name) {
        return name && !name->empty() && lexical_place(*name) == lexical_place(place);
    };
    return same(settings.exe_name) || same(settings.updater_patch);
}

Applied apply_packed(Route& r, const Job& job, const Context& context, const std::atomic<bool>& running,
                      RouteBodies& bodies) {
    if (r.archive) {
        ExtractOptions options;
        options.own_rel = job.local_rel;
        options.own_hash = job.hash;
        options.own_size = job.size;
        options.running = &running;
        // Besides the job's own file, only what the list names; never a settings file.
        static const ListedFiles nothing_listed;
        options.listed = context.listed_files ? context.listed_files.get() : &nothing_listed;
        options.protected_file = [&context](const std::string& place) {
            return is_protected(place, context.settings, ProtectionUse::archive_member);
        };
        options.program_file = [&context](const std::string& place) { return program_file(place, context.settings); };
        ExtractResult result;
        if (r.in_memory)
            result = safe_extract_zip_memory(r.memory.data(), r.memory.size(), r.url, context.local.game_root, options);
        else
            result = safe_extract_zip(r.file, context.local.game_root, options);
        bodies.discard(r);
        if (result.stopped) return Applied::stopped;
        if (job.hash.empty()) return Applied::placed;
        if (result.own_seen) return result.own_digest == job.hash ? Applied::placed : Applied::mismatch;
        // The archive did not carry the file: what is on disk decides.
        try {
            std::optional<fs::path> target;
            try {
                target = resolve_target(context.local.game_root, job.local_rel);
            } catch (const std::exception&) {
            }
            if (!target || !fs::is_regular_file(*target) || sha256_file(*target) != job.hash)
                return Applied::mismatch;
        } catch (const std::exception& e) {
            std::cout << "[warn] hash check error: " << e.what() << std::endl;
        }
        return Applied::placed;
    }
    return place_verified(r, job, context, bodies);
}

Applied place_verified(Route& r, const Job& job, const Context& context, RouteBodies& bodies) {
    if (!r.sink) throw std::logic_error("no downloaded file for " + job.local_rel);
    const fs::path target = resolve_target(context.local.game_root, job.local_rel);
    fs::create_directories(target.parent_path());
    r.sink->set_target(target);
    r.sink->expect_digest(job.hash);
    if (program_file(job.local_rel, context.settings)) r.sink->make_executable();
    const bool placed = r.sink->commit();
    bodies.discard(r);
    return placed ? Applied::placed : Applied::mismatch;
}

}  // namespace k9
