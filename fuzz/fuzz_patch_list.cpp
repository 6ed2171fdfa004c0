// Patch list decoding and plan: any bytes as the patch list, planned against a small game
// folder. The planner reads and never writes; every job it plans lies below the game root.

#include "fuzz_support.h"

#include "config/settings.h"
#include "update/plan/job_planner.h"
#include "update/list/patch_list.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace {

using namespace k9::fuzz;

struct World {
    fs::path root;    // the game root
    fs::path parent;  // holds the game root and a file beside it
    std::map<std::string, std::string> before;
    k9::Context context;
};

World& world() {
    static World w = [] {
        World x;
        x.parent = scratch() / "plan";
        x.root = x.parent / "game";
        put(x.root / "a.txt", "a");
        put(x.root / "data/b.dat", "bb");
        put(x.root / "loca.cfg", "1252 en\n");
        put(x.root / "sub/deeper/c.bin", std::string(1000, 'c'));
        put(x.parent / "outside.txt", "outside");
        fs::create_directory_symlink("../", x.root / "up");
        fs::create_symlink("../outside.txt", x.root / "data/out-link");
        x.before = tree(x.parent);
        x.context.settings.protect_globs = std::vector<std::string>{"loca.cfg", "*.ini", "data/[a-c]*.dat", "sub/*"};
        x.context.local.game_root = x.root;
        return x;
    }();
    return w;
}

bool below(const fs::path& p, const fs::path& root) {
    const fs::path rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_stdout();
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    k9::PatchList list;
    try {
        list = k9::decode_patch_list(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;  // refused as a whole: allowed
    }
    try {
        const std::vector<k9::Job> jobs = k9::build_jobs(list, w.context);
        const fs::path root = fs::weakly_canonical(w.root);
        for (const k9::Job& job : jobs) {
            if (job.local_rel.find('\\') != std::string::npos) broken("backslash left in " + job.local_rel);
            const fs::path target = fs::weakly_canonical(root / k9::path_from_utf8(job.local_rel));
            if (!below(target, root)) broken("job outside the game root: " + job.local_rel);
            if (job.remote_rel.empty()) broken("job without a packed path: " + job.local_rel);
        }
    } catch (const std::runtime_error&) {
        // A malformed entry fails the plan: allowed.
    }
    if (tree(w.parent) != w.before) broken("the planner changed the game folder");
    return 0;
}
