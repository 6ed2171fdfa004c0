#include "update/plan/job_planner.h"

#include "platform/platform.h"
#include "update/plan/digest_cache.h"
#include "update/plan/glob.h"
#include "update/list/patch_list.h"
#include "update/sha256.h"
#include "platform/platform.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/thread_pool.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace k9 {

namespace {

std::string lower_slashed(std::string_view s) {
    std::string out = platform::lower_case(std::string(s));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Absolute, links resolved where they exist, normal form, without a trailing separator.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) r = p.lexically_normal();
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return r;
}

// Resolves job paths below the game root. Folders are resolved once each and cached, so a
// list of many files in few folders costs about one lstat per file.
class PathResolver {
public:
    explicit PathResolver(const fs::path& game_root) {
        std::error_code ec;
        root_ = resolved(fs::absolute(game_root, ec));
    }

    struct Located {
        fs::path file;
        bool exists = false;
        // Of a regular file that is no link, taken with the look that found it.
        std::optional<platform::FileStamp> stamp;
    };

    // The local file of `local_rel` (links, "." and ".." resolved) and whether it exists;
    // nothing when it would lie outside the game root. The path is left empty for a file in
    // a missing folder.
    std::optional<Located> locate(const std::string& local_rel) {
        // The refusals of resolve_below, made here without a look at the disk: the folder
        // cache below joins the name to a folder itself.
        if (local_rel.empty() || local_rel.front() == '/') return std::nullopt;
        // The download folder is the pass's own, refused like a way out.
        if (in_download_folder(local_rel)) return std::nullopt;
        if (local_rel.size() >= 2 && local_rel[1] == ':' &&
            ((local_rel[0] >= 'A' && local_rel[0] <= 'Z') || (local_rel[0] >= 'a' && local_rel[0] <= 'z')))
            return std::nullopt;

        const std::size_t slash = local_rel.rfind('/');
        const std::string_view dir = slash == std::string::npos ? std::string_view{}
                                                                : std::string_view(local_rel).substr(0, slash);
        const std::string_view name = slash == std::string::npos ? std::string_view(local_rel)
                                                                 : std::string_view(local_rel).substr(slash + 1);
        fs::path file;
        if (name.empty() || name == "." || name == "..") {
            const auto below = resolve_below(root_, local_rel);
            if (!below) return std::nullopt;
            file = *below;
        } else {
            const Folder& folder = folder_of(dir);
            if (!folder.inside) return std::nullopt;
            // Nothing exists in a missing folder: a fresh installation needs no look-up per file.
            if (!folder.exists) return Located{};
            file = folder.path / path_from_utf8(name);
        }

        platform::EntryStamp entry = platform::entry_stamp(file);
        if (entry.kind == platform::EntryStamp::Kind::link) {
            file = resolved(file);
            if (!lies_below(file, root_)) return std::nullopt;
            std::error_code ec;
            const bool exists = fs::exists(fs::status(file, ec));
            return Located{std::move(file), exists, std::nullopt};
        }
        const bool exists =
            entry.kind != platform::EntryStamp::Kind::missing && entry.kind != platform::EntryStamp::Kind::unreadable;
        return Located{std::move(file), exists, std::move(entry.stamp)};
    }

private:
    struct Folder {
        fs::path path;
        bool inside = false;
        bool exists = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const Folder& folder_of(std::string_view dir) {
        auto it = folders_.find(dir);
        if (it != folders_.end()) return it->second;
        Folder folder;
        folder.path = dir.empty() ? root_ : resolved(root_ / path_from_utf8(dir));
        folder.inside = folder.path == root_ || lies_below(folder.path, root_);
        std::error_code ec;
        folder.exists = folder.inside && fs::is_directory(fs::status(folder.path, ec));
        return folders_.emplace(std::string(dir), std::move(folder)).first->second;
    }

    fs::path root_;
    std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders_;
};

struct Protection {
    bool off = false;
    std::vector<std::string> patterns;

