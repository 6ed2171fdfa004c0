/*
 * Walks the client folder and returns its regular files in a fixed order, refusing the whole
 * release at the first name that cannot be published. The walk checks names one at a time; a
 * second pass over the sorted result looks for names that clash with each other. Links, special
 * files and names differing only in case lead to a note, while the other problems throw. Hashes,
 * packed sizes and deltas are left for later steps to fill in.
 */
#include "scan.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "util/text.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace k9::publish {

// Links are not followed: a link could lead out of the client and publish files nobody
// meant to.
std::vector<ClientFile> scan_client(const fs::path& client) {
    std::vector<ClientFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(client, fs::directory_options::none, ec);
    if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(client) + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(it->path()) + ": " + ec.message());
        const fs::path& p = it->path();
        const std::u8string generic = p.lexically_relative(client).generic_u8string();
        const std::string rel(generic.begin(), generic.end());
        // Asks about the entry itself; a status that follows links would report the target, and
        // the link test below would not catch it.
        const fs::file_status st = it->symlink_status(ec);
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(p) + ": " + ec.message());
        if (fs::is_symlink(st)) {
            note("skipping symbolic link " + rel + " (links are not followed)");
            continue;
        }
        // Folders are walked through but not recorded, so an empty one leaves no trace in the
        // release.
        if (fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) {
            note("skipping " + rel + ": not a regular file");
            continue;
        }
        if (!valid_utf8(rel))
            throw PublishError(EXIT_BAD_NAME, "file name is not UTF-8: " + in_quotes(p));
        if (rel.find('\\') != std::string::npos)
            throw PublishError(EXIT_BAD_NAME, "file name holds a backslash, which the patcher reads as a "
                                              "folder separator: " + in_quotes(p));
        if (rel.find(':') != std::string::npos)
            throw PublishError(EXIT_BAD_NAME, "file name holds a colon, which Windows reads as a drive or a "
                                              "stream and the patcher never writes: " + in_quotes(p));
        // Matches at the start of the path and with the "/", so "_v/x" is refused while
        // "_version/x" and "data/_v/x" pass.
        if (rel.rfind(std::string(release::VERSIONED_DIR) + "/", 0) == 0)
            throw PublishError(EXIT_BAD_NAME, "client files below " + std::string(release::VERSIONED_DIR) +
                                                  "/ cannot be published: the release keeps its versioned copies "
                                                  "there: " + in_quotes(p));
        ClientFile f;
        f.rel = rel;
        f.source = p;
        f.size = it->file_size(ec);
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(p) + ": " + ec.message());
        files.push_back(std::move(f));
    }
    // Directory order differs between file systems; sorting gives the same result for the same
    // client.
    std::sort(files.begin(), files.end(), [](const ClientFile& a, const ClientFile& b) { return a.rel < b.rel; });

    // A packed form lies beside the raw files: "a.bin.lz" would be both a.bin's packed form
    // and the raw form of a client file of that name.
    std::map<std::string, const ClientFile*> by_rel;
    std::map<std::string, std::string> by_folded;
    // Filled completely before the checks, because "a.bin" sorts ahead of "a.bin.lz" and would not
    // find it yet in a shared loop. The pointers stay valid as long as files is not changed.
    for (const auto& f : files) by_rel[f.rel] = &f;
    for (const auto& f : files) {
        const std::string packed = f.rel + std::string(release::PACKED_SUFFIX);
        if (by_rel.count(packed))
            throw PublishError(EXIT_BAD_NAME, "client files " + f.rel + " and " + packed +
                                                  " cannot both be published: the packed form of the first "
                                                  "has the name of the second");
        // The first spelling keeps the place: "Data/a.bin" sorts before "data/a.bin", so the
        // warning comes at the second and names both. Neither is dropped.
        auto [pos, fresh] = by_folded.emplace(ascii_lower(f.rel), f.rel);
        if (!fresh)
            note("warning: " + pos->second + " and " + f.rel +
                 " differ only in case; on Windows they are one file and both are fetched on every update");
    }
    return files;
}

}  // namespace k9::publish
