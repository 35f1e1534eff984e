#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/support/ascii.h"

namespace kesto {

using namespace std::string_view_literals;

// Each class of whitespace, byte by byte: what the three widths take and
// that nothing outside ASCII's own blanks is taken (a NUL, the other
// controls, DEL, and every byte of UTF-8 text, NBSP's 0xA0 included).
TEST(Ascii, EachWhitespaceClassTakesExactlyItsBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        const bool blank = byte == ' ' || byte == '\t';
        const bool syntax = blank || byte == '\n' || byte == '\r';
        const bool space = syntax || byte == '\v' || byte == '\f';
        EXPECT_EQ(ascii::isBlank(c), blank);
        EXPECT_EQ(ascii::isSyntaxSpace(c), syntax);
        EXPECT_EQ(ascii::isSpace(c), space);
    }
}

// Protocol text is lowered the same in every locale: only A to Z change,
// so a Turkish "I" stays plain and no byte of UTF-8 text is touched.
TEST(Ascii, LoweringTakesOnlyAToZ) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        SCOPED_TRACE(byte);
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
        EXPECT_EQ(ascii::lower(c), expected);
    }
    EXPECT_EQ(ascii::lowered("HTTPS://Tên.ORG/ĐƯỜNG"), "https://tên.org/ĐƯỜng");
}

TEST(Ascii, CaselessComparesMatchWholeTextsAndPrefixes) {
    using Pair = std::pair<std::string_view, std::string_view>;
    // Equal but for case, so each also starts the other.
    for (const auto& [a, b] :
         {Pair{"", ""}, Pair{"hTtP://", "http://"}, Pair{"ETag", "etag"}, Pair{"WWW.", "www."}}) {
        SCOPED_TRACE(std::string(a));
        EXPECT_TRUE(ascii::equalsIgnoringCase(a, b));
        EXPECT_TRUE(ascii::equalsIgnoringCase(b, a));
        EXPECT_TRUE(ascii::startsWithIgnoringCase(a, b));
        EXPECT_TRUE(ascii::startsWithIgnoringCase(b, a));
    }
    // The second starts the first, and no more.
    for (const auto& [text, prefix] :
         {Pair{"abc", ""}, Pair{"HTTPS://a.org", "https://"}, Pair{"File://x", "FILE://"}}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(ascii::equalsIgnoringCase(text, prefix));
        EXPECT_TRUE(ascii::startsWithIgnoringCase(text, prefix));
        EXPECT_FALSE(ascii::startsWithIgnoringCase(prefix, text));
    }
    // Neither: only the letters A to Z fold; not "Đ" to "đ", nor the
    // non-letters that setting the 0x20 bit alone would join ("[" and "{",
    // "@" and "`").
    for (const auto& [a, b] :
         {Pair{"", "a"}, Pair{"http:/", "http://x"}, Pair{"https://", "http://"},
          Pair{"\xc4\x90", "\xc4\x91"}, Pair{"[", "{"}, Pair{"@", "`"}}) {
        SCOPED_TRACE(testing::PrintToString(std::string(a)));
        EXPECT_FALSE(ascii::equalsIgnoringCase(a, b));
        EXPECT_FALSE(ascii::startsWithIgnoringCase(a, b));
    }
    static_assert(ascii::startsWithIgnoringCase("File://x", "file://"));
}

TEST(Ascii, TrimsTakeOnlyTheirOwnBlanksAndOnlyFromTheEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
        std::string_view blanksTrimmed;
    };
    const Case cases[] = {
        {"", "", ""},
        {" ", "", ""},
        {" \t \t", "", ""},
        {"\t\r\n\v\f ", "", "\r\n\v\f"},
        {"a", "a", "a"},
        {"  a b  ", "a b", "a b"},
        {"\ta\t", "a", "a"},
        {"\r\nvalue\r\n", "value", "\r\nvalue\r\n"},
        {"\v\fx\f\v", "x", "\v\fx\f\v"},
        {" a \n b ", "a \n b", "a \n b"},
        // Not whitespace here: NUL, other controls, DEL and UTF-8 bytes,
        // NBSP (C2 A0) and an ideographic space (E3 80 80) among them.
        {"\0a\0"sv, "\0a\0"sv, "\0a\0"sv},
        {"\x1f"
         "a\x7f",
         "\x1f"
         "a\x7f",
         "\x1f"
         "a\x7f"},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {" \xe3\x80\x80tên\xe3\x80\x80 ", "\xe3\x80\x80tên\xe3\x80\x80",
         "\xe3\x80\x80tên\xe3\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(ascii::trim(c.text), c.trimmed);
        EXPECT_EQ(ascii::trimBlanks(c.text), c.blanksTrimmed);
    }
}

TEST(Ascii, TrimIfKeepsTheTextItWasGivenAndStopsAtTheFirstKeptByte) {
    const std::string text = "\n\n[1, 2]\r\n\v";
    const std::string_view trimmed = ascii::trimIf(text, ascii::isSyntaxSpace);
    // A view into the same bytes, not a copy: callers slice what they read.
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    EXPECT_EQ(trimmed, "[1, 2]\r\n\v");
    EXPECT_EQ(ascii::trimIf("xxaxx", [](char c) { return c == 'x'; }), "a");
    EXPECT_EQ(ascii::trimIf("xxxx", [](char c) { return c == 'x'; }), "");
    static_assert(ascii::trim(" \tconstant\r\n") == "constant");
}

}  // namespace kesto
