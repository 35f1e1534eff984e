/*
 * Checks which request headers a caller may set, and that a header list keeps one entry per name
 * whatever its case.
 */
#include "core/engine/curl_header_list.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kesto::curl {
namespace {

TEST(CurlHeaders, CallerHeadersThatCouldChangeTheRequestAreRefused) {
    struct Case {
        const char* name;
        const char* value;
        bool allowed;
    };
    // Reserved names are matched ignoring case, as "content-length" and "RANGE" show. An empty
    // value is fine, an empty name is not, and a lone line feed is refused just like a full line
    // break.
    const Case cases[] = {
        {"Cookie", "a=b", true},
        {"User-Agent", "X/1", true},
        {"X-Empty", "", true},
        {"Bad Name", "v", false},
        {"", "v", false},
        {"X-Split", "a\r\nRange: bytes=5-", false},
        {"X-Lf", "a\nb", false},
        {"Host", "other.example", false},
        {"content-length", "5", false},
        {"Transfer-Encoding", "chunked", false},
        {"RANGE", "bytes=1-", false},
        {"If-Range", "\"x\"", false},
        {"If-None-Match", "*", false},
        {"Connection", "close", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAllowedRequestHeader(c.name, c.value), c.allowed) << c.name;
    }
    // The length is given because a plain C string would end at the NUL and pass as "a".
    EXPECT_FALSE(isAllowedRequestHeader("X-Nul", std::string_view("a\0b", 3)));
}

TEST(CurlHeaders, LaterSettingOfANameReplacesTheEarlierOneIgnoringCase) {
    HeaderList list;
    list.set("user-agent", "A");
    list.set("Range", "bytes=0-0");
    list.set("User-Agent", "B");
    // Three settings leave two entries: the key is the lowercase name, while the value keeps the
    // latest spelling.
    ASSERT_EQ(list.entries().size(), 2u);
    EXPECT_EQ(list.entries().at("user-agent").first, "User-Agent");
    EXPECT_EQ(list.entries().at("user-agent").second, "B");
}

}  // namespace
}  // namespace kesto::curl
