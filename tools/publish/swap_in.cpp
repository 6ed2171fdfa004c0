/*
 * Replaces a release folder by renames within its parent folder, and cleans up after runs that
 * died midway. The process id in the staging names links the two: swapping leaves names from which
 * recovery can tell whose leftovers they are and whether that run still lives. The swap itself
 * does not check what it replaces, so the check for an earlier release has to come before it.
 */
#include "swap_in.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "util/utf8_path.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace k9::publish {

// For /srv/www/release and process 4711 this gives /srv/www/.release.new-4711 and
// /srv/www/.release.old-4711. `out` must not end in a slash, since its filename would then be
// empty.
Staging staging_for(const fs::path& out) {
    const std::string name = utf8_from_path(out.filename());
    const std::string tag = std::to_string(getpid());
    return {out.parent_path() / path_from_utf8("." + name + ".new-" + tag),
            out.parent_path() / path_from_utf8("." + name + ".old-" + tag)};
}

void recover_stale(const fs::path& out) {
    const std::string name = utf8_from_path(out.filename());
    const std::string fresh_prefix = "." + name + ".new-", old_prefix = "." + name + ".old-";
    std::error_code ec;
    // Collected first and changed only after the loop, because altering a folder while iterating
    // over it gives unspecified results.
    std::vector<fs::path> fresh, old;
    for (fs::directory_iterator it(out.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = utf8_from_path(it->path().filename());
        // The process id from a leftover's name, or -1 when the name is not one:
        // ".release.new-4711" gives 4711, ".release.new-47x" gives -1. At most nine digits are
        // accepted, so stol cannot overflow.
        const auto pid_of = [&](const std::string& prefix) -> long {
            if (n.rfind(prefix, 0) != 0) return -1;
            const std::string digits = n.substr(prefix.size());
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            return std::stol(digits);
        };
        for (auto [prefix, list] : {std::pair{&fresh_prefix, &fresh}, std::pair{&old_prefix, &old}}) {
            // Signal 0 only asks whether the process exists. ESRCH alone counts as dead; a refusal
            // for lack of permission means it lives. Ids of 0 or below would address process
            // groups.
            const long pid = pid_of(*prefix);
            // Only leftovers of runs that no longer live.
            if (pid > 0 && pid != getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                list->push_back(it->path());
        }
    }
    if (!old.empty() && !fs::exists(fs::symlink_status(out, ec))) {
        fs::rename(old.front(), out, ec);
        if (!ec) note("restored the release that an interrupted run had moved aside to " + in_quotes(old.front()));
        // Dropped from the list even when the rename failed, so that the removal below does not
        // delete what may be the only release left.
        old.erase(old.begin());
    }
    for (const auto& p : fresh) fs::remove_all(p, ec);
    for (const auto& p : old) fs::remove_all(p, ec);
}

void check_replaceable(const fs::path& out) {
    std::error_code ec;
    const auto st = fs::symlink_status(out, ec);
    if (ec || !fs::exists(st)) return;
    // The status is that of `out` itself, so a symbolic link to a folder is refused too.
    if (!fs::is_directory(st))
        throw PublishError(EXIT_OUT_NOT_RELEASE, "--out " + in_quotes(out) + " exists and is not a folder");
    if (fs::is_empty(out, ec)) return;
    if (!fs::is_regular_file(out / path_from_utf8(release::LIST_FILE), ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE,
                           "--out " + in_quotes(out) + " exists and holds no " + std::string(release::LIST_FILE) +
                               "; a release folder is replaced whole, so only an empty folder or an earlier "
                               "release may be named");
}

void swap_in(const Staging& staging, const fs::path& out) {
    std::error_code ec;
    const bool had_old = fs::exists(fs::symlink_status(out, ec));
    if (had_old) {
        // The old release has to move first, because a rename cannot replace a folder that is not
        // empty.
        fs::rename(out, staging.old, ec);
        if (ec)
            throw PublishError(EXIT_WRITE_FAILED,
                               "cannot move the current release " + in_quotes(out) + " aside: " + ec.message());
    }
    fs::rename(staging.fresh, out, ec);
    if (ec) {
        // Kept before the rename back, which overwrites `ec`.
        const std::string why = ec.message();
        if (had_old) fs::rename(staging.old, out, ec);
        throw PublishError(EXIT_WRITE_FAILED, "cannot move the new release into " + in_quotes(out) + ": " + why);
    }
    if (had_old) {
        // The new release is already in place, so a failure here only warns. What remains keeps
        // its ".old-PID" name, and `recover_stale` can remove it once this process has ended.
        fs::remove_all(staging.old, ec);
        if (ec) note("warning: cannot remove the replaced release " + in_quotes(staging.old) + ": " + ec.message());
    }
}

}  // namespace k9::publish
