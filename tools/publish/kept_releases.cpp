/*
 * Keeps earlier releases fetchable beside the newest one, and clears them out once they exceed the
 * number to keep. A release is read as its list, which paths_fetched_by turns into the set of
 * files its players may ask for. carry_releases links those files from the served folder into the
 * fresh one, and prune_release deletes what lies outside the sets of the releases it keeps. Both
 * go through the older releases newest first and count the current one among those kept.
 * write_headers_file describes the objects present when it is called, so the folder's contents
 * must be settled by then.
 */
#include "kept_releases.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "release_objects.h"
#include "util/utf8_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace k9::publish {

namespace {

// The pattern must match the whole key, and at most nine digits a part keep std::stoul from
// overflowing even where unsigned long has 32 bits. `patch_1.10` gives 1 and 10; a key of another
// form gives nothing.
std::optional<std::pair<unsigned long, unsigned long>> version_of(const std::string& key) {
    static const std::regex FORM("patch_([0-9]{1,9})\\.([0-9]{1,9})");
    std::smatch m;
    if (!std::regex_match(key, m, FORM)) return std::nullopt;
    return std::pair{std::stoul(m[1].str()), std::stoul(m[2].str())};
}

KeptRelease read_release(const fs::path& file) {
    KeptRelease r;
    // The raw text stays beside the decoded list, so carry_releases can write the list again byte
    // for byte.
    r.text = read_whole(file, EXIT_UNREADABLE);
    try {
        r.list = decode_patch_list(r.text);
    } catch (const std::exception& e) {
        throw PublishError(EXIT_UNREADABLE, in_quotes(file) + ": " + e.what());
    }
    // The key orders the releases and names the kept list's file, so a list without one cannot be
    // used.
    if (!r.list.key) throw PublishError(EXIT_UNREADABLE, in_quotes(file) + " names no release (no patch key)");
    r.key = *r.list.key;
    return r;
}

// Device and inode together identify a file, so two hard links compare equal. A failed stat counts
// as not the same.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// `from` in place of (or as) `to`, by a link made beside it and a rename.
void link_into(const fs::path& from, const fs::path& to) {
    create_dirs(to.parent_path());
    // Lies in the target's own folder, so the rename stays on one file system and replaces `to` in
    // one step, never showing a half-written file.
    const fs::path beside = to.parent_path() / path_from_utf8("." + utf8_from_path(to.filename()) + ".link");
    std::error_code ec;
    // A link left by an interrupted run would stand in the way of the new one.
    fs::remove(beside, ec);
    link_or_copy(from, beside);
    fs::rename(beside, to, ec);
    if (ec) {
        fs::remove(beside, ec);
        throw PublishError(EXIT_WRITE_FAILED, "cannot place " + in_quotes(to) + ": " + ec.message());
    }
}

std::string kept_list_rel(const std::string& key) { return std::string(RELEASES_DIR) + "/" + key + ".json"; }

}  // namespace

// Compares the parts as numbers: `patch_1.10` is newer than `patch_1.9`, which text order would
// reverse. A key of that form comes before any other, and two others compare as text. Equal keys
// are not newer than each other, as sorting requires.
bool newer_key(const std::string& a, const std::string& b) {
    const auto va = version_of(a), vb = version_of(b);
    if (va && vb) return *va > *vb;
    if (va || vb) return va.has_value();
    return a > b;
}

std::vector<KeptRelease> releases_in(const fs::path& dir, bool skip_unreadable) {
    std::vector<KeptRelease> out;
    // With skip_unreadable a broken list costs only its own release and a warning; without it the
    // first one ends the call.
    const auto read = [&](const fs::path& file) -> std::optional<KeptRelease> {
        try {
            return read_release(file);
        } catch (const PublishError& e) {
            if (!skip_unreadable) throw;
            note(std::string("warning: ") + e.what() + "; that release is not kept");
            return std::nullopt;
        }
    };
    for (const fs::path& file : kept_lists(dir))
        if (auto r = read(file)) out.push_back(std::move(*r));
    const fs::path current = dir / path_from_utf8(release::LIST_FILE);
    std::error_code ec;
    std::optional<KeptRelease> served;
    if (fs::is_regular_file(current, ec)) served = read(current);
    if (served) {
        KeptRelease r = std::move(*served);
        // The served release may have a kept list too, as carry_releases stores one; counted twice
        // it would take the place of an older release.
        const bool known = std::any_of(out.begin(), out.end(), [&](const KeptRelease& k) { return k.key == r.key; });
        if (!known) out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const KeptRelease& a, const KeptRelease& b) { return newer_key(a.key, b.key); });
    return out;
}

