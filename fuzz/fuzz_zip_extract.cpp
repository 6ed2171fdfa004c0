// ZIP extraction: any bytes as the archive, extracted into a fresh folder. Nothing may be
// written outside it, no symbolic link created, and no file of the extraction's own left
// behind (every name found below the folder comes from the archive).

#include "fuzz_support.h"

#include "update/zip_extract.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace {

using namespace k9::fuzz;

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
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
    for (const auto& [rel, what] : tree(root)) {
        after.erase("game/" + rel);
        if (what.front() == 'L') broken("symbolic link created: " + rel);
        const std::string name = k9::utf8_from_path(k9::path_from_utf8(rel).filename());
        if (ascii(name) && bytes.find(name) == std::string_view::npos)
            broken("a name the archive does not hold was left behind: " + rel);
    }
    if (after != before) broken("something outside the target folder changed");
    return 0;
}
