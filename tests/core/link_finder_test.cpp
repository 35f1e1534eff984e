#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/intake/link_finder.h"
#include "support/url_texts.h"

namespace kesto {

TEST(LinkFinder, FindsWebLinksInFreeText) {
    using Strings = std::vector<std::string>;
    struct Case {
        std::string text;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"no links here, just www and http words", {}},
        {"get https://a.org/f.zip now", {"https://a.org/f.zip"}},
        // Sentence punctuation after a link is not part of it.
        {"See https://a.org/f.zip.", {"https://a.org/f.zip"}},
        {"https://a.org/f.zip, https://b.org/g.iso; and http://c.org/h!?",
         {"https://a.org/f.zip", "https://b.org/g.iso", "http://c.org/h"}},
        {"(mirror: https://a.org/f.zip)", {"https://a.org/f.zip"}},
        {"[https://a.org/f.zip]", {"https://a.org/f.zip"}},
        // Brackets of the link's own path stay.
        {"https://en.wikipedia.org/wiki/Foo_(bar) is it",
         {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
        {"(https://en.wikipedia.org/wiki/Foo_(bar)).", {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
        {"<https://a.org/x?y=1&z=2#top>", {"https://a.org/x?y=1&z=2#top"}},
        {"\"https://a.org/q\"", {"https://a.org/q"}},
        {"“https://a.org/q”", {"https://a.org/q"}},
        {"link:https://a.org/q", {"https://a.org/q"}},
        // A bare www host is read as http.
        {"tải ở www.example.com/file.zip nhé", {"http://www.example.com/file.zip"}},
        {"WWW.Example.com.", {"http://WWW.Example.com/"}},
        {"HTTPS://A.ORG/F.ZIP", {"https://A.ORG/F.ZIP"}},
        // Each link once, in order; other schemes and mail addresses dropped.
        {"https://a.org/1 ftp://b.org/2 https://a.org/1 mailto:me@www.c.org me@www.c.org "
         "file:///etc/passwd https://d.org/3",
         {"https://a.org/1", "https://d.org/3"}},
        // Not a link start inside a word.
        {"xhttps://a.org/1 foo.www.b.org", {}},
        {"https://", {}},
        {"http://.", {}},
        {"https://a.org/đường/dẫn ok", {"https://a.org/%C4%91%C6%B0%E1%BB%9Dng/d%E1%BA%ABn"}},
        {"https://a.org/1\u00a0https://a.org/2\u3002", {"https://a.org/1", "https://a.org/2"}},
        {"https://a.org/1\nhttps://a.org/2\thttps://a.org/3",
         {"https://a.org/1", "https://a.org/2", "https://a.org/3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::texts(LinkFinder::find(c.text)), c.expected) << c.text;
}

}  // namespace kesto