    explicit Protection(const Settings& settings, ProtectionUse use = ProtectionUse::planner)
        : off(use == ProtectionUse::planner && settings.repair_mode.value_or(false)) {
        if (off || !settings.protect_globs) return;
        for (const std::string& g : *settings.protect_globs) patterns.push_back(lower_slashed(g));
    }
    bool covers(std::string_view rel) const {
        if (off || patterns.empty()) return false;
        const std::string path = lower_slashed(rel);
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, path); });
    }
};

}  // namespace

// Whether the protection list (protect_globs; off in repair mode for the planner) covers the
// game file `rel`.
bool is_protected(const std::string& rel, const Settings& settings, ProtectionUse use) {
    return Protection(settings, use).covers(rel);
}

std::vector<Job::Delta> plan_chain(const ListEntry& entry, const std::string& have_digest, const RouteRates& rates) {
    const std::string want = ascii_lower(entry.hash);
    const std::string have = ascii_lower(have_digest);
    if (want.empty() || have.empty() || have == want) return {};
    // Every link rewrites the whole file; intermediate sizes are not listed, the final one is.
    const double rewrite_s = static_cast<double>(std::max<std::int64_t>(entry.size, 0)) / rates.disk_bytes_per_s;
    const auto link_s = [&](std::int64_t bytes) {
        return static_cast<double>(std::max<std::int64_t>(bytes, 0)) / rates.line_bytes_per_s + rates.request_s +
               rewrite_s;
    };
    struct Edge {
        std::string from, to, path;
        std::int64_t size;
    };
    std::vector<Edge> edges;
    edges.reserve(entry.deltas.size() + entry.steps.size());
    for (const DeltaEntry& d : entry.deltas)
        if (!d.path.empty() && !d.from.empty()) edges.push_back({d.from, want, d.path, d.size});
    for (const StepEntry& s : entry.steps)
        if (!s.path.empty() && !s.from.empty() && !s.to.empty() && s.from != s.to)
            edges.push_back({s.from, s.to, s.path, s.size});

    // Dijkstra over digests; lists carry a few links per file, so a plain scan picks the next.
    struct Node {
        double cost;
        std::size_t links;
        std::optional<std::size_t> via;  // the edge that reached it
        bool done;
    };
    std::unordered_map<std::string, Node> nodes;
    nodes[have] = Node{0, 0, std::nullopt, false};
    for (;;) {
        std::string at;
        double best = 0;
        for (const auto& [digest, n] : nodes)
            if (!n.done && (at.empty() || n.cost < best)) {
                at = digest;
                best = n.cost;
            }
        if (at.empty() || at == want) break;
        Node& here = nodes[at];
        here.done = true;
        if (here.links >= CHAIN_STEPS_MAX) continue;
        const double cost = here.cost;
        const std::size_t links = here.links;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            if (edges[i].from != at) continue;
            const double c = cost + link_s(edges[i].size);
            auto [it, fresh] = nodes.try_emplace(edges[i].to, Node{c, links + 1, i, false});
            if (!fresh && !it->second.done && c < it->second.cost) it->second = Node{c, links + 1, i, false};
        }
    }
    const auto reached = nodes.find(want);
    if (reached == nodes.end()) return {};
    // A file of unlisted size gives nothing to weigh against: its quickest chain is taken.
    if (entry.size > 0 && !(reached->second.cost < link_s(entry.size))) return {};
    std::vector<Job::Delta> chain;
    for (std::string at = want; at != have;) {
        const Edge& e = edges[*nodes[at].via];
        chain.push_back(Job::Delta{e.path, e.size, e.to});
        at = e.from;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

std::vector<Job> build_jobs(const PatchList& list, const Context& context, DigestCache* cache,
                            const RouteRates& rates) {
    // Locating, the protection test and the digests run on every core; the entries are then
    // judged in planning order, so the jobs and the first failure are those of a plan made
    // one entry at a time.
    enum class State { outside, missing, protected_file, present };
    struct Item {
        const ListEntry* entry = nullptr;
        std::string local_rel;
        State state = State::outside;
        std::optional<std::string> digest;  // of a present file; empty when it cannot be read
        std::optional<platform::FileStamp> stamp;  // to record with the digest
        std::optional<DigestCache::Hit> hit;       // the cache's record, believed
    };
    std::vector<Item> items(list.entries.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        item.entry = &list.entries[i];
        item.local_rel = item.entry->path;
        std::replace(item.local_rel.begin(), item.local_rel.end(), '\\', '/');
    }

    const Protection protection(context.settings);
    const Protection settings_files(context.settings, ProtectionUse::archive_member);
    // More threads than cores: on a cold disk a small file's digest is mostly waiting for its
    // read, and the disk answers several reads at once faster than one after another.
    constexpr std::size_t READS_IN_FLIGHT = 8;
    const std::size_t workers = std::max<std::size_t>(
        1, std::min<std::size_t>(std::max<std::size_t>(READS_IN_FLIGHT, std::thread::hardware_concurrency()),
                                 (items.size() + 15) / 16));
    std::vector<PathResolver> resolvers(workers, PathResolver(context.local.game_root));
    run_parallel(items.size(), workers, [&](std::size_t i, std::size_t w) {
        Item& item = items[i];
        try {
            const auto local = resolvers[w].locate(item.local_rel);
            if (!local) return;
            if (!local->exists) {
                item.state = State::missing;
            } else if (protection.covers(item.local_rel)) {
                item.state = State::protected_file;
            } else {
                item.state = State::present;
                const bool cached = cache != nullptr && !settings_files.covers(item.local_rel);
                // The stamp of the look that found the file; a link's target is looked at anew.
                std::optional<platform::FileStamp> before;
                if (cached) before = local->stamp ? local->stamp : platform::file_stamp(local->file);
                if (before) {
                    if (std::optional<DigestCache::Hit> hit = cache->find(item.local_rel, *before)) {
                        item.digest = std::move(hit->digest);
                        item.hit = std::move(hit);
                        return;
                    }
                }
                item.digest = sha256_file(local->file);
                // Recorded only when the file did not change while it was read.
                if (before && platform::file_stamp(local->file) == before) item.stamp = before;
            }
        } catch (...) {
            item.digest.reset();  // an unreadable file is needed
            item.stamp.reset();
            item.hit.reset();
        }
    });

    std::vector<Job> jobs;
    // A size that is not a number fails the plan once it is told (after the summary line).
    std::optional<std::string> size_failure;
    for (Item& item : items) {
        const ListEntry& entry = *item.entry;
        if (item.state == State::outside || item.state == State::protected_file) continue;
        if (cache != nullptr && item.hit) cache->keep(*item.hit);
        if (cache != nullptr && item.stamp && item.digest) cache->record(item.local_rel, *item.stamp, *item.digest);

        Job job;
        job.hash = entry.hash;
        const std::string& cpath = entry.cpath;
        const std::string& ctype = entry.ctype;
        if (item.state == State::present && item.digest && *item.digest == job.hash) continue;

        job.name = entry.name;
        job.local_rel = std::move(item.local_rel);
        if (cpath.empty()) {
            job.remote_rel = job.local_rel + ".lz";
            job.ctype = "zip";
        } else {
            job.remote_rel = cpath;
            if (!ctype.empty()) {
                job.ctype = ctype;
            } else {
                std::string lower = cpath;
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                const auto ends = [&](std::string_view s) {
                    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
                };
                job.ctype = ends(".lz") || ends(".zip") ? "zip" : "";
            }
        }
        job.raw_rel = entry.rpath;
        job.size = entry.size;
        if (!entry.size_error.empty() && !size_failure) size_failure = entry.size_error;
        // The deltas from the bytes the player has, when the list has a way that pays.
        if (item.state == State::present && item.digest && !job.hash.empty())
            job.chain = plan_chain(entry, *item.digest, rates);
        jobs.push_back(std::move(job));
    }

    std::cout << "[build_jobs] selected patch key: " << (list.key ? *list.key : std::string("None"))
              << ", jobs: " << jobs.size() << std::endl;
    if (size_failure) throw std::runtime_error(*size_failure);
    return jobs;
}

std::optional<std::string> normal_rel(std::string_view rel) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return platform::lower_case(out);
}

