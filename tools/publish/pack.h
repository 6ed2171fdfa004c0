#pragma once
// The packed form of each client file, made on a pool of threads with a progress bar on a
// terminal; unchanged files take over the packed forms of an earlier release.

#include "scan.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k9::publish {

namespace fs = std::filesystem;

// What an earlier release lists, for reuse.
struct Previous {
    struct Entry {
        std::string hash;
        std::uintmax_t size = 0;
        std::vector<DeltaEntry> deltas;
        std::vector<StepEntry> steps = {};
        std::string cpath = {};  // its packed form below the pack base, as listed ("" when it has none)
    };
    fs::path root;
    std::map<std::string, Entry> entries;  // by relative path
    // Its removed records: path -> digest, and path -> releases since it was last listed.
    std::vector<std::pair<std::string, std::string>> removed;
    std::map<std::string, std::int64_t> removed_age;
    std::string patcher_path;              // its patcher, below the list's folder
    std::int64_t serial = 0;               // its list's serial; 0 when it has none
    std::string key;                       // its patch key
    // The lists of earlier releases its folder keeps (Kelmora9patcherlist/releases/), newest
    // first, each as path -> digest: what players still on them may hold.
    struct Kept {
        std::string key;
        std::map<std::string, std::string> digests;
    };
    std::vector<Kept> kept;
};

// Reads the release at `root` (its patch list, and the lists it keeps of earlier releases;
// one of those that cannot be read is noted and left out). Throws PublishError(EXIT_MISSING_INPUT)
// when it is no release or its list cannot be read; `option` names the option that gave
// it in that text.
Previous load_previous(const fs::path& root, const std::string& option = "--previous");

// A progress bar on standard error, drawn only on a terminal.
class ProgressBar {
public:
    ProgressBar(std::string label, std::uintmax_t total_bytes, std::size_t total_files);
    void draw(std::uintmax_t bytes, std::size_t files);
    void finish();

private:
    std::string label_;
    std::uintmax_t total_bytes_;
    std::size_t total_files_;
    bool enabled_;
    bool drawn_ = false;
};

// `raw` packed into `dest`: a ZIP archive with one deflate member named `rel`, mode 0755
// for a program and 0644 otherwise (for extractors that honour ZIP's Unix modes). Adds the
// bytes read to `progress`. Throws PublishError(EXIT_WRITE_FAILED).
void pack_file(const fs::path& raw, const std::string& rel, bool executable, const fs::path& dest,
               std::atomic<std::uintmax_t>& progress);

// For every file, below `pack_dir`: its raw form (a copy) under its plain path and, linked to
// it, under its versioned name, and its packed form under its versioned name; raw and packed
// linked from `previous` where its digest and size are unchanged. Fills each file's hash,
// size, packed size and versioned names, and marks reused ones. `threads` 0: one per core. The first failure stops the
// rest and is thrown as PublishError.
void pack_all(std::vector<ClientFile>& files, const fs::path& pack_dir, const std::optional<Previous>& previous,
              unsigned threads);

}  // namespace k9::publish
