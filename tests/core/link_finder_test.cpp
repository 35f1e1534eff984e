#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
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
    for (const auto& c : cases) {
        EXPECT_EQ(test::texts(LinkFinder::find(c.text)), c.expected) << c.text;
        EXPECT_EQ(LinkFinder::texts(c.text), c.expected) << c.text;
    }
}

// A clipboard of many thousand links, or a link followed by a long run of
// brackets, is read in one pass: either used to keep the application from
// answering for minutes. Eight times the text may not cost anything like
// sixty-four times the work, as a walk over the links (or the brackets) seen
// so far for each new one would; the first link alone costs less than
// reading a short text whole, however long the text after it. Work is this
// thread's CPU time, each size judged by its best turn of three, the sizes
// taking turns: a sanitizer or a loaded machine slows both alike.
TEST(LinkFinder, LargeTextsAreReadInOnePass) {
    using Cpu = std::chrono::nanoseconds;
    const auto cpuNow = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    struct Size {
        std::vector<std::string> expected;
        std::string many;
        std::string brackets;
        std::string afterFirst;
        std::string noLink;
        Cpu find = Cpu::max();
        Cpu trim = Cpu::max();
        Cpu noLinkScan = Cpu::max();
        Cpu first = Cpu::max();
    };
    const auto sized = [](int n) {
        Size size;
        for (int i = 0; i < n; ++i) {
            size.expected.push_back("https://files.example.org/d/archive-" + std::to_string(i) +
                                    ".zip");
            size.many += size.expected.back() + "\n";
        }
        // Every link twice: the second copies are dropped, the order kept.
        size.many += size.many;
        size.brackets =
            "see (http://a.org/x" + std::string(15 * static_cast<size_t>(n), ')') + " now";
        size.afterFirst = "mail me@x.org, ftp://a.org/f, then " + size.many;
        size.noLink = std::string(50 * static_cast<size_t>(n), 'h');
        return size;
    };
    Size small = sized(2'500);
    Size large = sized(20'000);
    const auto timed = [&](Cpu& best, const auto& work) {
        const auto start = cpuNow();
        work();
        best = std::min<Cpu>(best, cpuNow() - start);
    };
    const auto turn = [&](Size& size) {
        timed(size.find,
              [&] { EXPECT_EQ(test::texts(LinkFinder::find(size.many)), size.expected); });
        timed(size.trim, [&] {
            EXPECT_EQ(test::texts(LinkFinder::find(size.brackets)),
                      (std::vector<std::string>{"http://a.org/x"}));
        });
        timed(size.noLinkScan, [&] { EXPECT_FALSE(LinkFinder::first(size.noLink)); });
        timed(size.first, [&] {
            const auto first = LinkFinder::first(size.afterFirst);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->string(), size.expected.front());
        });
    };
    for (int round = 0; round < 3; ++round) {
        turn(small);
        turn(large);
    }
    const auto us = [](Cpu d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    EXPECT_LT(large.find, small.find * 24) << us(small.find) << " us, then " << us(large.find);
    EXPECT_LT(large.trim, small.trim * 24) << us(small.trim) << " us, then " << us(large.trim);
    EXPECT_LT(large.noLinkScan, small.noLinkScan * 24)
        << us(small.noLinkScan) << " us, then " << us(large.noLinkScan);
    EXPECT_LT(large.first, small.find) << us(large.first) << " us against " << us(small.find);

    // Read in slices at once, the repeats in later slices still go.
    ASSERT_GT(LinkFinder::slices(large.many, LinkFinder::sliceBytes).size(), 4u);
    EXPECT_EQ(LinkFinder::texts(large.many, test::spreadOnThreads), large.expected);
}

}  // namespace kesto
