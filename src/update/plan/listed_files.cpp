/*
 * Brings listed paths to one spelling and indexes digest and size under it, so that entries
 * written with different separators meet at the same key; letter case is kept.
 */
#include "update/plan/listed_files.h"

#include "update/list/patch_list.h"
#include "util/text.h"

#include <algorithm>

namespace k9 {

std::vector<std::string> name_parts(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes the end, so a trailing separator yields one last empty part, which is
    // dropped: "a\./b/" gives "a" and "b".
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string joined_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

ListedFiles listed_files(const PatchList& list) {
    ListedFiles files;
    files.by_place.reserve(list.entries.size());
    for (const ListEntry& e : list.entries) {
        const std::vector<std::string> parts = name_parts(e.path);
        if (parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end()) continue;
        ListedMember member{ascii_lower(e.hash), e.size};
        const auto [it, inserted] = files.by_place.try_emplace(joined_parts(parts), member);
        // Once cleared, the digest stays so: a third entry either differs from "" and clears it
        // again, or has none itself.
        if (!inserted && (it->second.hash != member.hash || it->second.size != member.size)) it->second.hash.clear();
    }
    return files;
}

}  // namespace k9
