#pragma once
// URL paths built from file names. Any name a release may hold (with "#", "?", "%", blanks or
// non-ASCII letters) must reach the server as that name, so every byte outside RFC 3986's
// unreserved set is percent-encoded; "/" stays the separator.

#include <string>
#include <string_view>

namespace k9 {

// Percent-encodes each segment of a relative path ("a b/c#d" gives "a%20b/c%23d").
std::string encode_url_path(std::string_view rel);

// The same for one component, "/" encoded too (a query's name or value).
std::string encode_url_component(std::string_view text);

// base (trailing "/" removed) + "/" + rel (leading "/" removed), rel encoded.
std::string join_url(std::string_view base, std::string_view rel);

}  // namespace k9
