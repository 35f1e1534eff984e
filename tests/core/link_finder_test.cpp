#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/intake/link_finder.h"
#include "support/time_scale.h"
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
    for (const auto& c : cases) {
        EXPECT_EQ(test::texts(LinkFinder::find(c.text)), c.expected) << c.text;
        EXPECT_EQ(LinkFinder::texts(c.text), c.expected) << c.text;
    }
}

// A clipboard of many thousand links, or a link followed by a long run of
// brackets, is read in one pass: either used to keep the application from
// answering for minutes. The first link alone is found without reading on.
TEST(LinkFinder, LargeTextsAreReadInOnePass) {
    std::string many;
    std::vector<std::string> expected;
    for (int n = 0; n < 100'000; ++n) {
        expected.push_back("https://files.example.org/d/archive-" + std::to_string(n) + ".zip");
        many += expected.back() + "\n";
    }
    // Every link twice: the second copies are dropped, the order kept.
    many += many;
    const std::string brackets = "see (http://a.org/x" + std::string(300'000, ')') + " now";

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    EXPECT_EQ(test::texts(LinkFinder::find(many)), expected);
    // Read in slices at once, the repeats in later slices still go.
    ASSERT_GT(LinkFinder::slices(many, LinkFinder::sliceBytes).size(), 8u);
    EXPECT_EQ(LinkFinder::texts(many, test::spreadOnThreads), expected);
    EXPECT_EQ(test::texts(LinkFinder::find(brackets)),
              (std::vector<std::string>{"http://a.org/x"}));
    const auto first = LinkFinder::first("mail me@x.org, ftp://a.org/f, then " + many);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->string(), expected.front());
    EXPECT_FALSE(LinkFinder::first(std::string(1'000'000, 'h')));
    EXPECT_LT(Clock::now() - started, test::scaled(std::chrono::seconds(4)));
}

}  // namespace kesto
