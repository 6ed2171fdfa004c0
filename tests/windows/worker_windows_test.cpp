// The self-update worker on Windows, the real program: it fetches the patch list and the new
// patcher, swaps the patcher file in its folder and starts it. Its patch server is compiled
// in (http://127.0.0.1:9); it reaches the test's loopback server, on a port the server
// picked, through libcurl's standard proxy variable, which the worker inherits.

#include "platform/platform.h"
#include "update/sha256.h"

#include "support/http_server.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using k9::wintest::read_file;
using k9::wintest::TempDir;
using k9::wintest::u8text;
using k9::wintest::write_file;

const std::string PATCHER = "kelmora9-patcher.exe";

enum class Setup { plain, read_only, held_for_a_moment };

struct WorkerCase {
    const char* label;
    Setup setup;
    bool listed_digest_right;
    int exit_code;  // the worker's: 0 done, 4 the download does not have the listed digest
    bool replaced;
};

std::string sha256_hex(const std::string& data) {
    k9::Sha256 h;
    h.update(data.data(), data.size());
    return h.hex_final();
}

// Sets an environment variable of this process (and so of the programs it starts) for the
// scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
};

class WorkerSwap : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerSwap, ReplacesThePatcherOnlyWithTheListedBytes) {
    const WorkerCase& c = GetParam();
    TempDir dir{"k9-worker"};
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);
    const fs::path bin = k9::platform::own_executable_path().parent_path();
    // The stand-in patcher: the helper program, which logs its starts; trailing bytes keep
    // the program working and make the new release's file differ.
    const std::string old_bytes = read_file(k9::wintest::helper_program());
    const std::string new_bytes = old_bytes + "\n# patcher build 2\n";
    ASSERT_FALSE(old_bytes.empty());
    write_file(game / PATCHER, old_bytes);
    fs::copy_file(bin / "worker.exe", game / "worker.exe");
    if (c.setup == Setup::read_only) {
        ASSERT_TRUE(SetFileAttributesW((game / PATCHER).c_str(), FILE_ATTRIBUTE_READONLY));
    }

    const std::string listed = c.listed_digest_right ? sha256_hex(new_bytes) : sha256_hex("other bytes");
    const std::string list = R"({"patcher": {"hash": ")" + listed + R"(", "path": ")" + PATCHER +
                             R"(", "size": )" + std::to_string(new_bytes.size()) + "}}";
    std::mutex mutex;
    std::vector<std::string> requested;
    k9::test::LoopbackServer server;
    // As a proxy it is asked for absolute URLs of the compiled-in server.
    server.server().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested.push_back(req.path);
        }
        if (req.path == "http://127.0.0.1:9/Kelmora9patcherlist/patchlist.json")
            res.set_content(list, "application/json");
        else if (req.path == "http://127.0.0.1:9/Kelmora9patcherlist/" + PATCHER)
            res.set_content(new_bytes, "application/octet-stream");
        else
            res.status = 404;
    });
    server.start();
    const std::string proxy = server.base();
    const ScopedEnv http_proxy(L"http_proxy", std::wstring(proxy.begin(), proxy.end()));
    const ScopedEnv no_proxy(L"no_proxy", L"");

    std::optional<k9::platform::Child> holder;
    if (c.setup == Setup::held_for_a_moment) {
        auto started = k9::platform::start_program(
            k9::wintest::helper_program(),
            {"hold", u8text(game / PATCHER), u8text(dir.path() / "ready"), "800"}, {});
        ASSERT_TRUE(started.result) << started.result.message;
        ASSERT_TRUE(k9::wintest::wait_for_file(dir.path() / "ready", 30));
        holder = std::move(started.child);
    }

    auto worker = k9::platform::start_program(game / "worker.exe", {}, game);
    ASSERT_TRUE(worker.result) << worker.result.message;
    const std::optional<int> code = k9::wintest::wait_for_exit(worker.child, 120);
    ASSERT_TRUE(code.has_value()) << "the worker did not end";
    EXPECT_EQ(*code, c.exit_code);
    if (holder) {
        EXPECT_EQ(k9::wintest::wait_for_exit(*holder, 60), 0);
    }

    EXPECT_EQ(read_file(game / PATCHER), c.replaced ? new_bytes : old_bytes);
    EXPECT_FALSE(fs::exists(game / (PATCHER + ".new")));
    EXPECT_FALSE(fs::exists(game / (PATCHER + ".old")));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(requested, (std::vector<std::string>{"http://127.0.0.1:9/Kelmora9patcherlist/patchlist.json",
                                                       "http://127.0.0.1:9/Kelmora9patcherlist/" + PATCHER}));
    }
    if (c.replaced) {
        // The new patcher was started, from the game folder.
        const auto log = k9::wintest::wait_for_file(game / "started.log", 30);
        ASSERT_TRUE(log.has_value()) << "the new patcher was not started";
        EXPECT_EQ(*log, std::to_string(new_bytes.size()) + "\n");
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Worker, WorkerSwap,
    ::testing::Values(WorkerCase{"swaps_the_patcher", Setup::plain, true, 0, true},
                      WorkerCase{"swaps_a_read_only_patcher", Setup::read_only, true, 0, true},
                      WorkerCase{"waits_for_a_patcher_held_for_a_moment", Setup::held_for_a_moment, true, 0, true},
                      WorkerCase{"keeps_the_patcher_when_the_digest_differs", Setup::plain, false, 4, false}),
    [](const ::testing::TestParamInfo<WorkerCase>& p) { return std::string(p.param.label); });

}  // namespace
