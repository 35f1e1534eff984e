#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/intake/batch_pattern.h"
#include "support/time_scale.h"

namespace kesto {

using Strings = std::vector<std::string>;

TEST(BatchPattern, ExpandsRangesInOrder) {
    struct Case {
        std::string line;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"file[1-3].zip", {"file1.zip", "file2.zip", "file3.zip"}},
        {"[01-10:3]", {"01", "04", "07", "10"}},
        {"[10-1:3]", {"10", "7", "4", "1"}},
        {"[1-9:3]", {"1", "4", "7"}},
        {"a[1-2]b[x-y]", {"a1bx", "a1by", "a2bx", "a2by"}},
        {"[010-1]", {"010", "009", "008", "007", "006", "005", "004", "003", "002", "001"}},
        {"[0-3]", {"0", "1", "2", "3"}},
        {"[8-12]", {"8", "9", "10", "11", "12"}},
        {"[098-101]", {"098", "099", "100", "101"}},
        {"[5-5]", {"5"}},
        {"[A-C]", {"A", "B", "C"}},
        {"[Y-b]", {"Y", "Z", "[", "\\", "]", "^", "_", "`", "a", "b"}},
        // Not brackets: they stay literal.
        {"x[ 1-3 ]", {"x[ 1-3 ]"}},
        {"x[1]", {"x[1]"}},
        {"x[ab-c]", {"x[ab-c]"}},
        {"x[1-3:]", {"x[1-3:]"}},
        {"x[1-a]", {"x[1-a]"}},
        {"no bracket", {"no bracket"}},
        {"", {""}},
        // A literal "[" before a real bracket is skipped over.
        {"[[1-2]]", {"[1]", "[2]"}},
        // A bound too large for int64 is refused, not read as a letter range.
        {"[1-99999999999999999999]", {}},
        {"a[1-2]b[99999999999999999999-1]", {}},
        // Steps that would pass the int64 limit end the range instead of wrapping.
        {"[9223372036854775806-9223372036854775807]",
         {"9223372036854775806", "9223372036854775807"}},
        {"[9223372036854775800-9223372036854775807:5]",
         {"9223372036854775800", "9223372036854775805"}},
        {"[0-9223372036854775807:9223372036854775807]", {"0", "9223372036854775807"}},
        {"[1-10:0]", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        // A step too large to parse counts as 1.
        {"[1-3:99999999999999999999]", {"1", "2", "3"}},
        // Any empty bracket empties the whole line.
        {"[1-3][c-a]", {}},
        {"[z-a]", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BatchPattern::expand(c.line), c.expected) << c.line;
    }
}

TEST(BatchPattern, StopsAtTheLimit) {
    auto twoRanges = BatchPattern::expand("[1-100][1-100]");
    ASSERT_EQ(twoRanges.size(), BatchPattern::maxCount);
    EXPECT_EQ(twoRanges.front(), "11");
    EXPECT_EQ(twoRanges.back(), "50100");

    auto longRange = BatchPattern::expand("f[1-999999999]");
    ASSERT_EQ(longRange.size(), BatchPattern::maxCount);
    EXPECT_EQ(longRange.back(), "f5000");

    auto full = BatchPattern::expand("[9223372036854775807-0]");
    ASSERT_EQ(full.size(), BatchPattern::maxCount);
    EXPECT_EQ(full[1], "9223372036854775806");
}

TEST(BatchPattern, HugeProductsReturnAtOnce) {
    // 5000^3 combinations and an empty last bracket: the work must not grow
    // with the product of the ranges.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(BatchPattern::expand("[1-5000][1-5000][1-5000][b-a]").empty());
    auto many = BatchPattern::expand("[1-999999999][1-999999999][1-999999999]");
    EXPECT_EQ(many.size(), BatchPattern::maxCount);
    EXPECT_EQ(many.back(), "115000");
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(2)));
}

TEST(BatchPattern, HostileLinesCostBoundedWorkAndMemory) {
    const auto start = std::chrono::steady_clock::now();
    std::string brackets;
    for (int i = 0; i < 1000; ++i)
        brackets += "[1-5000]";
    const std::string literal(1 << 20, 'x');
    const std::string cases[] = {brackets, literal + "[1-5000]" + literal,
                                 "[1-999999999]" + literal};
    for (const auto& line : cases) {
        SCOPED_TRACE(line.size());
        const auto links = BatchPattern::expand(line);
        size_t bytes = 0;
        for (const auto& link : links)
            bytes += link.size();
        EXPECT_LE(bytes, BatchPattern::maxBytes);
        // Cut by the count or by the bytes, not sooner.
        EXPECT_TRUE(links.size() == BatchPattern::maxCount ||
                    bytes > BatchPattern::maxBytes - (line.size() + 4000) * 2)
            << links.size() << " links, " << bytes << " bytes";
        EXPECT_EQ(BatchPattern::isPattern(line), links.size() > 1);
    }
    const auto thousand = BatchPattern::expand(brackets);
    EXPECT_EQ(thousand.front(), std::string(1000, '1'));
    EXPECT_EQ(thousand.back(), std::string(999, '1') + "5000");
    EXPECT_EQ(BatchPattern::expand(literal + "[1-5000]" + literal).size(), 7u);
    // Expanded whole, these took minutes and gigabytes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(15)));
}

