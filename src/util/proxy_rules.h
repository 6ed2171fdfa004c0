#pragma once
// The system's proxy settings in the form WinHTTP reports them (a proxy list and a bypass
// list), read into what libcurl takes for one URL. Portable text rules, so that they are
// tested everywhere; the settings themselves come from the platform layer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace k9 {

// The scheme, host and port of an absolute URL: "https://User@Host:8443/x" gives "https",
// "host", 8443. Scheme and host in lower case, an IPv6 host without its brackets, the
// scheme's default port when none is given (http 80, https 443). Nothing when the URL has
// no "scheme://host" or its port is not a port.
struct UrlAuthority {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<UrlAuthority> url_authority(std::string_view url);

// The proxy for `url` by a proxy list: entries separated by ';' or blanks, each
// "[<name>=][<proxy scheme>://]<host>[:<port>]". An entry named for the URL's scheme ("http=",
// "https=") is taken first, then the first one without a name, then "socks=" (a SOCKS4 proxy
// for every scheme without an entry of its own); entries for other schemes and entries that
// cannot be read are passed over. A configuration script's own words, should they come
// through, keep their meaning ("PROXY a:8080", "SOCKS5 s:1080", and "DIRECT" before any
// unnamed proxy: direct). The result is in libcurl's form with the port filled in
// ("http://host:80", "socks4://host:1080"), or "" when no entry fits: the URL goes direct.
std::string proxy_from_list(std::string_view list, const UrlAuthority& url);

// True when the bypass list names the URL's host. Entries are separated by ';', ',' or blanks;
// each is a host pattern compared without case, where '*' stands for any run of characters
// and a leading '.' for "*."; it may carry a scheme ("http://*.example.net") or a port
// (":8080"), which must then match too. "<local>" names every host without a dot.
bool bypassed(std::string_view bypass_list, const UrlAuthority& url);

// Both rules for one URL: the proxy (libcurl's form), or "" for a direct connection.
std::string proxy_for_url(std::string_view url, std::string_view proxy_list, std::string_view bypass_list);

// True when one of the variables libcurl takes a proxy from is set (non-empty): http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY. libcurl reads no
// HTTP_PROXY (a CGI program's request header would stand there). `env` reads one variable.
bool curl_proxy_variables_set(const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace k9
