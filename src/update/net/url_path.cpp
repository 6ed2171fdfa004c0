#include "update/net/url_path.h"

namespace k9 {

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((keep_slash && c == '/') || unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}
}  // namespace

std::string encode_url_path(std::string_view rel) { return encode(rel, true); }

std::string encode_url_component(std::string_view text) { return encode(text, false); }

std::string join_url(std::string_view base, std::string_view rel) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += encode_url_path(rel);
    return out;
}

}  // namespace k9
