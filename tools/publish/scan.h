#pragma once
// What a release publishes: every regular file below the client folder, by relative path.

#include "update/patch_list.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

struct ClientFile {
    std::string rel;  // "/"-separated, UTF-8
    fs::path source;
    std::uintmax_t size = 0;
    // Filled by the packing step.
    std::string hash;
    std::uintmax_t packed_size = 0;
    bool reused = false;
    // The content-versioned names, below the pack base, of the packed form and the raw copy.
    std::string cpath;
    std::string rpath;
    // Filled by the delta step: the deltas from earlier versions of the file.
    std::vector<DeltaEntry> deltas;
    // The steps of its chain, newest first: the delta from --previous's version (when one is
    // listed) and the steps earlier releases made, carried over.
    std::vector<StepEntry> steps;
};

// Every regular file below `client`, sorted by relative path. Symbolic links (to files or
// folders, inside or outside) and special files are skipped with a note. Throws
// PublishError: EXIT_UNREADABLE when the folder cannot be listed, EXIT_BAD_NAME for a name
// the patcher cannot carry (not UTF-8, a backslash or a colon, or the packed form of
// another file's name).
std::vector<ClientFile> scan_client(const fs::path& client);

}  // namespace k9::publish
