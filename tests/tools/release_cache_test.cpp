// A release day behind real caches: players on 1.5 update right after 1.6 is published with
// `kelmora9-publish sync`, through an nginx proxy_cache edge that holds game files for an hour
// whatever the origin says, and through a caching squid as their forward proxy. The nginx
// snippets are read from docs/operators.md, so the guide shows what is tested. Beside them the
// same day with a list of plain names as earlier publishers wrote it, which such caches break.

#include "support/nginx.h"
#include "tools/tool_process.h"

#include "config/local_state.h"
#include "config/settings.h"
#include "update/http_client.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "update/update_thread.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace k9 {
namespace {

using test::bin;
using test::noise;
using test::put_file;
using test::run_tool;
using test::slurp;
using test::ToolTempDir;

constexpr int SMALL_FILES = 60;
constexpr int CHANGED_SMALL = 12;
constexpr int PLAYERS = 10;

// The fenced block that follows "<!-- tested: NAME -->" in the operator guide.
std::string guide_block(const std::string& name) {
    const std::string doc = slurp(fs::path(K9_SOURCE_DIR) / "docs/operators.md");
    const std::size_t mark = doc.find("<!-- tested: " + name + " -->");
    if (mark == std::string::npos) throw std::runtime_error("docs/operators.md has no block " + name);
    const std::size_t open = doc.find("```nginx\n", mark);
    const std::size_t close = doc.find("\n```", open + 9);
    if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("block " + name + " is not closed");
    return doc.substr(open + 9, close - open - 9);
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The origin as earlier versions of the guide advised: game files "max-age=3600, must-revalidate".
const char* const OLD_ORIGIN =
    "types { application/json json; text/html html; application/zip lz; }\n"
    "location /Kelmora9/ { add_header Cache-Control \"public, max-age=3600, must-revalidate\"; }\n"
    "location /Kelmora9patcherlist/ { add_header Cache-Control \"no-cache\"; }\n";

// 60 small files and two large ones; 1.6 changes 12 small files and edits one large one.
void write_client(const fs::path& client, bool next) {
    for (int i = 0; i < SMALL_FILES; ++i) {
        const bool changed = next && i < CHANGED_SMALL;
        put_file(client / ("data/file" + std::to_string(i) + ".txt"),
                 noise(1000 + 97 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(changed ? 1000 + i : i)));
    }
    put_file(client / "pack/a.pak", noise(600000, 7));
    std::string b = noise(900000, 8);
    if (next) b.replace(300000, 2000, noise(2000, 9));
    put_file(client / "pack/b.pak", b);
}

test::ToolRun publish(const std::vector<std::string>& args) { return run_tool(bin("kelmora9-publish"), args); }

// A list without versioned names, as publishers before them wrote it: the packed forms under
// "<path>.lz" beside the raw files, nothing else changed.
void make_plain(const fs::path& release) {
    const fs::path list_file = release / "Kelmora9patcherlist/patchlist.json";
    rapidjson::Document doc = parse_patchlist(slurp(list_file));
    const std::string key = latest_patch_key(doc).value();
    rapidjson::Value& files = doc[key.c_str()][0];
    for (auto it = files.MemberBegin(); it != files.MemberEnd(); ++it) {
        const std::string path = it->value["path"].GetString();
        const fs::path plain = release / "Kelmora9" / (path + ".lz");
        fs::remove(plain);
        fs::create_hard_link(release / "Kelmora9" / it->value["cpath"].GetString(), plain);
        for (const char* member : {"cpath", "ctype", "rpath"}) it->value.RemoveMember(member);
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    put_file(list_file, std::string(buf.GetString(), buf.GetSize()));
}

// A game folder's state against two releases: "1.5", "1.6" or "mixed".
std::string state_of(const fs::path& game, const std::map<std::string, std::string>& r15,
                     const std::map<std::string, std::string>& r16) {
    const auto matches = [&](const std::map<std::string, std::string>& files) {
        for (const auto& [rel, hash] : files) {
            std::error_code ec;
            if (!fs::is_regular_file(game / rel, ec) || sha256_file(game / rel) != hash) return false;
        }
        return true;
    };
    return matches(r16) ? "1.6" : matches(r15) ? "1.5" : "mixed";
}

std::map<std::string, std::string> digests_of(const fs::path& release) {
    std::map<std::string, std::string> out;
    for (const ListEntry& e : decode_patch_list(slurp(release / "Kelmora9patcherlist/patchlist.json")).entries)
        out[e.path] = e.hash;
    return out;
}

struct Outcome {
    bool finished = false;  // the pass ran to its end with every file placed
    std::string version;    // stored after the pass
    std::string trouble;    // what the pass said when it did not finish
};

// One start of a player's patcher: the real update pass, against `server`.
Outcome play(const std::string& server, const fs::path& game, const fs::path& data) {
    fs::create_directories(game);
    fs::create_directories(data);
    Context context;
    context.settings = build_settings(Deployment{server, "http://127.0.0.1:1", ""});
    context.settings.exe_name = "k9-no-such-game.bin";
    context.local.game_root = game;
    context.local.data_dir = data;
    context.local.version_file = data / "version.pkl";
    context.local.game_mutex_name = "k9-cache-test-no-such-game";
    UpdateThread worker(context);
    Outcome out;
    bool ended = false;
    QObject::connect(&worker, &UpdateThread::finished, [&] { ended = true; });
    QObject::connect(&worker, &UpdateThread::failed, [&](const QString& m) { out.trouble += m.toStdString(); });
    QObject::connect(&worker, &UpdateThread::blocked, [&](const QString& m) { out.trouble += m.toStdString(); });
    worker.start();
    if (!worker.wait(180000)) out.trouble += "the pass did not end within 180 s";
    out.version = load_version(context.local.version_file, std::nullopt).value_or("");
    out.finished = ended && out.trouble.empty();
    return out;
}

struct Requests {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    std::size_t most_of_one = 0;  // the most requests for one game file's URI
};

// The requests of an nginx access log (lines "METHOD URI STATUS BYTES CACHE") from line `from` on.
Requests count_requests(const std::string& log, std::size_t from, std::size_t* lines_seen = nullptr) {
    Requests r;
    std::map<std::string, std::size_t> per_uri;
    std::istringstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < from) continue;
        std::istringstream words(line);
        std::string method, uri, status;
        std::uintmax_t bytes = 0;
        words >> method >> uri >> status >> bytes;
        ++r.count;
        r.bytes += bytes;
        if (uri.rfind("/Kelmora9/", 0) == 0) r.most_of_one = std::max(r.most_of_one, ++per_uri[uri]);
    }
    if (lines_seen) *lines_seen = n;
    return r;
}

// A caching squid on loopback, the players' forward proxy.
class Squid {
public:
    explicit Squid(const fs::path& dir) : dir_(dir) {
        // Squid started as root works as its own user, which must reach this folder.
        for (fs::path p = dir_.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
            if (p.filename().string().rfind("k9", 0) == 0 || p == dir_.parent_path())
                fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        fs::create_directories(dir_ / "cache");
        fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
        fs::permissions(dir_ / "cache", fs::perms::all, fs::perm_options::add);
        port_ = 3128;  // the test's own network namespace
        std::ofstream conf(dir_ / "squid.conf");
        const std::string d = dir_.string();
        conf << "http_port 127.0.0.1:" << port_ << "\n"
             << "pid_filename " << d << "/squid.pid\n"
             << "cache_dir ufs " << d << "/cache 256 16 64\n"
             << "coredump_dir " << d << "\n"
             << "access_log stdio:" << d << "/access.log squid\n"
             << "cache_log " << d << "/cache.log\n"
             << "cache_store_log none\n"
             << "logfile_rotate 0\n"
             << "http_access allow all\n"
             << "maximum_object_size 64 MB\n"
             << "shutdown_lifetime 0 seconds\n"
             << "dns_nameservers 127.0.0.1\n"
             // A school's proxy: what it may keep, it keeps for the hour the headers allow.
             << "refresh_pattern . 0 20% 4320\n"
             // Players asking for the same new object at once wait for its one fetch.
             << "collapsed_forwarding on\n";
        conf.close();
        run_squid({"-z"}, true);
    }
    ~Squid() { stop(); }

    void start() {
        pid_ = run_squid({}, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(dir_ / "squid.pid") && accepts()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("squid did not start: " + slurp(dir_ / "cache.log"));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    pid_t run_squid(std::vector<std::string> extra, bool wait) {
        std::vector<std::string> words{"/usr/sbin/squid", "-N", "-f", (dir_ / "squid.conf").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start squid (scripts/deps installs it)");
        if (wait) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    throw std::runtime_error("squid -z did not end");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return pid;
    }

    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

enum class Between { edge, squid };
enum class Names { versioned, plain };

struct Day {
    int finished = 0;       // players at 1.6 on their first start
    int mixed = 0;          // folders neither 1.5 nor 1.6 after it
    int second_start = 0;   // players at 1.6 after a second start
    Requests origin;        // after the publish
    std::uintmax_t player_bytes = 0;  // what one player received from the edge (0: not measured)
    std::size_t through_cache = 0;    // requests the cache answered after the publish
};

// 1.5 served and one player through the cache; 1.6 published with sync; PLAYERS players on
// 1.5 start at once through the cache, then once more.
Day release_day(const fs::path& tmp, Between between, Names names) {
    const fs::path client = tmp / "client", release = tmp / "release", served = tmp / "served";
    write_client(client, false);
    const auto p15 = publish({"--client", client.string(), "--version", "1.5", "--out", release.string()});
    if (p15.exit_code != 0) throw std::runtime_error(p15.output);
    const auto r15 = digests_of(release);
    if (names == Names::plain) make_plain(release);
    const auto s15 = publish({"sync", "--from", release.string(), "--to", served.string()});
    if (s15.exit_code != 0) throw std::runtime_error(s15.output);

    test::NginxServer origin(served, 0, names == Names::versioned ? guide_block("nginx-origin") : OLD_ORIGIN);
    origin.log_requests();
    origin.start();
    fs::create_directories(tmp / "edge-root");
    test::NginxServer edge(tmp / "edge-root", 0,
                           replace_all(guide_block("nginx-edge-server"), "http://origin.example.net:8080", origin.base()));
    edge.set_http_extra(replace_all(guide_block("nginx-edge-http"), "/var/cache/nginx/k9edge", "@DIR@/cache"));
    edge.log_requests();
    std::optional<Squid> squid;
    std::string server = origin.base();
    if (between == Between::edge) {
        edge.start();
        server = edge.base();
    } else {
        squid.emplace(tmp / "squid");
        squid->start();
        ::setenv("http_proxy", squid->url().c_str(), 1);
    }
    struct Unset {
        ~Unset() { ::unsetenv("http_proxy"); }
    } unset;

    // One player warms the cache with 1.5.
    const Outcome warm = play(server, tmp / "warm", tmp / "warm-data");
    if (warm.version != "1.5") throw std::runtime_error("the warming player did not install 1.5: " + warm.trouble);
    // Others behind the same cache fetched the plain paths too (older patchers, a browser).
    for (const auto& [rel, hash] : r15) {
        HttpClient http;
        for (const std::string& name : {rel, rel + ".lz"}) {
            try {
                (void)http.get(server + "/Kelmora9/" + name, 30);
            } catch (const std::exception&) {
                // Not every name is served: the packed forms of a versioned release are not.
            }
        }
    }

    write_client(client, true);
    const auto p16 = publish({"--client", client.string(), "--version", "1.6", "--out", release.string(), "--previous",
                              release.string()});
    if (p16.exit_code != 0) throw std::runtime_error(p16.output);
    const auto r16 = digests_of(release);
    if (names == Names::plain) make_plain(release);
    std::size_t origin_from = 0, edge_from = 0, squid_from = 0;
    if (between == Between::squid) {
        std::istringstream in(slurp(tmp / "squid/access.log"));
        for (std::string line; std::getline(in, line);) ++squid_from;
    }
    count_requests(origin.access_log(), 0, &origin_from);
    if (between == Between::edge) count_requests(edge.access_log(), 0, &edge_from);
    const auto s16 = publish({"sync", "--from", release.string(), "--to", served.string()});
    if (s16.exit_code != 0) throw std::runtime_error(s16.output);
    // The edge holds the list a second or two (nginx counts whole seconds): the players start
    // once the cache shows the new one, as players do right after a publish.
    const std::string new_list = slurp(served / "Kelmora9patcherlist/patchlist.json");
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (HttpClient http;; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
        if (http.get(server + "/Kelmora9patcherlist/patchlist.json", 10) == new_list) break;
        if (std::chrono::steady_clock::now() > shown_by) throw std::runtime_error("the cache did not show the new list within 15 s");
    }

    std::vector<fs::path> games;
    for (int i = 0; i < PLAYERS; ++i) {
        games.push_back(tmp / ("player" + std::to_string(i)));
        fs::copy(tmp / "warm", games.back(), fs::copy_options::recursive);
        fs::copy(tmp / "warm-data", tmp / ("data" + std::to_string(i)), fs::copy_options::recursive);
    }
    Day day;
    for (int round = 0; round < 2; ++round) {
        std::vector<Outcome> outcomes(PLAYERS);
        std::vector<std::thread> threads;
        for (int i = 0; i < PLAYERS; ++i)
            threads.emplace_back([&, i] { outcomes[i] = play(server, games[i], tmp / ("data" + std::to_string(i))); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < PLAYERS; ++i) {
            const bool at16 = outcomes[i].finished && outcomes[i].version == "1.6" && state_of(games[i], r15, r16) == "1.6";
            (round == 0 ? day.finished : day.second_start) += at16 ? 1 : 0;
            if (round == 0 && state_of(games[i], r15, r16) == "mixed") ++day.mixed;
        }
        if (round == 0) {
            day.origin = count_requests(origin.access_log(), origin_from);
            if (between == Between::edge) {
                const Requests at_edge = count_requests(edge.access_log(), edge_from);
                day.player_bytes = at_edge.bytes / PLAYERS;
                day.through_cache = at_edge.count;
            } else {
                // Squid's log has a line per request; those before the publish are the warm-up's.
                std::istringstream in(slurp(tmp / "squid/access.log"));
                std::size_t lines = 0;
                for (std::string line; std::getline(in, line);) ++lines;
                day.through_cache = lines - squid_from;
            }
        }
    }
    return day;
}

void print(const char* what, const Day& d) {
    std::printf("| %s | %d of %d | %d | %d of %d | %zu requests, %ju bytes (most for one file: %zu) | %ju | %zu |\n",
                what, d.finished, PLAYERS, d.mixed, d.second_start, PLAYERS, d.origin.count, d.origin.bytes,
                d.origin.most_of_one, d.player_bytes, d.through_cache);
}

TEST(ReleaseCache, AnEdgeThatHoldsGameFilesForAnHourServesEveryPlayerTheNewRelease) {
    ToolTempDir tmp("cache-edge");
    const Day day = release_day(tmp / "versioned", Between::edge, Names::versioned);
    print("nginx edge, versioned names", day);
    EXPECT_EQ(day.finished, PLAYERS) << "every player at 1.6 on the first start";
    EXPECT_EQ(day.mixed, 0);
    EXPECT_EQ(day.origin.most_of_one, 1u) << "each new object crosses from the origin once";
    EXPECT_GE(day.through_cache, static_cast<std::size_t>(2 * PLAYERS)) << "the players went through the cache";

    // The same cache breaks a list of plain names: stale copies of the changed files.
    const Day plain = release_day(tmp / "plain", Between::edge, Names::plain);
    print("nginx edge, plain names (earlier publisher)", plain);
    EXPECT_EQ(plain.finished, 0) << "the edge must hold the plain names, or this test shows nothing";
}

TEST(ReleaseCache, ACachingForwardProxyServesEveryPlayerTheNewRelease) {
    ToolTempDir tmp("cache-squid");
    const Day day = release_day(tmp / "versioned", Between::squid, Names::versioned);
    print("squid forward proxy, versioned names", day);
    EXPECT_EQ(day.finished, PLAYERS);
    EXPECT_EQ(day.mixed, 0);
    EXPECT_EQ(day.origin.most_of_one, 1u) << "each new object crosses from the origin once";
    EXPECT_GE(day.through_cache, static_cast<std::size_t>(2 * PLAYERS)) << "the players went through the cache";

    const Day plain = release_day(tmp / "plain", Between::squid, Names::plain);
    print("squid forward proxy, plain names (earlier publisher)", plain);
    EXPECT_EQ(plain.finished, 0) << "squid must hold the plain names for their hour, or this test shows nothing";
}

// Players start one after another while a slow `sync` brings the served folder from 1.5 to
// 1.6: each pass finishes at 1.5 (the list it read) or at 1.6, never mixed, never failed;
// those at 1.5 reach 1.6 on their next start.
TEST(ReleaseCache, PlayersDuringASlowSyncFinishOnTheListTheyRead) {
    ToolTempDir tmp("cache-window");
    const fs::path client = tmp / "client", release = tmp / "release", served = tmp / "served";
    write_client(client, false);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.5", "--out", release.string()}).exit_code, 0);
    const auto r15 = digests_of(release);
    ASSERT_EQ(publish({"sync", "--from", release.string(), "--to", served.string()}).exit_code, 0);
    test::NginxServer origin(served, 0, guide_block("nginx-origin"));
    origin.start();
    const Outcome warm = play(origin.base(), tmp / "warm", tmp / "warm-data");
    ASSERT_EQ(warm.version, "1.5") << warm.trouble;

    write_client(client, true);
    const auto p16 = publish({"--client", client.string(), "--version", "1.6", "--out", release.string(), "--previous",
                              release.string()});
    ASSERT_EQ(p16.exit_code, 0) << p16.output;
    const auto r16 = digests_of(release);

    // About 2.7 MB of new objects and replaced files at 600 KiB/s: the sync runs for some seconds.
    std::atomic<bool> synced{false};
    test::ToolRun sync_run;
    std::thread sync([&] {
        sync_run = publish({"sync", "--from", release.string(), "--to", served.string(), "--bwlimit", "600",
                            "--keep-releases", "2"});
        synced = true;
    });
    struct Start {
        fs::path game, data;
        Outcome outcome;
        bool after_sync = false;
    };
    std::vector<std::unique_ptr<Start>> starts;
    std::vector<std::thread> players;
    int after = 0;
    for (int i = 0; i < 40 && after < 2; ++i) {
        if (synced) ++after;
        auto s = std::make_unique<Start>();
        s->game = tmp / ("player" + std::to_string(i));
        s->data = tmp / ("data" + std::to_string(i));
        s->after_sync = synced;
        fs::copy(tmp / "warm", s->game, fs::copy_options::recursive);
        fs::copy(tmp / "warm-data", s->data, fs::copy_options::recursive);
        Start* raw = s.get();
        starts.push_back(std::move(s));
        players.emplace_back([raw, &origin] { raw->outcome = play(origin.base(), raw->game, raw->data); });
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    sync.join();
    for (auto& t : players) t.join();
    ASSERT_EQ(sync_run.exit_code, 0) << sync_run.output;

    int at15 = 0, at16 = 0;
    for (const auto& s : starts) {
        SCOPED_TRACE(s->game.filename().string());
        EXPECT_TRUE(s->outcome.finished) << s->outcome.trouble;
        const std::string state = state_of(s->game, r15, r16);
        EXPECT_EQ(state, s->outcome.version) << "the folder is the release the pass recorded";
        (state == "1.6" ? at16 : at15) += state == "mixed" ? 0 : 1;
        if (s->after_sync) {
            EXPECT_EQ(state, "1.6");
        }
    }
    std::printf("| publish window: %zu starts during and after a sync of %s | %d finished at 1.5 | %d finished at 1.6 |\n",
                starts.size(), sync_run.output.substr(0, sync_run.output.find('\n')).c_str(), at15, at16);
    EXPECT_GT(at15, 0) << "some passes began on the old list";
    EXPECT_GT(at16, 0);
    EXPECT_EQ(at15 + at16, static_cast<int>(starts.size())) << "no folder ends mixed";
    // The next start of those on 1.5.
    for (const auto& s : starts) {
        if (s->outcome.version != "1.5") continue;
        const Outcome next = play(origin.base(), s->game, s->data);
        EXPECT_TRUE(next.finished) << next.trouble;
        EXPECT_EQ(state_of(s->game, r15, r16), "1.6");
    }
}

// A list without versioned names (earlier publishers) installs as before: the packed forms
// under their plain names, nothing else asked, no hand-over.
TEST(ReleaseCache, AListWithoutVersionedNamesInstallsAsBefore) {
    ToolTempDir tmp("cache-plain");
    const fs::path client = tmp / "client", release = tmp / "release";
    write_client(client, false);
    ASSERT_EQ(publish({"--client", client.string(), "--version", "1.5", "--out", release.string()}).exit_code, 0);
    const auto r15 = digests_of(release);
    make_plain(release);
    test::NginxServer origin(release, 0, OLD_ORIGIN);
    origin.log_requests();
    origin.start();
    const Outcome fresh = play(origin.base(), tmp / "game", tmp / "data");
    EXPECT_TRUE(fresh.finished) << fresh.trouble;
    EXPECT_EQ(fresh.version, "1.5");
    EXPECT_EQ(state_of(tmp / "game", r15, {{"-", "-"}}), "1.5");
    std::set<std::string> asked;
    std::istringstream in(origin.access_log());
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string method, uri, status;
        w >> method >> uri >> status;
        EXPECT_EQ(status, "200") << uri;
        asked.insert(uri);
    }
    std::set<std::string> expected{"/Kelmora9patcherlist/patchlist.json"};
    for (const auto& [rel, hash] : r15) expected.insert("/Kelmora9/" + rel + ".lz");
    EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace k9
