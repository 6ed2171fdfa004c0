/*
 * Works out, from text alone, which proxy one URL should use. proxy_for_url reads the URL into
 * scheme, host and port, tests it against the bypass list, and only then searches the proxy list.
 * Both lists are cut up by split, and the hosts and ports of URLs, proxy entries and bypass
 * patterns all go through split_host_port, where port 0 means that none was given. An empty result
 * means a direct connection. No state is kept between calls.
 */
#include "util/proxy_rules.h"

#include "util/number.h"
#include "util/text.h"

#include <vector>

namespace k9 {

namespace {

bool is_separator(char c, std::string_view separators) { return separators.find(c) != std::string_view::npos; }

// The pieces are views into `text`, which must outlive them. Runs of separators, also at either
// end, give no empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i], separators)) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_separator(text[i], separators)) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// 0 is refused as a written port because HostPort uses it for "no port given".
std::optional<int> parse_port(std::string_view text) {
    const auto value = parse_decimal(text, 65535);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<int>(*value);
}

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address (more than one ':') has no
// port. The host comes back without brackets; a missing port is 0.
struct HostPort {
    // A view into the text that was split, so it is valid only as long as that text.
    std::string_view host;
    int port = 0;
};
std::optional<HostPort> split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // A missing "]" and the empty "[]" are both refused.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        HostPort out{text.substr(1, close - 1), 0};
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return out;
        // Only a port may follow the bracket: "[::1]x" is refused.
        if (rest.front() != ':') return std::nullopt;
        const auto port = parse_port(rest.substr(1));
        if (!port) return std::nullopt;
        out.port = *port;
        return out;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return text.empty() ? std::nullopt : std::optional<HostPort>(HostPort{text, 0});
    // With a second colon the last group cannot be told from a port, so "::1" is kept whole as the
    // host.
    if (text.find(':', colon + 1) != std::string_view::npos) return HostPort{text, 0};
    if (colon == 0) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return HostPort{text.substr(0, colon), *port};
}

// The prefix test covers "socks4", "socks4a", "socks5" and "socks5h" alike. 0 means the scheme has
// no known default, which url_authority turns into a failure.
int default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme.rfind("socks", 0) == 0) return 1080;
    return 0;
}

// One entry of a proxy list in libcurl's form, or "" when it cannot be read.
std::string proxy_entry(std::string_view server, std::string_view fallback_scheme) {
    // The fallback holds only while the entry has no "://" of its own; a scheme written there
    // wins.
    std::string scheme(fallback_scheme);
    const std::size_t sep = server.find("://");
    if (sep != std::string_view::npos) {
        scheme = ascii_lower(server.substr(0, sep));
        if (scheme == "socks") scheme = "socks4";
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
            scheme != "socks5h")
            return {};
        server.remove_prefix(sep + 3);
    }
    // "host:port/" as some settings dialogs keep it.
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    const auto hp = split_host_port(server);
    // What is left must be a bare host: an entry with user information or a path is dropped rather
    // than passed on in part.
    if (!hp || hp->host.find_first_of("/@?#") != std::string_view::npos) return {};
    const std::string host(hp->host);
    const bool v6 = host.find(':') != std::string::npos;
    const int port = hp->port != 0 ? hp->port : default_port(scheme);
    return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// '*' stands for any run of characters (none included); both texts are in lower case.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and lets it stand for nothing at first; `resume` is where the
            // text after it begins.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // On a mismatch the latest star takes one more character and the rest is tried again.
            // With "*.net" against "a.b.net", the try at the first dot fails on "b", and the star
            // grows until it holds "a.b".
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool entry_names(std::string_view entry, const UrlAuthority& url) {
    const std::string lowered = ascii_lower(entry);
    std::string_view e = lowered;
    // An IPv6 address has no dot either, so the colon test keeps it from counting as a local name.
    if (e == "<local>") return url.host.find('.') == std::string::npos && url.host.find(':') == std::string::npos;
    const std::size_t sep = e.find("://");
    if (sep != std::string_view::npos) {
        if (e.substr(0, sep) != url.scheme) return false;
        e.remove_prefix(sep + 3);
    }
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    // Text that split_host_port refuses, such as "host:*", stays whole as the pattern, with no
    // condition on the port.
    std::string_view host = e;
    int port = 0;
    // A port only where it cannot be part of a bare IPv6 pattern.
    if (const auto hp = split_host_port(e)) {
        host = hp->host;
        port = hp->port;
    } else if (e.empty()) {
        return false;
    }
    if (port != 0 && port != url.port) return false;
    std::string pattern(host);
    // ".example.net" becomes "*.example.net": it matches "a.example.net" but not "example.net"
    // itself.
    if (!pattern.empty() && pattern.front() == '.') pattern.insert(pattern.begin(), '*');
    return wildcard_match(pattern, url.host);
}

}  // namespace