RemovalGuard::RemovalGuard(const std::vector<std::string>& placed, const Settings& settings,
                           std::vector<std::string> programs) {
    for (const std::string& rel : placed)
        if (auto n = normal_rel(rel)) placed_.emplace(std::move(*n), rel);
    programs.insert(programs.end(), {"kelmora9-patcher", "kelmora9-patcher.exe"});
    for (const std::string& name : programs)
        if (auto n = normal_rel(name); n && !n->empty()) programs_.emplace(std::move(*n), "the patcher");
    if (auto n = normal_rel(settings.updater_patch.value_or("worker.exe")); n && !n->empty())
        programs_[*n] = "the worker";
    programs_[*normal_rel(platform::INSTANCE_LOCK_FILE)] = "the patcher's lock file";
}

RemovalGuard RemovalGuard::for_list(const PatchList& list, const Settings& settings, std::vector<std::string> programs) {
    std::vector<std::string> placed;
    placed.reserve(list.entries.size());
    for (const ListEntry& e : list.entries) placed.push_back(e.path);
    if (list.patcher && !list.patcher->path.empty()) {
        const std::string& path = list.patcher->path;
        programs.push_back(path.substr(path.find_last_of("/\\") + 1));
    }
    return RemovalGuard(placed, settings, std::move(programs));
}

