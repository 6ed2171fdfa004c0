// The system's proxy settings on Windows: whole update passes against a loopback patch
// server, with the Internet settings written where WinHTTP reads them, and squid's access
// log showing which requests went through the proxy. It changes the current user's proxy
// settings, so it runs only in a Wine prefix of its own, which system_proxy_test.sh makes
// (with the squid it starts on loopback).

#include "config/local_state.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "update/http_client.h"
#include "update/sha256.h"
#include "update/update_pass.h"

#include "support/capture_stdout.h"
#include "support/http_server.h"
#include "support/zip_builder.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using k9::wintest::read_file;
using k9::wintest::TempDir;

const std::string PKI_DIR = K9_TEST_PKI_DIR;
// Only squid's own hosts file knows this name: a pass that reaches the server by it went
// through the proxy.
const std::string PROXY_ONLY_HOST = "k9-origin.test";

std::string env_or_empty(const char* name) { return k9::platform::env(name).value_or(""); }

std::string digest_of(const std::string& data) {
    k9::Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_final();
}

std::string content(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 31));
    return s;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// The current user's Internet settings, as the settings dialog keeps them: the values of
// "Internet Settings" and the connection record "Connections\DefaultConnectionSettings"
// (the one WinHTTP reads under Wine).
struct InternetSettings {
    enum Flags : std::uint32_t { direct = 1, manual = 2, script = 4, auto_detect = 8 };
    std::uint32_t flags = direct;
    std::string proxy;   // ProxyServer
    std::string bypass;  // ProxyOverride
    std::string script_url;
};

const wchar_t* const SETTINGS_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }  // ASCII here

void set_text(HKEY key, const wchar_t* name, const std::string& value) {
    if (value.empty()) {
        RegDeleteValueW(key, name);
        return;
    }
    const std::wstring w = wide(value);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void write_settings(const InternetSettings& s) {
    static std::uint32_t counter = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD enable = (s.flags & InternetSettings::manual) != 0 ? 1 : 0;
    EXPECT_EQ(RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable),
              ERROR_SUCCESS);
    set_text(key, L"ProxyServer", s.proxy);
    set_text(key, L"ProxyOverride", s.bypass);
    set_text(key, L"AutoConfigURL", s.script_url);
    RegCloseKey(key);

    // Version, change counter, flags, then the proxy, bypass and script texts, each after its
    // length, and room for the fields of later versions.
    std::string record;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) record += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto put_text = [&](const std::string& text) {
        put32(static_cast<std::uint32_t>(text.size()));
        record += text;
    };
    put32(0x46);
    put32(++counter);
    put32(s.flags);
    put_text(s.proxy);
    put_text(s.bypass);
    put_text(s.script_url);
    record.append(32, '\0');
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(SETTINGS_KEY) + L"\\Connections").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(record.data()), static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Sets a variable for the life of the object (empty name: none).
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const std::string& value) : name_(wide(name)) {
        if (!name_.empty()) SetEnvironmentVariableW(name_.c_str(), wide(value).c_str());
    }
    ~ScopedVariable() {
        if (!name_.empty()) SetEnvironmentVariableW(name_.c_str(), nullptr);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
};

// squid's access log, read onwards from where the last look ended. squid logs a request when
// it ends and a tunnel (CONNECT) when it closes.
class ProxyLog {
public:
    ProxyLog(std::string file, int proxy_port) : file_(std::move(file)), proxy_port_(proxy_port) {
        seen_ = lines().size();  // what earlier tests left
    }

    // The lines up to and with the first one that holds `text`, waiting for it a bounded time;
    // nothing when it does not come.
    std::optional<std::vector<std::string>> until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            const std::vector<std::string> all = lines();
            for (std::size_t i = seen_; i < all.size(); ++i) {
                if (all[i].find(text) == std::string::npos) continue;
                std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_),
                                             all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                seen_ = i + 1;
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // The lines logged since the last look, up to a mark: a request sent through squid now,
    // whose line comes after those of every request that ended before it.
    std::vector<std::string> since_last(k9::test::LoopbackServer& origin) {
        const std::string mark = "/mark/" + std::to_string(++marks_);
        httplib::Client client("127.0.0.1", origin.port());
        client.set_proxy("127.0.0.1", proxy_port_);
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto answer = client.Get(mark);
        EXPECT_TRUE(answer && answer->status == 200) << "the mark did not go through squid";
        auto found = until(mark + " ");
        if (!found) {
            ADD_FAILURE() << "squid did not log " << mark << " in 20 s";
            return {};
        }
        found->pop_back();
        return *found;
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(fs::path(file_)));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string file_;
    int proxy_port_;
    static inline int marks_ = 0;
    std::size_t seen_ = 0;
};

struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(e);
    }
    bool has(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), e) != seen.end();
    }
};

class SystemProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { k9::set_lang("en"); }

    void SetUp() override {
        if (env_or_empty("K9_OWN_WINE_PREFIX") != "1")
            GTEST_SKIP() << "changes the user's proxy settings: runs only in the Wine prefix of system_proxy_test.sh";
        const std::string port = env_or_empty("K9_SQUID_PORT");
        squid_port_ = std::stoi(port);
        log_ = std::make_unique<ProxyLog>(env_or_empty("K9_SQUID_ACCESS_LOG"), squid_port_);
        for (k9::test::LoopbackServer* server : {&plain_, &tls_}) serve(*server);
        plain_.start();
        tls_.start();
        options_.ca_file = PKI_DIR + "/ca.pem";
        http_ = std::make_unique<k9::HttpSession>(options_);
        context_.http = http_.get();
        context_.local.game_root = dir_.path() / "game";
        context_.local.data_dir = dir_.path() / "data";
        context_.local.version_file = dir_.path() / "data" / "version.pkl";
        context_.settings.exe_name = "k9game-" + std::to_string(GetCurrentProcessId()) + ".bin";
        context_.local.game_mutex_name = "Kelmora9GameMutex-proxy-" + std::to_string(GetCurrentProcessId());
        fs::create_directories(context_.local.game_root);
        fs::create_directories(context_.local.data_dir);
        write_settings({});
    }

    void TearDown() override {
        if (log_) write_settings({});
    }

    void serve(k9::test::LoopbackServer& server) {
        server.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (req.path.rfind("/mark/", 0) == 0) {
                res.set_content("mark", "text/plain");
                return;
            }
            // The script is WinHTTP's own fetch, never the pass's.
            if (req.path.size() < 4 || req.path.compare(req.path.size() - 4, 4, ".pac") != 0) requested_.push_back(req.path);
            const auto found = served_.find(req.path);
            if (found == served_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, req.path == "/proxy.pac" ? "application/x-ns-proxy-autoconfig"
                                                                      : "application/octet-stream");
        });
    }

    // A release of a raw and a packed file (`seed` tells two releases apart) on both servers,
    // and the configuration script, which sends the proxy-only name through squid.
    void publish(char seed) {
        std::lock_guard<std::mutex> lock(mutex_);
        served_.clear();
        const std::string raw = content(90000, seed), packed = content(30000, static_cast<char>(seed + 1));
        served_["/pack/game.bin.raw"] = raw;
        served_["/pack/data/texts.pak.zip"] = k9::test::raw_zip({{"data/texts.pak", packed}});
        served_["/list/patchlist.json"] =
            "{\"patch_1.5\": [{\"game.bin\": {\"path\": \"game.bin\", \"hash\": \"" + digest_of(raw) +
            "\", \"size\": " + std::to_string(raw.size()) +
            ", \"cpath\": \"game.bin.raw\"}, \"data/texts.pak\": {\"path\": \"data/texts.pak\", \"hash\": \"" +
            digest_of(packed) + "\", \"size\": " + std::to_string(packed.size()) +
            ", \"cpath\": \"data/texts.pak.zip\"}}]}";
        served_["/proxy.pac"] = "function FindProxyForURL(url, host) {\n"
                                "  if (host == \"" + PROXY_ONLY_HOST + "\") return \"PROXY 127.0.0.1:" +
                                std::to_string(squid_port_) + "\";\n"
                                "  return \"DIRECT\";\n}\n";
        expected_ = {{"game.bin", raw}, {"data/texts.pak", packed}};
        requested_.clear();
    }

    // The pass's patch server: `host` and the port of the plain or the TLS server.
    std::string origin(const std::string& host, bool tls) const {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string((tls ? tls_ : plain_).port());
    }

    struct Outcome {
        bool finished = false;
        std::vector<std::string> events;
        std::vector<std::string> log;
        std::vector<std::string> requested;  // paths the servers answered, marks aside
    };

    Outcome run_pass(const std::string& base) {
        context_.settings.patchlist_url = base + "/list/patchlist.json";
        context_.settings.pack_url = base + "/pack/";
        fs::remove(context_.local.version_file);
        Events events;
        k9::UpdatePass pass(context_);
        k9::PassEvents e;
        e.finished = [&] { events.add("finished"); };
        e.failed = [&](const std::string& why) { events.add("failed " + why); };
        e.blocked = [&](const std::string& why) { events.add("blocked " + why); };
        Outcome out;
        {
            k9::test::CaptureStdout captured;
            pass.run(e);
            out.log = captured.lines();
        }
        out.finished = events.has("finished");
        out.events = events.seen;
        std::lock_guard<std::mutex> lock(mutex_);
        out.requested = requested_;
        requested_.clear();
        return out;
    }

    bool files_in_place() const {
        for (const auto& [rel, bytes] : expected_)
            if (read_file(context_.local.game_root / rel) != bytes) return false;
        return true;
    }

    TempDir dir_{"k9-proxy"};
    int squid_port_ = 0;
    std::unique_ptr<ProxyLog> log_;
    k9::test::LoopbackServer plain_;
    k9::test::LoopbackServer tls_{PKI_DIR + "/server.pem", PKI_DIR + "/server.key"};
    std::mutex mutex_;
    std::map<std::string, std::string> served_;
    std::vector<std::string> requested_;
    std::map<std::string, std::string> expected_;
    k9::HttpOptions options_;
    std::unique_ptr<k9::HttpSession> http_;
    k9::Context context_;
};

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

