#include "update/net/url_path.h"

#include <gtest/gtest.h>

namespace k9 {
namespace {

TEST(EncodeUrlPath, EncodesEverythingOutsideTheUnreservedSet) {
    const struct {
        const char* rel;
        const char* want;
        const char* component;  // a query's name or value: "/" encoded too
    } cases[] = {
        {"data/pack01.pak", "data/pack01.pak", "data%2Fpack01.pak"},
        {"a#b.txt", "a%23b.txt", "a%23b.txt"},
        {"what?.txt", "what%3F.txt", "what%3F.txt"},
        {"100%.txt", "100%25.txt", "100%25.txt"},
        {"a+b&c=d.txt", "a%2Bb%26c%3Dd.txt", "a%2Bb%26c%3Dd.txt"},
        {"my file.txt", "my%20file.txt", "my%20file.txt"},
        {"d\xC3\xA9j\xC3\xA0/\xC3\xBC.txt", "d%C3%A9j%C3%A0/%C3%BC.txt", "d%C3%A9j%C3%A0%2F%C3%BC.txt"},
        {"tab\there", "tab%09here", "tab%09here"},
        {"back\\slash", "back%5Cslash", "back%5Cslash"},
        {"~keep-_.", "~keep-_.", "~keep-_."},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_url_path(c.rel), c.want) << c.rel;
        EXPECT_EQ(encode_url_component(c.rel), c.component) << c.rel;
    }
}

TEST(JoinUrl, OneSlashBetweenBaseAndPath) {
    EXPECT_EQ(join_url("http://h/p//", "//x y.lz"), "http://h/p/x%20y.lz");
    EXPECT_EQ(join_url("http://h/p", "a/b"), "http://h/p/a/b");
}

}  // namespace
}  // namespace k9