std::set<std::string> paths_fetched_by(const PatchList& list) {
    std::set<std::string> out = objects_named_by(list);
    for (const ListEntry& e : list.entries) {
        if (auto rel = listed_object_rel(release::PACK_DIR, e.path)) {
            out.insert(*rel);
            // Without a cpath the packed form is looked for at the plain path plus the suffix, so
            // that name has to be kept as well.
            if (e.cpath.empty()) out.insert(*rel + std::string(release::PACKED_SUFFIX));
        }
    }
    return out;
}

// `fresh` must already hold the new list. Returns the keys of the older releases carried, newest
// first, without new_key. Where files are hard-linked, both folders share the bytes, so a later
// change must replace such a file and not edit it in place.
std::vector<std::string> carry_releases(const fs::path& out, const fs::path& fresh, const std::string& new_key,
                                        unsigned keep) {
    std::vector<std::string> kept;
    std::error_code ec;
    const fs::path fresh_list = fresh / path_from_utf8(release::LIST_FILE);
    const KeptRelease fresh_release = read_release(fresh_list);
    // False for a first release: nothing is carried then, and only the new release's own list is
    // stored.
    const bool have_out = fs::is_regular_file(out / path_from_utf8(release::LIST_FILE), ec);

    if (have_out) {
        // A name the new list shares with the served release keeps the bytes already served.
        for (const std::string& rel : objects_named_by(fresh_release.list)) {
            const fs::path served = out / path_from_utf8(rel), made = fresh / path_from_utf8(rel);
            // Two names of one file are passed over: POSIX rename does nothing between links to
            // the same file, so the temporary link would be left behind.
            if (fs::is_regular_file(fs::symlink_status(served, ec)) && fs::is_regular_file(made, ec) &&
                !same_file(served, made))
                link_into(served, made);
        }
        for (const KeptRelease& r : releases_in(out, true)) {
            // The new release takes one of the places: with `keep` at 3 the loop stops after two
            // older ones, and with 0 or 1 it carries none.
            if (kept.size() + 1 >= keep) break;
            // Publishing a key again replaces that release, so its old list is not carried.
            if (r.key == new_key) continue;
            for (const std::string& rel : paths_fetched_by(r.list)) {
                const fs::path served = out / path_from_utf8(rel), made = fresh / path_from_utf8(rel);
                // What the new release made, or a newer kept release already brought along, stays
                // as it is.
                if (fs::exists(fs::symlink_status(made, ec))) continue;
                if (fs::is_regular_file(fs::symlink_status(served, ec))) link_into(served, made);
            }
            const fs::path kept_list = fresh / path_from_utf8(kept_list_rel(r.key));
            create_dirs(kept_list.parent_path());
            write_text(kept_list, r.text);
            kept.push_back(r.key);
        }
    }
    const fs::path own = fresh / path_from_utf8(kept_list_rel(new_key));
    create_dirs(own.parent_path());
    // Under its own key the list remains available after a later release takes over LIST_FILE.
    link_or_copy(fresh_list, own);
    return kept;
}

void write_headers_file(const fs::path& dir) {
    std::vector<ReleaseObject> objects;
    try {
        objects = release_objects(dir);
    } catch (const std::exception& e) {
        throw PublishError(EXIT_WRITE_FAILED, e.what());
    }
    const std::string immutable(CACHE_IMMUTABLE), revalidate(CACHE_REVALIDATE);
    // Folders whose every name is content-versioned get one rule; other immutable objects
    // (deltas, and the objects of releases an earlier publisher made) one rule each.
    const std::vector<std::string> versioned_folders = {
        std::string(release::PACK_DIR) + "/" + std::string(release::VERSIONED_DIR) + "/",
        std::string(release::LIST_DIR) + "/" + std::string(release::PATCHER_SUBDIR) + "/",
        std::string(RELEASES_DIR) + "/"};
    std::ostringstream text;
    text << "# Cache rules of this release, written by kelmora9-publish. Content-versioned names never\n"
            "# change their bytes; the list, its signature and the news pages are asked for again at\n"
            "# every use. Plain-path bodies below /" << release::PACK_DIR
         << "/ have no rule: they get the host's default,\n"
            "# which must make a cache ask again (no-cache, or max-age=0 with must-revalidate).\n";
    for (const std::string& folder : versioned_folders)
        text << "/" << folder << "*\n  Cache-Control: " << immutable << "\n";
    for (const ReleaseObject& o : objects) {
        // Objects not marked immutable get no rule here; the list, the signature and the news
        // pages get theirs after the loop.
        if (!o.immutable) continue;
        const bool covered = std::any_of(versioned_folders.begin(), versioned_folders.end(),
                                         [&](const std::string& f) { return o.rel.rfind(f, 0) == 0; });
        if (!covered) text << "/" << o.rel << "\n  Cache-Control: " << immutable << "\n";
    }
    text << "/" << release::LIST_FILE << "\n  Cache-Control: " << revalidate << "\n";
    text << "/" << release::SIGNATURE_FILE << "\n  Cache-Control: " << revalidate << "\n";
    text << "/" << release::NEWS_DIR << "/*\n  Cache-Control: " << revalidate << "\n";
    write_text(dir / path_from_utf8(HEADERS_FILE), text.str());
}

