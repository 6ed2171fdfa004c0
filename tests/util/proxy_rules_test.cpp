#include "util/proxy_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

TEST(UrlAuthority, Table) {
    struct Case {
        std::string url;
        std::optional<k9::UrlAuthority> want;
    };
    const Case cases[] = {
        {"https://patch.example.net/Kelmora9/a.bin", k9::UrlAuthority{"https", "patch.example.net", 443}},
        {"http://patch.example.net", k9::UrlAuthority{"http", "patch.example.net", 80}},
        {"HTTPS://Patch.Example.NET:8443?x", k9::UrlAuthority{"https", "patch.example.net", 8443}},
        {"http://user:secret@host:81/p", k9::UrlAuthority{"http", "host", 81}},
        {"http://[::1]:8080/", k9::UrlAuthority{"http", "::1", 8080}},
        {"https://[FE80::1]/", k9::UrlAuthority{"https", "fe80::1", 443}},
        {"http://127.0.0.1#frag", k9::UrlAuthority{"http", "127.0.0.1", 80}},
        {"ftp://host/", std::nullopt},         // no default port known
        {"http://host:0/", std::nullopt},
        {"http://host:65536/", std::nullopt},
        {"http://host:80x/", std::nullopt},
        {"http://::1/", std::nullopt},         // IPv6 without brackets
        {"http:///path", std::nullopt},
        {"patch.example.net/x", std::nullopt},
        {"://host/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = k9::url_authority(c.url);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
        if (!got) continue;
        EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
        EXPECT_EQ(got->host, c.want->host) << c.url;
        EXPECT_EQ(got->port, c.want->port) << c.url;
    }
}

// The forms a proxy list takes in the settings dialog (ProxyServer), in the registry and in
// WinHTTP's answers for a script or auto-detection.
TEST(ProxyFromList, Table) {
    struct Case {
        std::string list;
        std::string url;
        std::string want;  // "" goes direct
    };
    const Case cases[] = {
        {"proxy.corp:8080", "https://patch.example.net/", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "http://patch.example.net/", "http://proxy.corp:8080"},
        {"proxy.corp", "https://patch.example.net/", "http://proxy.corp:80"},  // WinHTTP's default port, not libcurl's 1080
        {"http=a:3128;https=b:3129", "http://x/", "http://a:3128"},
        {"http=a:3128;https=b:3129", "https://x/", "http://b:3129"},
        {"HTTPS=B:3129", "https://x/", "http://B:3129"},
        {"http=a:3128", "https://x/", ""},                // listed schemes only
        {"ftp=f:21;http=a:1", "https://x/", ""},
        {"http=a:1 https=b:2", "https://x/", "http://b:2"},  // blanks separate as well
        {" ; https=b:2 ; ", "https://x/", "http://b:2"},
        {"http=a:1;generic:2", "https://x/", "http://generic:2"},  // an unnamed entry serves the rest
        {"generic:2;https=b:3", "https://x/", "http://b:3"},       // a named entry comes first
        {"first:1;second:2", "https://x/", "http://first:1"},      // a list from a script: the first
        {"socks=s:1081", "https://x/", "socks4://s:1081"},
        {"socks=s", "http://x/", "socks4://s:1080"},
        {"http=a:1;socks=s:1081", "https://x/", "socks4://s:1081"},
        {"http=a:1;socks=s:1081", "http://x/", "http://a:1"},
        {"https=socks5://s:9050", "https://x/", "socks5://s:9050"},
        {"http=http://a:3128/", "http://x/", "http://a:3128"},
        {"https://tls.proxy", "https://x/", "https://tls.proxy:443"},
        {"[::1]:3128", "https://x/", "http://[::1]:3128"},
        {"https=[fe80::2]", "https://x/", "http://[fe80::2]:80"},
        {"gopher://g:70;c:8", "https://x/", "http://c:8"},  // a scheme libcurl has no proxy of is passed over
        {"bad:port;good:9", "https://x/", "http://good:9"},
        {"user@host:1;good:9", "https://x/", "http://good:9"},
        {"https=:3128;c:8", "https://x/", "http://c:8"},
        {"PROXY a:8080; DIRECT", "https://x/", "http://a:8080"},  // a script's answer as it reads
        {"DIRECT; PROXY a:8080", "https://x/", ""},
        {"SOCKS5 s:1080; PROXY a:1", "https://x/", "socks5://s:1080"},
        {"https b:443", "https://x/", "https://b:443"},
        {"proxy", "https://x/", ""},
        {"", "https://x/", ""},
        {";;", "https://x/", ""},
    };
    for (const Case& c : cases) {
        const auto url = k9::url_authority(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(k9::proxy_from_list(c.list, *url), c.want) << c.list << " for " << c.url;
    }
}

TEST(Bypassed, Table) {
    struct Case {
        std::string bypass;
        std::string url;
        bool want;
    };
    const Case cases[] = {
        {"<local>", "http://patchhost/", true},
        {"<local>", "http://localhost:8080/", true},
        {"<local>", "https://patch.example.net/", false},
        {"<local>", "http://127.0.0.1/", false},  // an address is no name without a dot
        {"<local>", "http://[::1]/", false},
        {"<LOCAL>", "http://patchhost/", true},
        {"patch.example.net", "https://Patch.Example.net/", true},
        {"patch.example.net", "https://cdn.patch.example.net/", false},  // no wildcard, no subdomain
        {"*.example.net", "https://cdn.example.net/", true},
        {"*.example.net", "https://example.net/", false},
        {".example.net", "https://a.b.example.net/", true},
        {"*example.net", "https://example.net/", true},
        {"*example.net", "https://badexample.net.evil/", false},
        {"10.*", "http://10.1.2.3/", true},
        {"10.*", "http://110.1.2.3/", false},
        {"192.168.*.1", "http://192.168.7.1/", true},
        {"192.168.*.1", "http://192.168.7.12/", false},
        {"*", "https://anything.example/", true},
        {"a*b*c", "http://axxbyyc/", true},
        {"a*b*c", "http://axxbyyd/", false},
        {"intranet;*.corp;<local>", "https://build.corp/", true},
        {"intranet, *.corp", "https://build.corp/", true},
        {"intranet *.corp", "https://build.corp/", true},
        {"  ;  ", "https://build.corp/", false},
        {"", "https://build.corp/", false},
        {"http://*.corp", "http://build.corp/", true},   // a scheme must match
        {"http://*.corp", "https://build.corp/", false},
        {"build.corp:8443", "https://build.corp:8443/", true},  // and so must a port
        {"build.corp:8443", "https://build.corp/", false},
        {"*:8080", "http://any.host:8080/", true},
        {"[::1]", "http://[::1]:81/", true},
        {"fe80::*", "http://[fe80::7]/", true},
        {"127.0.0.1", "http://127.0.0.1:5555/", true},
        {"127.0.0.*", "http://127.0.0.1:5555/", true},
        {"127.0.0.2", "http://127.0.0.1:5555/", false},
    };
    for (const Case& c : cases) {
        const auto url = k9::url_authority(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(k9::bypassed(c.bypass, *url), c.want) << "'" << c.bypass << "' for " << c.url;
    }
}

TEST(ProxyForUrl, BypassWinsOverTheListAndAnUnreadableUrlGoesDirect) {
    EXPECT_EQ(k9::proxy_for_url("https://patch.example.net/a", "p:1", ""), "http://p:1");
    EXPECT_EQ(k9::proxy_for_url("https://patch.example.net/a", "p:1", "*.example.net;<local>"), "");
    EXPECT_EQ(k9::proxy_for_url("http://patchhost/a", "p:1", "*.example.net;<local>"), "");
    EXPECT_EQ(k9::proxy_for_url("https://patch.example.net/a", "http=p:1", ""), "");
    EXPECT_EQ(k9::proxy_for_url("not a url", "p:1", ""), "");
}

TEST(CurlProxyVariables, AnyOfLibcurlsOwnNamesCountsAndNoOther) {
    struct Case {
        std::map<std::string, std::string> env;
        bool want;
    };
    const Case cases[] = {
        {{}, false},
        {{{"http_proxy", "http://p:1"}}, true},
        {{{"https_proxy", "http://p:1"}}, true},
        {{{"HTTPS_PROXY", "http://p:1"}}, true},
        {{{"all_proxy", "socks5://p:1"}}, true},
        {{{"ALL_PROXY", "socks5://p:1"}}, true},
        {{{"no_proxy", "*"}}, true},
        {{{"NO_PROXY", "example.net"}}, true},
        {{{"HTTP_PROXY", "http://p:1"}}, false},  // libcurl ignores it
        {{{"ftp_proxy", "http://p:1"}}, false},
        {{{"https_proxy", ""}}, false},           // empty counts as not set
        {{{"PATH", "/usr/bin"}}, false},
    };
    for (const Case& c : cases) {
        const auto env = [&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(k9::curl_proxy_variables_set(env), c.want) << testing::PrintToString(c.env);
    }
}

}  // namespace
