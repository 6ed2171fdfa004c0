/*
 * Builds a complete release from a client folder and puts it in place of the old one in a single
 * last step. Options are checked and earlier releases loaded first, so most mistakes surface
 * before anything is staged. The release then grows in a staging folder: patcher and news, packed
 * files, deltas and steps, removals, and finally the list that describes them all. The file vector
 * runs through these stages, so their order matters: pack_all supplies the digests and names that
 * later stages and the list use. Any exception after staging begins deletes the staging folder and
 * is passed on.
 */
#include "publish.h"

#include "deltas.h"
#include "files.h"
#include "kept_releases.h"
#include "list_folder.h"
#include "pack.h"
#include "release_layout.h"
#include "scan.h"
#include "signing.h"
#include "swap_in.h"
#include "update/plan/job_planner.h"
#include "update/sha256.h"
#include "util/utf8_path.h"

#include <chrono>
#include <regex>
#include <vector>

namespace k9::publish {

// The whole text must match, so "1.5.2" and "v1.5" are refused. Nine digits at most keep each
// number below 2^32, within even a 32-bit unsigned long. The parts are whole numbers, not
// decimals: "1.05" gives "patch_1.5", while "1.50" gives "patch_1.50".
std::string patch_key_for(const std::string& version) {
    static const std::regex FORM("([0-9]{1,9})\\.([0-9]{1,9})");
    std::smatch m;
    if (!std::regex_match(version, m, FORM))
        throw PublishError(EXIT_BAD_VERSION, "--version " + in_quotes(version) +
                                                 " is not MAJOR.MINOR (two whole numbers, for example 1.5)");
    // The patcher rebuilds the key from the numbers: "01.5" must be written "patch_1.5".
    return "patch_" + std::to_string(std::stoul(m[1].str())) + "." + std::to_string(std::stoul(m[2].str()));
}

Summary publish(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    Summary summary;
    summary.patch_key = patch_key_for(options.version);

    // Passed to the file system checks only so that they do not throw. Its value is not read: a
    // path that cannot be examined counts as missing.
    std::error_code ec;
    if (!fs::is_directory(options.client, ec))
        throw PublishError(EXIT_NO_CLIENT, "client folder " + in_quotes(options.client) +
                                               (fs::exists(options.client, ec) ? " is not a folder" : " does not exist"));
    const fs::path client = resolved(options.client);
    // Two forms of the same folder: `out` is the one written to, `out_resolved` serves only the
    // overlap checks against the resolved client folder.
    const fs::path out = clean(options.out);
    const fs::path out_resolved = resolved(options.out);
    if (out.filename().empty())
        throw PublishError(EXIT_USAGE, "--out " + in_quotes(options.out) + " cannot be a file system root");
    // Both directions are checked. With the client at /srv/game, an --out of /srv/game/rel would
    // be scanned as game files; with the client at /srv/rel/game, an --out of /srv/rel would
    // replace the client itself.
    if (is_within(out_resolved, client))
        throw PublishError(EXIT_OUT_OVERLAPS, "--out " + in_quotes(options.out) + " lies inside the client folder " +
                                                  in_quotes(options.client) + "; it would publish itself");
    if (is_within(client, out_resolved))
        throw PublishError(EXIT_OUT_OVERLAPS, "the client folder " + in_quotes(options.client) + " lies inside --out " +
                                                  in_quotes(options.out) + ", which is replaced whole");
    // Read before anything is built: a key that cannot sign publishes nothing.
    std::optional<SigningKey> key;
    if (options.sign_key) key = SigningKey::load(*options.sign_key);

    // Recovery goes first, so that check_replaceable judges the folder as recovery left it.
    recover_stale(out);
    check_replaceable(out);

    if (options.patcher && !fs::is_regular_file(*options.patcher, ec))
        throw PublishError(EXIT_MISSING_INPUT, "--patcher " + in_quotes(*options.patcher) + " is not a file");
    for (const fs::path& allowed : options.allow_patchers)
        if (!fs::is_regular_file(allowed, ec))
            throw PublishError(EXIT_MISSING_INPUT, "--allow-patcher " + in_quotes(allowed) + " is not a file");
    // Without this check the allowed digests would have no new patcher to belong to.
    if (!options.allow_patchers.empty() && !options.patcher)
        throw PublishError(EXIT_USAGE, "--allow-patcher needs --patcher: it names patchers older than the one published");
    // Only a warning: the release is still built.
    if (options.patcher && is_within(resolved(*options.patcher), client))
        note("warning: the patcher " + in_quotes(*options.patcher) +
             " is also a game file of the client; the update pass would try to replace the running patcher");
    if (options.news && !fs::is_directory(*options.news, ec))
        throw PublishError(EXIT_MISSING_INPUT, "--news " + in_quotes(*options.news) + " is not a folder");
    std::optional<Previous> previous;
    if (options.previous) {
        if (!fs::is_directory(*options.previous, ec))
            throw PublishError(EXIT_MISSING_INPUT, "--previous " + in_quotes(*options.previous) + " is not a folder");
        previous = load_previous(clean(*options.previous));
        // Also only a warning, as an unsigned release is a valid choice; it matters to players
        // whose patchers expect a signature.
        if (!key && fs::exists(clean(*options.previous) / path_from_utf8(release::SIGNATURE_FILE), ec))
            note("warning: --previous is signed, this release is not (no --sign-key): patchers built with a "
                 "public key will refuse it");
    }

    std::vector<Previous> delta_from;
    for (const fs::path& dir : options.delta_from) {
        if (!fs::is_directory(dir, ec))
            throw PublishError(EXIT_MISSING_INPUT, "--delta-from " + in_quotes(dir) + " is not a folder");
        // The option's name goes along so that an error blames --delta-from and not
        // load_previous's default, --previous.
        delta_from.push_back(load_previous(clean(dir), "--delta-from"));
    }
    if (!delta_from.empty() && !previous)
        throw PublishError(EXIT_USAGE, "--delta-from needs --previous (the release this one follows)");
    // The bases of deltas, the previous release first.
    std::vector<const Previous*> bases;
    // These are pointers into `previous` and `delta_from`, so neither may be changed or moved from
    // here on; growing `delta_from` later would leave them dangling.
    if (previous) bases.push_back(&*previous);
    for (const Previous& p : delta_from) bases.push_back(&p);

    std::vector<ClientFile> files = scan_client(client);
    if (files.empty()) note("warning: the client folder " + in_quotes(options.client) + " holds no files");

    const Staging staging = staging_for(out);
    create_dirs(out.parent_path());
    // Clears what an interrupted run may have left, so old files cannot slip into the new release.
    fs::remove_all(staging.fresh, ec);
    try {
        const fs::path list_dir = staging.fresh / path_from_utf8(release::LIST_DIR);
        const fs::path pack_dir = staging.fresh / path_from_utf8(release::PACK_DIR);
        create_dirs(list_dir);
        create_dirs(pack_dir);

        // Without --patcher or --news, a new release keeps those of the previous one, so
        // publishing a game update does not silently drop self-update or the announcements.
        std::optional<PatcherFacts> patcher;
        if (options.patcher) {
            patcher = add_patcher(*options.patcher, list_dir);
        } else if (previous && !previous->patcher_path.empty()) {
            // The old list gives the patcher's path relative to its list folder, not to the
            // release root.
            const fs::path prev_patcher =
                previous->root / path_from_utf8(release::LIST_DIR) / path_from_utf8(previous->patcher_path);
            // If the old file is gone, `patcher` stays empty and the release is published without
            // one.
            if (fs::is_regular_file(prev_patcher, ec)) {
                note("keeping the patcher of --previous: " + previous->patcher_path);
                patcher = add_patcher(prev_patcher, list_dir);
            }
        }
        // Filled before the list is written, since patch_list_json takes these digests from
        // `patcher`.
        if (patcher)
            for (const fs::path& allowed : options.allow_patchers) patcher->allows.push_back(sha256_file(allowed));
        const fs::path previous_news = previous ? previous->root / path_from_utf8(release::NEWS_DIR) : fs::path();
        if (options.news) {
            summary.news_pages = add_news(*options.news, list_dir, false);
        } else if (previous && fs::is_directory(previous_news, ec)) {
            summary.news_pages = add_news(previous_news, list_dir, true);
            if (summary.news_pages > 0) note("keeping the announcement pages of --previous");
        }

        // Fills each file's hash, size and versioned names, and must come before the totals,
        // deltas and list that rely on them.
        pack_all(files, pack_dir, previous, options.threads);

        for (const auto& f : files) {
            ++summary.files;
            (f.reused ? summary.reused : summary.packed) += 1;
            // Reused files count in the byte totals as well, so these describe the whole release
            // and not the work done by this run.
            summary.raw_bytes += f.size;
            summary.packed_bytes += f.packed_size;
        }
        const auto deltas_started = std::chrono::steady_clock::now();
        DeltaOptions delta_options;
        delta_options.memory_budget = options.delta_memory;
        delta_options.threads = options.threads;
        // `bases` is empty without --previous, which is a normal first release.
        const DeltaSummary deltas = make_deltas(files, pack_dir, bases, delta_options);
        summary.delta_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - deltas_started).count();
        summary.deltas_made = deltas.made;
        summary.deltas_carried = deltas.carried;
        summary.deltas_segmented = deltas.segmented;
        summary.deltas_not_paying = deltas.not_paying;
        summary.delta_bytes = deltas.bytes;
        summary.delta_saved = deltas.saved;
        const StepSummary steps = chain_steps(files, pack_dir, previous ? &*previous : nullptr, options.keep_releases);
        summary.steps = steps.listed;
        summary.steps_carried = steps.carried;
        // A removal the patcher would refuse (a program of its own, or another spelling of
        // a file this release places, which Windows takes for the same) is never listed.
        Removed removed;
        {
            // The guard is given every path this release places, so an old name that differs from
            // one only in spelling can be recognised.
            std::vector<std::string> placed;
            for (const ClientFile& f : files) placed.push_back(f.rel);
            std::vector<std::string> programs;
            // Only the file name is kept: "bin/tool.exe" gives "tool.exe". Without a slash
            // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole path.
            if (patcher) programs.push_back(patcher->path.substr(patcher->path.find_last_of('/') + 1));
            const RemovalGuard guard(placed, build_settings(Deployment{}), programs);
            Removed all = removed_files(files, bases, options.keep_releases);
            for (auto& r : all.records) {
                // Dropped without a message here, because one path can have several records; the
                // loop over ages below reports it once.
                if (guard.refuses(r.first)) continue;
                removed.records.push_back(std::move(r));
            }
            // Filtered with the same guard as the records, so that the list never gives an age for
            // a path whose records were left out.
            for (const auto& [rel, age] : all.age) {
                if (const auto why = guard.refuses(rel)) {
                    note("not listed removed: " + rel + " (it names " + *why + ")");
                    continue;
                }
                removed.age.emplace(rel, age);
            }
        }
        // Files, not digests: a file with several versions in the bases is one.
        summary.removed = removed.age.size();

        // A signed list carries its serial, one above the release it follows, and its end.
        std::optional<ListValidity> validity;
        if (key) {
            // Without --previous the serial comes from the release now in --out, which is still
            // the old one because the swap has not happened yet.
            validity = validity_after(previous ? previous->serial : release_serial(out), options.valid_days);
            summary.serial = validity->serial;
            summary.expires = validity->expires;
        }
        // Comes after packing, deltas, steps and removals, since it records the result of them
        // all. A null key writes the list unsigned.
        write_list(list_dir, patch_list_json(summary.patch_key, patcher, files, removed.records, validity, removed.age),
                   key ? &*key : nullptr);
        if (key) summary.public_key = key->public_key_base64();
        // Reads the old release in `out`, so it has to run before swap_in replaces that folder.
        summary.kept_releases = carry_releases(out, staging.fresh, summary.patch_key, options.keep_releases);
        write_headers_file(staging.fresh);
        // Until this call the new release exists only in staging, so a failure in any earlier
        // stage leaves the published files as they were.
        swap_in(staging, out);
    } catch (...) {
        // The error code form does not throw, so trouble while cleaning up cannot hide the error
        // that brought us here.
        fs::remove_all(staging.fresh, ec);
        throw;
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary;
}

}  // namespace k9::publish
