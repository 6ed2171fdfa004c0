// Putting a new release in place of the old one: the old one is replaced whole, or comes
// back as it was when the new one cannot be moved in.

#include "tools/tool_process.h"

#include "publish_error.h"
#include "swap_in.h"

#include <gtest/gtest.h>

namespace k9::publish {
namespace {

using test::put_file;
using test::slurp;
using test::ToolTempDir;

TEST(SwapIn, ReplacesAnExistingReleaseWholeOrLeavesItAsItWas) {
    const struct {
        const char* name;
        bool had_old;
        bool fresh_built;  // false: the new tree is gone when it is to be moved in
    } cases[] = {
        {"over an existing release", true, true},
        {"into an empty place", false, true},
        {"new tree missing, old release kept", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolTempDir tmp("swap-in");
        const fs::path out = tmp / "www";
        const Staging staging = staging_for(out);
        EXPECT_EQ(staging.fresh.parent_path(), tmp.path());
        EXPECT_EQ(staging.old.parent_path(), tmp.path());
        if (c.had_old) {
            put_file(out / "Kelmora9patcherlist/patchlist.json", "old list");
            put_file(out / "Kelmora9/only-in-old.bin", "old");
        }
        if (c.fresh_built) put_file(staging.fresh / "Kelmora9patcherlist/patchlist.json", "new list");

        if (c.fresh_built) {
            EXPECT_NO_THROW(swap_in(staging, out));
            EXPECT_EQ(slurp(out / "Kelmora9patcherlist/patchlist.json"), "new list");
            EXPECT_FALSE(fs::exists(out / "Kelmora9/only-in-old.bin")) << "replaced whole";
        } else {
            try {
                swap_in(staging, out);
                ADD_FAILURE() << "a missing new tree was swapped in";
            } catch (const PublishError& e) {
                EXPECT_EQ(e.code(), EXIT_WRITE_FAILED);
                EXPECT_NE(std::string(e.what()).find(out.string()), std::string::npos) << e.what();
            }
            EXPECT_EQ(slurp(out / "Kelmora9patcherlist/patchlist.json"), "old list");
            EXPECT_EQ(slurp(out / "Kelmora9/only-in-old.bin"), "old");
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"www"}) << "nothing parked beside the release";
    }
}

}  // namespace
}  // namespace k9::publish
