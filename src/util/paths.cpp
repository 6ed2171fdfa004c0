/*
 * Decides whether a name from outside stays inside a folder and whether Windows would keep it as
 * written. resolve_below refuses rooted forms as text, then has the file system resolve links and
 * hands both resolved paths to lies_below. The remaining functions look at text alone and never
 * touch the disk; the two that take a whole relative name cut it at "/" and "\" alike, whatever
 * the platform.
 */
#include "util/paths.h"

#include "util/text.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace k9 {

bool lies_below(const fs::path& path, const fs::path& root) {
    // Whole components are compared, so "/a/bc" does not pass as lying below "/a/b".
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // A root given with a trailing separator ends in an empty component.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
    // Something non-empty must remain after the root's part: the root itself, or the root with a
    // trailing separator, is not below it.
    return r == root.end() && p != path.end() && !p->empty();
}

std::optional<fs::path> resolve_below(const fs::path& root, std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
    if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
        return std::nullopt;
    std::string generic(rel);
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const fs::path relative = path_from_utf8(generic);
    // Joining a rooted path with `/` would discard the base, so it is refused before the join.
    if (relative.has_root_path()) return std::nullopt;

    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::nullopt;
    // Only the leading part that exists is resolved through the file system, so the target need
    // not exist yet.
    const fs::path target = fs::weakly_canonical(base / relative, ec);
    if (ec || !lies_below(target, base)) return std::nullopt;
    return target;
}

bool windows_reserved_name(std::string_view part) {
    if (part.empty()) return false;
    if (part.back() == '.' || part.back() == ' ') return true;
    // The device is named by what comes before the first dot, blanks before it ignored.
    std::string base = ascii_lower(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" || base == "conout$")
        return true;
    // The length test keeps substr(3) non-empty: "com" alone is an ordinary name, and "com10"
    // fails below because "10" is not one digit.
    if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)) return false;
    const std::string_view digit = std::string_view(base).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

bool in_download_folder(std::string_view rel) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing left to drop is ignored, so "../_tmp_dl/x" still counts as
            // inside the folder.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        // After the last part this moves past rel.size() and ends the loop.
        start = end + 1;
    }
    // std::equal below relies on both lengths being the same.
    if (parts.empty() || parts.front().size() != DOWNLOAD_FOLDER.size()) return false;
    return std::equal(parts.front().begin(), parts.front().end(), DOWNLOAD_FOLDER.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
}

std::string strip_trailing_separators(std::string_view text) {
    std::size_t end = text.size();
    while (end > 1 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
    return std::string(text.substr(0, end));
}

// "a\.\b//c" gives "a/b/c", while "a/../b" stays different from "b".
std::string lexical_place(std::string_view rel) {
    std::string out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace k9