// Each row: the settings ({squid} stands for the proxy's port, {origin} for the plain
// server's base URL), the name the pass reaches its server by, a proxy variable of libcurl's
// set for the pass, and the way the requests must take.
TEST_F(SystemProxy, EachSettingSendsThePassThroughTheProxyOrDirect) {
    using S = InternetSettings;
    struct Case {
        const char* what;
        InternetSettings settings;
        std::string host;
        bool tls = false;
        std::string variable, value;
        bool through_proxy = false;
    };
    const Case cases[] = {
        {"one proxy for every scheme", {S::manual, "127.0.0.1:{squid}", "", ""}, PROXY_ONLY_HOST, false, "", "", true},
        {"an entry per scheme", {S::manual, "https=192.0.2.1:3128;http=127.0.0.1:{squid}", "", ""}, PROXY_ONLY_HOST,
         false, "", "", true},
        {"HTTPS through the proxy's tunnel", {S::manual, "http=192.0.2.1:3128 https=127.0.0.1:{squid}", "", ""},
         "127.0.0.1", true, "", "", true},
        {"no entry for the URL's scheme", {S::manual, "https=127.0.0.1:{squid}", "", ""}, "127.0.0.1", false, "", "",
         false},
        {"a bypass pattern with a wildcard", {S::manual, "127.0.0.1:{squid}", "*.example.net;127.0.0.*", ""},
         "127.0.0.1", false, "", "", false},
        {"<local> bypasses a name without a dot", {S::manual, "127.0.0.1:{squid}", "<local>", ""}, "localhost", false,
         "", "", false},
        {"a configuration script naming the proxy", {S::script, "", "", "{origin}/proxy.pac"}, PROXY_ONLY_HOST, false,
         "", "", true},
        {"a script's DIRECT over the manual proxy", {S::script | S::manual, "127.0.0.1:{squid}", "", "{origin}/proxy.pac"},
         "127.0.0.1", false, "", "", false},
        {"a script that cannot be had: the manual proxy",
         {S::script | S::manual, "127.0.0.1:{squid}", "", "{origin}/missing.pac"}, PROXY_ONLY_HOST, false, "", "", true},
        {"auto-detection finds nothing: the manual proxy", {S::auto_detect | S::manual, "127.0.0.1:{squid}", "", ""},
         PROXY_ONLY_HOST, false, "", "", true},
        {"no proxy in the settings", {S::direct, "", "", ""}, "127.0.0.1", false, "", "", false},
        {"libcurl's http_proxy over direct settings", {S::direct, "", "", ""}, PROXY_ONLY_HOST, false, "http_proxy",
         "http://127.0.0.1:{squid}", true},
        {"libcurl's no_proxy over the settings' proxy", {S::manual, "127.0.0.1:{squid}", "", ""}, "127.0.0.1", false,
         "no_proxy", "*", false},
    };
    char seed = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> values{{"{squid}", std::to_string(squid_port_)},
                                                        {"{origin}", origin("127.0.0.1", false)}};
        InternetSettings s = c.settings;
        s.proxy = replaced(s.proxy, values);
        s.script_url = replaced(s.script_url, values);
        write_settings(s);
        const ScopedVariable variable(c.variable, replaced(c.value, values));
        fs::remove_all(context_.local.game_root);
        fs::create_directories(context_.local.game_root);
        publish(seed++);
        const std::string base = origin(c.host, c.tls);
        const Outcome pass = run_pass(base);
        EXPECT_TRUE(pass.finished) << ::testing::PrintToString(pass.events) << ::testing::PrintToString(pass.log);
        if (!pass.finished) continue;
        EXPECT_TRUE(files_in_place());

        // The system is asked once per server for the whole pass, and only while none of
        // libcurl's variables is set; the log names the proxy it gave.
        const auto asked = lines_with(pass.log, "[proxy] " + origin(c.host, c.tls) + ": through http://127.0.0.1:" +
                                                    std::to_string(squid_port_) + " (system ");
        EXPECT_EQ(asked.size(), c.through_proxy && c.variable.empty() ? 1u : 0u) << ::testing::PrintToString(pass.log);

        // The session's connections close with it: a tunnel through squid is logged then.
        http_ = std::make_unique<k9::HttpSession>(options_);
        context_.http = http_.get();
        const std::string port = std::to_string((c.tls ? tls_ : plain_).port());
        if (c.tls) {
            const auto tunnel = log_->until("CONNECT 127.0.0.1:" + port + " ");
            EXPECT_TRUE(tunnel.has_value()) << "no tunnel through squid to the TLS server";
            continue;
        }
        const std::vector<std::string> logged = log_->since_last(plain_);
        if (!c.through_proxy) {
            EXPECT_TRUE(lines_with(logged, ":" + port).empty()) << ::testing::PrintToString(logged);
            continue;
        }
        // Every request of the pass stands in squid's log.
        EXPECT_FALSE(pass.requested.empty());
        for (const std::string& path : pass.requested)
            EXPECT_FALSE(lines_with(logged, " " + base + path + " ").empty())
                << path << " not in " << ::testing::PrintToString(logged);
    }
}

