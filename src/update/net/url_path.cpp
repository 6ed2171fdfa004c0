#include "update/net/url_path.h"

namespace k9 {

namespace {
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
}  // namespace

std::string encode_url_path(std::string_view rel) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(rel.size());
    for (unsigned char c : rel) {
        if (c == '/' || unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string join_url(std::string_view base, std::string_view rel) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string out(base);
    out += '/';
    out += encode_url_path(rel);
    return out;
}

}  // namespace k9
