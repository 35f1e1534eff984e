/*
 * Drives a pull-style JSON reader over small texts. The caller walks a document in order:
 * beginArray or beginObject, nextElement or nextKey before each value, then a typed read or
 * skipValue, and atEnd when nothing should be left. The tables keep two outcomes apart: a value
 * that does not suit readInt leaves the reader usable, while damaged text or an overflowing double
 * makes failed() true.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/support/json_reader.h"
#include "core/support/json_writer.h"
#include "support/scoped_c_locale.h"

namespace kesto {

TEST(JsonReader, IntegersAcceptOnlyIntegralNumbersWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    // The value decides, not the notation, so 5.0 and 1e3 count as integers. A conversion through
    // double would round 9223372036854775807 and 9223372036854775808 both to 2^63 and could not
    // tell these two rows apart.
    const Case cases[] = {
        {"5", 5},
        {"-0", 0},
        {"5.0", 5},
        {"1e3", 1000},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"1e19", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        EXPECT_EQ(reader.readInt(), c.value) << c.text;
        EXPECT_FALSE(reader.failed()) << c.text;
        // A value of the wrong kind is left for the caller to skip.
        if (!c.value) {
            EXPECT_TRUE(reader.skipValue() && reader.atEnd()) << c.text;
        }
    }
}

// JSON writes a point whatever the locale the application runs in (a decimal
// comma in Vietnamese); numbers beyond a double's range take another path.
TEST(JsonReader, NumbersReadTheSameUnderAUsersLocale) {
    test::ScopedCLocale locale("vi_VN.UTF-8");
    ASSERT_TRUE(locale.ok()) << "vi_VN.UTF-8 is not generated (scripts/install-deps.sh)";
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"1.5", 1.5},
        {"-2.25e3", -2250},
        {"1.5e-400", 0.0},
        {"1.5e400", std::nullopt},
        {"-1.5e400", std::nullopt},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        EXPECT_EQ(reader.readDouble(), c.value) << c.text;
        // An underflow such as 1.5e-400 becomes 0.0 and counts as read. An overflow has no value
        // and fails the reader, unlike an integer too large for readInt.
        EXPECT_EQ(reader.failed(), !c.value.has_value()) << c.text;
    }
}

TEST(JsonReader, StringsDecodeEscapesAndSurrogatePairs) {
    // The raw literal passes the backslashes on to the reader. The surrogate pair combines as
    // 0x10000 + (0x3C << 10) + 0x3AC = 0x1F3AC.
    JsonReader reader(R"(["a\"b\\c\/\n\t\u00e9\u1EC7\ud83c\udfac", "plain tiếng Việt"])");
    ASSERT_TRUE(reader.beginArray());
    ASSERT_TRUE(reader.nextElement());
    EXPECT_EQ(reader.readString(), "a\"b\\c/\n\té\u1EC7\U0001F3AC");
    ASSERT_TRUE(reader.nextElement());
    EXPECT_EQ(reader.readString(), "plain tiếng Việt");
    EXPECT_FALSE(reader.nextElement());
    EXPECT_TRUE(reader.atEnd());

    // In turn: an unknown escape, too few hex digits, a low surrogate alone, a high surrogate
    // without its partner, and no closing quote.
    for (const char* bad : {R"("\x")", R"("\u12")", R"("\udc00")", R"("\ud800x")", "\"open"}) {
        JsonReader r(bad);
        EXPECT_FALSE(r.readString()) << bad;
        EXPECT_TRUE(r.failed()) << bad;
    }
}

TEST(JsonReader, ReadsBackWhatTheWriterWrote) {
    std::string text;
    JsonWriter w(text);
    w.beginObject();
    w.key("s");
    // The length is passed because a plain C string would end at the NUL; with it the text counts
    // 12 bytes.
    w.string(std::string("nul\0 and \x7f \x1f", 12));
    w.key("d");
    w.number(0.1 + 0.2);
    w.key("n");
    w.number(std::numeric_limits<double>::infinity());
    w.key("list");
    w.beginArray();
    w.integer(-1);
    w.boolean(true);
    w.null();
    w.endArray();
    w.endObject();

    JsonReader r(text);
    std::string key;
    ASSERT_TRUE(r.beginObject());
    ASSERT_TRUE(r.nextKey(key));
    EXPECT_EQ(r.readString(), std::string("nul\0 and \x7f \x1f", 12));
    ASSERT_TRUE(r.nextKey(key));
    EXPECT_EQ(r.readDouble(), 0.1 + 0.2);
    ASSERT_TRUE(r.nextKey(key));
    EXPECT_TRUE(r.readNull()) << "JSON cannot hold infinity";
    ASSERT_TRUE(r.nextKey(key));
    EXPECT_EQ(key, "list");
    ASSERT_TRUE(r.beginArray());
    ASSERT_TRUE(r.nextElement());
    EXPECT_EQ(r.readInt(), -1);
    ASSERT_TRUE(r.nextElement());
    EXPECT_EQ(r.readBool(), true);
    ASSERT_TRUE(r.nextElement());
    EXPECT_TRUE(r.readNull());
    EXPECT_FALSE(r.nextElement());
    // There is no separate call to close a container: the false answers of nextElement and nextKey
    // lead past the closing brackets to the end.
    EXPECT_FALSE(r.nextKey(key));
    EXPECT_TRUE(r.atEnd());
}

TEST(JsonReader, SkippingChecksSyntaxAndDepth) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Nesting may go 64 levels deep and no further. The bracket inside the string "]" in the first
    // row must not count as one.
    const Case cases[] = {
        {R"({"a":[1,{"b":null,"c":[true,false,"]"]}],"d":-1.5e-3})", true},
        {"[]", true},
        {std::string(64, '[') + std::string(64, ']'), true},
        {std::string(65, '[') + std::string(65, ']'), false},
        {R"({"a":1,})", false},
        {R"([1,])", false},
        {R"({"a":[1}})", false},
        {R"({"a"})", false},
        {R"({1:2})", false},
        {"[-]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[nul]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        EXPECT_EQ(reader.skipValue() && reader.atEnd(), c.ok) << c.text;
    }
}

}  // namespace kesto