std::optional<UrlAuthority> url_authority(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    UrlAuthority out;
    out.scheme = ascii_lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // The authority is cut off first, so that an "@" in the path or query is not taken for the end
    // of the user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // Empty text gives no result here, so rest.front() below is reached only when there is a first
    // character.
    const auto hp = split_host_port(rest);
    // A bare IPv6 address cannot stand in a URL: it needs its brackets.
    if (!hp || (rest.front() != '[' && hp->host.find(':') != std::string_view::npos)) return std::nullopt;
    out.host = ascii_lower(hp->host);
    out.port = hp->port != 0 ? hp->port : default_port(out.scheme);
    if (out.port == 0) return std::nullopt;
    return out;
}

std::string proxy_from_list(std::string_view list, const UrlAuthority& url) {
    // One candidate for each rank. The whole list is read before choosing, because an entry of
    // higher rank may come later.
    std::string named, unnamed, socks;
    bool unnamed_direct = false;  // "DIRECT" came before any unnamed proxy
    std::string keyword_scheme;   // a script's "PROXY", "SOCKS5", ... for the next entry
    for (const std::string_view entry : split(list, "; \t\r\n")) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // A script's own words, should they come through as they are.
            const std::string word = ascii_lower(entry);
            if (word == "direct") {
                if (unnamed.empty()) unnamed_direct = true;
                keyword_scheme.clear();
                continue;
            }
            if (word == "proxy" || word == "http" || word == "https" || word == "socks" || word == "socks4" ||
                word == "socks5") {
                keyword_scheme = word == "proxy" ? "http" : word == "socks" ? "socks4" : word;
                continue;
            }
            const std::string scheme = keyword_scheme.empty() ? "http" : keyword_scheme;
            keyword_scheme.clear();
            // An unreadable entry leaves `unnamed` empty, so the next one gets its chance. The
            // same holds for `named` and `socks` below.
            if (unnamed.empty() && !unnamed_direct) unnamed = proxy_entry(entry, scheme);
            continue;
        }
        keyword_scheme.clear();
        const std::string name = ascii_lower(entry.substr(0, eq));
        const std::string_view server = entry.substr(eq + 1);
        if (name == url.scheme) {
            if (named.empty()) named = proxy_entry(server, "http");
        } else if (name == "socks") {
            if (socks.empty()) socks = proxy_entry(server, "socks4");
        }
    }
    if (!named.empty()) return named;
    if (!unnamed.empty()) return unnamed;
    return socks;
}

bool bypassed(std::string_view bypass_list, const UrlAuthority& url) {
    for (const std::string_view entry : split(bypass_list, ";, \t\r\n"))
        if (entry_names(entry, url)) return true;
    return false;
}

std::string proxy_for_url(std::string_view url, std::string_view proxy_list, std::string_view bypass_list) {
    const auto authority = url_authority(url);
    // A URL that cannot be read also ends here, with the same empty result as a bypassed one.
    if (!authority || bypassed(bypass_list, *authority)) return {};
    return proxy_from_list(proxy_list, *authority);
}

bool curl_proxy_variables_set(const std::function<std::optional<std::string>(const std::string&)>& env) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        // A variable that is set but empty does not count, and the first one with a value ends the
        // search.
        const auto value = env(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

}  // namespace k9
