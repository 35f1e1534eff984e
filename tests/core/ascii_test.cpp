#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
