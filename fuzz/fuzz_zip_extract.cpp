// ZIP extraction: any bytes as the archive, extracted into a fresh folder. Nothing may be
// written outside it, no symbolic link created, no file of the extraction's own left behind
// (every name found below the folder comes from the archive), and no folder made that holds
// no file (folder members are never written). Extracted again as a pass does for one job
// with nothing else listed, only the job's file may appear, spelled as the job spells it.

#include "fuzz_support.h"

#include "update/zip_extract.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace k9::fuzz;

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Every folder below the extraction's root must hold a file somewhere below it.
void no_folder_for_nothing(const std::map<std::string, std::string>& below) {
    std::set<std::string> needed;
    for (const auto& [rel, what] : below) {
        if (what.front() == 'D') continue;
        for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            needed.insert(rel.substr(0, at));
    }
    for (const auto& [rel, what] : below)
        if (what.front() == 'D' && needed.count(rel) == 0) broken("a folder that holds no file was made: " + rel);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As in the patcher, where Qt sets a UTF-8 locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path work = scratch() / "zip";
    std::error_code ec;
    fs::remove_all(work, ec);
    const fs::path archive = work / "in.zip", root = work / "game";
    put(archive, std::string(bytes));
    put(work / "outside.txt", "outside");
    fs::create_directories(root);
    const auto before = tree(work);

    try {
        k9::safe_extract_zip(archive, root);
    } catch (const std::exception&) {
        // A refused archive or member is reported, not written.
    }

    auto after = tree(work);
    const auto below = tree(root);
    for (const auto& [rel, what] : below) {
        after.erase("game/" + rel);
        if (what.front() == 'L') broken("symbolic link created: " + rel);
        const std::string name = k9::utf8_from_path(k9::path_from_utf8(rel).filename());
        if (ascii(name) && bytes.find(name) == std::string_view::npos)
            broken("a name the archive does not hold was left behind: " + rel);
    }
    if (after != before) broken("something outside the target folder changed");
    no_folder_for_nothing(below);

    // One job's archive: the job's file ("data/a.pak" in any case in the archive) and nothing else.
    const fs::path job_root = work / "job";
    fs::create_directories(job_root);
    static const k9::ListedFiles nothing_listed;
    k9::ExtractOptions job;
    job.own_rel = "data/a.pak";
    job.listed = &nothing_listed;
    try {
        k9::safe_extract_zip(archive, job_root, job);
    } catch (const std::exception&) {
    }
    for (const auto& [rel, what] : tree(job_root))
        if (rel != "data" && rel != "data/a.pak") broken("a job's archive wrote " + rel);
    return 0;
}
