/*
 * Checks the plain-text list format in both directions: text parsed into links line by line, and
 * links or download items written out one per line. Links are compared through their string forms.
 * Exported text is fed back into the parser, so writer and reader must agree on what ends a line
 * and on what may stand inside one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/intake/link_list.h"
#include "support/url_texts.h"

namespace kesto {

namespace {

using test::texts;

}  // namespace

TEST(LinkList, ParsesWebLinksLineByLine) {
    using Strings = std::vector<std::string>;
    const Strings ab = {"https://a.org/1", "https://b.org/2"};
    struct Case {
        std::string text;
        Strings expected;
    };
    // Every separator here, from CRLF to U+2029, must give the same two links. Other schemes and
    // bare www hosts yield nothing, and a repeated link stays twice, where LinkFinder would drop
    // the second.
    const std::vector<Case> cases = {
        {"https://a.org/1\nhttps://b.org/2", ab},
        {"https://a.org/1\r\nhttps://b.org/2\r\n", ab},
        {"https://a.org/1\rhttps://b.org/2", ab},
        {"https://a.org/1\vhttps://b.org/2\f", ab},
        {"https://a.org/1\u0085https://b.org/2", ab},
        {"https://a.org/1\u2028https://b.org/2\u2029", ab},
        {"\n\n  https://a.org/1\t \n\n\thttps://b.org/2  \n", ab},
        {"# list\n  # https://c.org/skipped\nhttps://a.org/1\nhttps://b.org/2", ab},
        {"ftp://c.org/x\nfile:///etc/passwd\nmailto:a@b.c\nhello world\nhttps://a.org/1\n"
         "www.d.org/x\nhttps://b.org/2",
         ab},
        {"https://a.org/1\nhttps://a.org/1", {"https://a.org/1", "https://a.org/1"}},
        {"", {}},
        {"# only a comment", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts(LinkList::parse(c.text)), c.expected) << c.text;

    // The scheme is folded to lower case, but the path must keep its case.
    auto upper = LinkList::parse("HTTPS://a.org/File.ZIP");
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].scheme(), "https");
    EXPECT_EQ(upper[0].path(), "/File.ZIP");
}

TEST(LinkList, ExportsOneLinkPerLineAndReadsBack) {
    EXPECT_EQ(LinkList::exportLinks(std::vector<Url>{}), "\n");
    std::vector<Url> links = {*Url::parse("https://a.org/x.zip"),
                              *Url::parse("http://b.org/y?q=1&r=2"),
                              *Url::parse("https://a.org/x.zip")};
    const std::string text = LinkList::exportLinks(links);
    EXPECT_EQ(text, "https://a.org/x.zip\nhttp://b.org/y?q=1&r=2\nhttps://a.org/x.zip\n");
    EXPECT_EQ(texts(LinkList::parse(text)), texts(links));

    // Hosts whose escapes decode to line breaks, controls or other bytes read
    // back as the same links, one each.
    std::vector<Url> odd;
    // %E2%80%A8 decodes to U+2028 and %C2%85 to U+0085, both line ends to the parser, so a host
    // written out decoded would break one link in two.
    for (const char* text : {"https://a%E2%80%A8b.org/x", "https://a%C2%85b.org/y",
                             "https://a%85b.org/z", "http://h%7Fst.org/%E1%BB%87?q=%0D"}) {
        const auto link = Url::parse(text);
        ASSERT_TRUE(link) << text;
        odd.push_back(*link);
    }
    const std::string oddText = LinkList::exportLinks(odd);
    EXPECT_EQ(std::ranges::count(oddText, '\n'), 4);
    for (const unsigned char c : oddText)
        EXPECT_TRUE(c == '\n' || (c > 0x20 && c < 0x7F)) << oddText;
    EXPECT_EQ(texts(LinkList::parse(oddText)), texts(odd));
    // A second export must give the same bytes.
    EXPECT_EQ(LinkList::exportLinks(LinkList::parse(oddText)), oddText);

    std::vector<DownloadItem> items;
    // Name and folder must leave no trace in the export.
    for (const auto& link : links)
        items.emplace_back(Uuid::make(), link, "f", "/tmp", std::map<std::string, std::string>{});
    EXPECT_EQ(LinkList::exportLinks(items), text);
    EXPECT_EQ(LinkList::exportLinks(std::vector<DownloadItem>{}), "\n");
}

}  // namespace kesto
