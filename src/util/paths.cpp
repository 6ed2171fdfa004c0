#include "util/paths.h"

#include "util/utf8_path.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace k9 {

bool lies_below(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // A root given with a trailing separator ends in an empty component.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
    return r == root.end() && p != path.end() && !p->empty();
}

std::optional<fs::path> resolve_below(const fs::path& root, std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
    if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
        return std::nullopt;
    std::string generic(rel);
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const fs::path relative = path_from_utf8(generic);
    if (relative.has_root_path()) return std::nullopt;

    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::weakly_canonical(base / relative, ec);
    if (ec || !lies_below(target, base)) return std::nullopt;
    return target;
}

std::string strip_trailing_separators(std::string_view text) {
    std::size_t end = text.size();
    while (end > 1 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
    return std::string(text.substr(0, end));
}

}  // namespace k9
