/*
 * Works out how the files of a release folder are to be served: the cache rule, the content type
 * and the place in the upload order. release_objects reads the current list and the kept ones,
 * gathers the paths they name through objects_named_by, then walks the folder and looks up what it
 * finds in that set. A file is immutable because a list names it or because it is a kept list, not
 * because of its folder. The versioned names are relative to the pack base or the list's folder,
 * and listed_object_rel turns such a name into a path below the release root.
 */
#include "release_objects.h"

#include "files.h"
#include "release_layout.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace k9::publish {

// Rebuilds the path step by step, so that different spellings of one file give one string: with
// base "Kelmora9", "data\a//./b.bin" becomes "Kelmora9/data/a/b.bin". A ".." is refused even where
// it would stay inside, as in "a/../b".
std::optional<std::string> listed_object_rel(std::string_view base, std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() == '/' || path.find(':') != std::string::npos) return std::nullopt;
    std::string out(base);
    std::size_t start = 0;
    bool any = false;
    // The last step ends at path.size(), which puts start one past it and ends the loop. After a
    // trailing "/" start equals the size, and the empty step is skipped.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string step = path.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") return std::nullopt;
        out += "/" + step;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

namespace {

// Purely textual, with no look at the disk. The "/" form matters because release_objects compares
// the result with the strings listed_object_rel builds.
std::string rel_of(const fs::path& file, const fs::path& root) {
    const std::u8string generic = file.lexically_relative(root).generic_u8string();
    return std::string(generic.begin(), generic.end());
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& s, std::string_view head) { return s.rfind(head, 0) == 0; }

std::string read_file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + utf8_from_path(file));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + utf8_from_path(file));
    return std::move(text).str();
}

// Puts the file's path in front of a decoding error, since several lists may be read in one run.
PatchList list_at(const fs::path& file) {
    try {
        return decode_patch_list(read_file_text(file));
    } catch (const std::exception& e) {
        throw std::runtime_error(utf8_from_path(file) + ": " + e.what());
    }
}

}  // namespace

// For a hash starting 0123456789abcdef, "data/a.bin" becomes "_v/0123456789abcdef/data/a.bin". The
// pack base is not in front yet.
std::string versioned_raw_rel(const std::string& rel, const std::string& hash) {
    return std::string(release::VERSIONED_DIR) + "/" + hash.substr(0, 16) + "/" + rel;
}

std::string versioned_packed_rel(const std::string& rel, const std::string& hash) {
    return versioned_raw_rel(rel, hash) + std::string(release::PACKED_SUFFIX);
}

std::string versioned_patcher_rel(const std::string& name, const std::string& hash) {
    return std::string(release::PATCHER_SUBDIR) + "/" + hash.substr(0, 16) + "/" + name;
}

std::set<std::string> objects_named_by(const PatchList& list) {
    std::set<std::string> out;
    // A path that listed_object_rel refuses, an empty one included, is left out without an error.
    const auto add = [&](std::string_view base, const std::string& path) {
        if (auto rel = listed_object_rel(base, path)) out.insert(std::move(*rel));
    };
    for (const ListEntry& e : list.entries) {
        add(release::PACK_DIR, e.cpath);
        add(release::PACK_DIR, e.rpath);
        for (const DeltaEntry& d : e.deltas) add(release::PACK_DIR, d.path);
        for (const StepEntry& d : e.steps) add(release::PACK_DIR, d.path);
    }
    // The patcher's path is relative to the list's folder, unlike the pack paths above.
    if (list.patcher) add(release::LIST_DIR, list.patcher->path);
    return out;
}

std::string content_type_for(const std::string& rel) {
    // The closing "/" keeps "Kelmora9patcherlist/..." out of this branch, as it begins with
    // "Kelmora9" too. Game files are settled here, so a client's own .json goes out as plain
    // bytes.
    const std::string pack_base = std::string(release::PACK_DIR) + "/";
    if (starts_with(rel, pack_base))
        return ends_with(rel, ".lz") || ends_with(rel, ".zip") ? "application/zip" : "application/octet-stream";
    if (ends_with(rel, ".json")) return "application/json";
    if (ends_with(rel, ".html")) return "text/html; charset=utf-8";
    if (ends_with(rel, ".sig") || rel == HEADERS_FILE) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// A release without the releases folder gives an empty result, not an error.
std::vector<fs::path> kept_lists(const fs::path& release_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path dir = release_dir / path_from_utf8(RELEASES_DIR);
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
        if (ends_with(name, ".json") && it->is_regular_file(ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<ReleaseObject> release_objects(const fs::path& release_dir) {
    std::set<std::string> immutable;
    const fs::path list_file = release_dir / path_from_utf8(release::LIST_FILE);
    std::error_code ec;
    if (fs::is_regular_file(list_file, ec)) immutable = objects_named_by(list_at(list_file));
    for (const fs::path& kept : kept_lists(release_dir)) {
        immutable.merge(objects_named_by(list_at(kept)));
        immutable.insert(rel_of(kept, release_dir));
    }

    std::vector<ReleaseObject> fixed, mutable_objects, last;
    for (fs::recursive_directory_iterator it(release_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so a link to a file passes it and needs the second test.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string rel = rel_of(it->path(), release_dir);
        ReleaseObject object{rel, immutable.count(rel) != 0, "", content_type_for(rel)};
        object.cache_control = std::string(object.immutable ? CACHE_IMMUTABLE : CACHE_REVALIDATE);
        if (object.immutable)
            fixed.push_back(std::move(object));
        else if (rel == release::SIGNATURE_FILE || rel == release::LIST_FILE)
            last.push_back(std::move(object));
        else
            mutable_objects.push_back(std::move(object));
    }
    // An error ends the loop just as the end of the folder does; without this check a partial
    // listing would pass for the whole release.
    if (ec) throw std::runtime_error("cannot list " + utf8_from_path(release_dir) + ": " + ec.message());
    const auto by_name = [](const ReleaseObject& a, const ReleaseObject& b) { return a.rel < b.rel; };
    std::sort(fixed.begin(), fixed.end(), by_name);
    std::sort(mutable_objects.begin(), mutable_objects.end(), by_name);
    // The signature before the list: a player who sees the new list finds its signature.
    std::sort(last.begin(), last.end(), [](const ReleaseObject& a, const ReleaseObject&) {
        // Enough as an ordering because this group holds at most one signature and one list.
        return a.rel == release::SIGNATURE_FILE;
    });
    // What the lists name goes up first, so a player who gets the new list finds its objects in
    // place.
    std::vector<ReleaseObject> out = std::move(fixed);
    out.insert(out.end(), std::make_move_iterator(mutable_objects.begin()),
               std::make_move_iterator(mutable_objects.end()));
    out.insert(out.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
    return out;
}

}  // namespace k9::publish