std::optional<std::string> RemovalGuard::refuses(std::string_view rel) const {
    if (in_download_folder(rel)) return std::string("the download folder");
    const std::optional<std::string> n = normal_rel(rel);
    if (!n || n->empty()) return std::string("no file below the game folder");
    if (const auto it = programs_.find(*n); it != programs_.end()) return it->second;
    if (const auto it = placed_.find(*n); it != placed_.end()) return "a file the list places (" + it->second + ")";
    return std::nullopt;
}

std::vector<Removal> plan_removals(const PatchList& list, const Context& context) {
    std::vector<Removal> out;
    if (list.removed.empty()) return out;
    std::vector<std::string> own;
    if (const fs::path exe = platform::own_executable_path(); !exe.empty()) own.push_back(utf8_from_path(exe.filename()));
    const RemovalGuard guard = RemovalGuard::for_list(list, context.settings, own);
    const Protection protection(context.settings);
    PathResolver resolver(context.local.game_root);
    // A path may come with several digests (one per version it had): the file goes when it
    // has any of them, hashed once.
    std::vector<std::pair<std::string, std::vector<std::string>>> dropped;
    std::unordered_map<std::string, std::size_t> dropped_at;
    for (const auto& [listed_rel, digest] : list.removed) {
        if (digest.empty()) continue;
        const auto [at, fresh] = dropped_at.try_emplace(listed_rel, dropped.size());
        if (fresh) dropped.push_back({listed_rel, {digest}});
        else dropped[at->second].second.push_back(digest);
    }
    for (const auto& [listed_rel, digests] : dropped) {
        std::string rel = listed_rel;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (const auto why = guard.refuses(rel)) {
            std::cout << "[warn] the list's removed entry " << listed_rel << " is not removed: it names " << *why
                      << std::endl;
            continue;
        }
        if (protection.covers(rel)) continue;
        try {
            const auto local = resolver.locate(rel);
            if (!local || !local->exists) continue;
            // The name itself must be the file: a link is never followed to delete its target.
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(context.local.game_root / path_from_utf8(rel), ec))) continue;
            if (!fs::is_regular_file(fs::symlink_status(local->file, ec))) continue;
            const std::string have = sha256_file(local->file);
            if (std::find(digests.begin(), digests.end(), have) == digests.end()) continue;
            out.push_back(Removal{rel, local->file});
        } catch (const std::exception&) {
            // Unreadable: it stays.
        }
    }
    return out;
}

std::size_t remove_files(const std::vector<Removal>& removals) {
    std::size_t removed = 0;
    for (const Removal& r : removals) {
        std::error_code ec;
        if (fs::remove(r.file, ec)) {
            ++removed;
            std::cout << "[remove] " << r.rel << std::endl;
        } else if (ec) {
            std::cout << "[warn] cannot remove " << r.rel << ": " << ec.message() << std::endl;
        }
    }
    return removed;
}

}  // namespace k9