// The lines of one text share one bound on all their links: a paste of many
// long pattern lines stops there, having taken the first of them, and says
// so; lines that stay within it, or are cut by their own bound, do not.
TEST(BatchPattern, TheLinesOfOneTextShareOneBound) {
    const std::string longPath(3000, 'p');
    struct Case {
        const char* name;
        size_t lines;
        std::string body;  // each line is "https://h.org/<n>/" + body
        size_t taken;      // 0: cut by the bytes, checked apart
        bool spent;
    };
    const Case cases[] = {
        {"two lines", 2, "f[1-5000]", 10'000, false},
        {"cut by each line's own bound", 3, "f[1-9999]", 15'000, false},
        {"all the bound, no more", 20, "f[1-5000]", BatchPattern::maxTotalCount, false},
        {"past the count", 30, "f[1-5000]", BatchPattern::maxTotalCount, true},
        // 200 lines of 3 KB links, a 600 KB paste: 3 GB expanded whole.
        {"past the bytes", 200, longPath + "/f[1-5000]", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchPattern::Budget budget;
        size_t links = 0;
        size_t bytes = 0;
        size_t longest = 0;
        std::string last;
        for (size_t line = 0; line < c.lines; ++line) {
            auto expanded = BatchPattern::expand(
                "https://h.org/" + std::to_string(line) + "/" + c.body, budget);
            links += expanded.size();
            for (const auto& link : expanded) {
                bytes += link.size();
                longest = std::max(longest, link.size());
            }
            if (!expanded.empty())
                last = std::move(expanded.back());
        }
        EXPECT_EQ(budget.spent, c.spent);
        EXPECT_EQ(budget.taken(), links);
        EXPECT_LE(links, BatchPattern::maxTotalCount);
        EXPECT_LE(bytes, BatchPattern::maxTotalBytes);
        if (c.taken > 0) {
            EXPECT_EQ(links, c.taken);
            continue;
        }
        // Stopped by the bytes, not sooner, at the first lines' links.
        EXPECT_GT(bytes + longest, BatchPattern::maxTotalBytes);
        EXPECT_TRUE(last.starts_with("https://h.org/" +
                                     std::to_string(links / BatchPattern::maxCount) + "/"))
            << last.substr(0, 20);
    }
    // Once spent, a pattern line gives nothing more.
    BatchPattern::Budget none;
    none.count = 0;
    EXPECT_TRUE(BatchPattern::expand("https://h.org/f[1-2]", none).empty());
    EXPECT_TRUE(none.spent);
}

TEST(BatchPattern, IsPatternOnlyForMoreThanOneLink) {
    const std::string big(BatchPattern::maxBytes / 2, 'x');
    const std::string lines[] = {"a[1-2]",
                                 "a[5-5]",
                                 "a[c-a]",
                                 "https://x/a.zip",
                                 "[1-1][2-2][3-4]",
                                 "[1-2][3-3]",
                                 "[1-5000][1-5000][1-5000][1-5000]",
                                 "[1-5000][1-5000][b-a]",
                                 "[1-99999999999999999999]",
                                 big + "[1-2]",
                                 big + "[8-10]",
                                 big.substr(10) + "[8-10]"};
    for (const auto& line : lines)
        EXPECT_EQ(BatchPattern::isPattern(line), BatchPattern::expand(line).size() > 1)
            << line.substr(0, 40);
    EXPECT_TRUE(BatchPattern::isPattern("a[1-2]"));
    EXPECT_FALSE(BatchPattern::isPattern("a[5-5]"));
}

TEST(BatchPattern, NormalizesLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  HTTP://https://x.org/a ", "https://x.org/a"},
        {"http://http://https://x.org", "https://x.org"},
        {"\thttps://x.org/\t", "https://x.org/"},
        {"\u00a0https://x.org\u3000", "https://x.org"},
        {"https://x.org/http://y", "https://x.org/http://y"},
        {"ftp://x.org", "ftp://x.org"},
        {"http://", "http://"},
        // Line breaks are not blanks.
        {"https://x.org\n", "https://x.org\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(BatchPattern::normalizeLine(in), out) << in;
}

}  // namespace kesto
