#include "update/plan/glob.h"

#include <cstdint>
#include <vector>

namespace k9 {

namespace {

// Decodes UTF-8 so that "?" and a set consume one character, not one byte. A byte
// that does not start a well-formed sequence stands for itself.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        }
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            // Raw bytes live above the Unicode range so they never equal a real character.
            out.push_back(0x110000 + b);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Matches the set that starts at p[start] == '[' against c. Returns the index just past
// the closing ']', or npos when the '[' opens no complete set (it is then an ordinary
// character).
constexpr std::size_t NO_SET = static_cast<std::size_t>(-1);

std::size_t match_set(const std::vector<char32_t>& p, std::size_t start, char32_t c, bool& matched) {
    std::size_t i = start + 1;
    bool negate = false;
    if (i < p.size() && p[i] == U'!') {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < p.size()) {
        char32_t lo = p[i];
        if (lo == U']' && !first) {
            matched = found != negate;
            return i + 1;
        }
        first = false;
        if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
            const char32_t hi = p[i + 2];
            if (lo <= c && c <= hi) found = true;
            i += 3;
        } else {
            if (lo == c) found = true;
            ++i;
        }
    }
    return NO_SET;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    const std::vector<char32_t> p = decode_utf8(pattern);
    const std::vector<char32_t> t = decode_utf8(text);

    // Classic star backtracking: only the latest "*" needs revisiting, because any
    // earlier star can absorb whatever the latest one would have to give back. This keeps
    // the work at O(|p| * |t|) in the worst case, with no recursion.
    std::size_t pi = 0, ti = 0;
    std::size_t star_p = NO_SET, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size()) {
            const char32_t pc = p[pi];
            if (pc == U'*') {
                star_p = pi++;
                star_t = ti;
                continue;
            }
            if (pc == U'?') {
                ++pi;
                ++ti;
                continue;
            }
            if (pc == U'[') {
                bool matched = false;
                const std::size_t next = match_set(p, pi, t[ti], matched);
                if (next != NO_SET) {
                    if (matched) {
                        pi = next;
                        ++ti;
                        continue;
                    }
                } else if (t[ti] == U'[') {
                    ++pi;
                    ++ti;
                    continue;
                }
            } else if (pc == t[ti]) {
                ++pi;
                ++ti;
                continue;
            }
        }
        if (star_p == NO_SET) return false;
        pi = star_p + 1;
        ti = ++star_t;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace k9