PruneSummary prune_release(const fs::path& dir, unsigned keep) {
    std::error_code ec;
    const fs::path list_file = dir / path_from_utf8(release::LIST_FILE);
    if (!fs::is_regular_file(list_file, ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE,
                           in_quotes(dir) + " is not a release: no " + std::string(release::LIST_FILE) + " in it");
    // The current release stays in any case, so 0 means the same as 1.
    if (keep < 1) keep = 1;
    const KeptRelease current = read_release(list_file);
    const std::vector<KeptRelease> all = releases_in(dir);

    PruneSummary summary;
    std::set<std::string> needed = paths_fetched_by(current.list);
    // Goes in first, whatever its place in the order. With `keep` at 2 and releases 5, 4 and 3, of
    // which 4 is served, 4 and 5 stay and 3 goes.
    summary.kept.push_back(current.key);
    std::vector<std::string> drop_lists;
    for (const KeptRelease& r : all) {
        if (r.key == current.key) continue;
        if (summary.kept.size() < keep) {
            summary.kept.push_back(r.key);
            // A file shared by several releases stays as long as one kept release fetches it.
            needed.merge(paths_fetched_by(r.list));
        } else {
            summary.dropped.push_back(r.key);
            drop_lists.push_back(kept_list_rel(r.key));
        }
    }

    // Below the pack base and the patcher's folder only: what no kept release fetches goes.
    std::vector<fs::path> doomed;
    const std::vector<fs::path> roots = {dir / path_from_utf8(release::PACK_DIR),
                                         dir / path_from_utf8(release::LIST_DIR) / path_from_utf8(release::PATCHER_SUBDIR)};
    for (const fs::path& root : roots) {
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            // The iterator does not enter a symlink to a folder, so the link is judged like a file
            // and only the link itself can go.
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            // Relative to `dir` and with forward slashes, the form the paths in `needed` have;
            // another form would match nothing and doom every file.
            const std::u8string generic = it->path().lexically_relative(dir).generic_u8string();
            if (!needed.count(std::string(generic.begin(), generic.end()))) doomed.push_back(it->path());
        }
        // A root that does not exist simply has nothing to prune.
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(root) + ": " + ec.message());
        ec.clear();
    }
    for (const std::string& rel : drop_lists) doomed.push_back(dir / path_from_utf8(rel));
    // Removal waits until the walks are over, since deleting entries under a running directory
    // iterator leaves open what it still visits.
    for (const fs::path& p : doomed) {
        std::error_code size_ec;
        // Read before the file goes. A symlink counts as 0 bytes, and a file with other hard links
        // counts in full although its data stays on disk.
        const auto size = fs::is_regular_file(fs::symlink_status(p, size_ec)) ? fs::file_size(p, size_ec) : 0;
        if (!fs::remove(p, ec) || ec) {
            note("warning: cannot remove " + in_quotes(p) + ": " + ec.message());
            continue;
        }
        ++summary.files_removed;
        summary.bytes_removed += size_ec ? 0 : size;
    }
    // Folders left empty, deepest first.
    for (const fs::path& root : roots) {
        std::vector<fs::path> folders;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
        ec.clear();
        // Descending order puts `a/b` before `a`, so a folder whose last subfolder has just been
        // removed is found empty at its turn. The roots are not in the list and stay.
        std::sort(folders.rbegin(), folders.rend());
        for (const fs::path& f : folders)
            if (fs::is_empty(f, ec)) fs::remove(f, ec);
    }
    return summary;
}

}  // namespace k9::publish