// A pass asks the settings afresh: the player who changed them between two starts (or
// before pressing the button again) is not held to the old ones.
TEST_F(SystemProxy, ALaterPassTakesSettingsChangedSinceTheFirst) {
    write_settings({InternetSettings::manual, "127.0.0.1:" + std::to_string(squid_port_), "", ""});
    publish('k');
    const std::string base = origin("127.0.0.1", false);
    const Outcome first = run_pass(base);
    ASSERT_TRUE(first.finished) << ::testing::PrintToString(first.events) << ::testing::PrintToString(first.log);
    const auto first_logged = log_->since_last(plain_);
    EXPECT_FALSE(lines_with(first_logged, " " + base + "/list/patchlist.json ").empty())
        << ::testing::PrintToString(first_logged);

    write_settings({InternetSettings::manual, "127.0.0.1:" + std::to_string(squid_port_), "127.0.0.1", ""});
    publish('p');
    const Outcome second = run_pass(base);
    ASSERT_TRUE(second.finished) << ::testing::PrintToString(second.events) << ::testing::PrintToString(second.log);
    EXPECT_TRUE(files_in_place());
    EXPECT_FALSE(second.requested.empty());
    const auto second_logged = log_->since_last(plain_);
    EXPECT_TRUE(lines_with(second_logged, ":" + std::to_string(plain_.port())).empty())
        << ::testing::PrintToString(second_logged);
    EXPECT_EQ(lines_with(first.log, "[proxy] " + base + ": through").size(), 1u) << ::testing::PrintToString(first.log);
    EXPECT_TRUE(lines_with(second.log, "[proxy]").empty()) << ::testing::PrintToString(second.log);
}

}  // namespace
