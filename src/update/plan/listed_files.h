#pragma once
// The files a patch list names, by place: what an archive's other members are checked
// against before one is written.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace k9 {

struct PatchList;

// A file the patch list names, as another member of an archive may carry it.
struct ListedMember {
    std::string hash;  // lower case; "" when the list gives none (never written then)
    std::int64_t size = 0;
};

// The files a patch list names, by place: the path's parts ("/" and "\" alike, "." and
// empty parts dropped) joined by "/".
struct ListedFiles {
    std::unordered_map<std::string, ListedMember> by_place;
};

// Every entry of `list`. A place listed twice with different digests or sizes is kept
// without a digest: an archive never writes it.
ListedFiles listed_files(const PatchList& list);

// The parts of a name: "/" and "\" both separate, "." and empty parts dropped.
std::vector<std::string> name_parts(const std::string& name);
// The parts joined by "/": a place as ListedFiles names it.
std::string joined_parts(const std::vector<std::string>& parts);

}  // namespace k9
