#include <gtest/gtest.h>

#include "core/intake/safari_request.h"
#include "core/support/base64.h"

namespace kesto {

TEST(Base64, EncodesAndDecodesStrictly) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), plain);
    }
    // These three bytes split into the 6-bit groups 62, 63, 62, 63, so they hit both characters in
    // which the two alphabets differ.
    EXPECT_EQ(base64UrlEncode("\xFB\xFF\xBF"), "-_-_");
    EXPECT_EQ(base64UrlEncode("fo"), "Zm8");
    EXPECT_EQ(base64UrlDecode("Zm8"), "fo");
    EXPECT_EQ(base64UrlDecode("-_-_"), "\xFB\xFF\xBF");
    for (std::string_view bad :
         {"Zm8", "Zm9v\n", "Zm 9v", "Z=9v", "Zm9v====", "Zg=a", "Zm9*", "===="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
    // A lone "Z" carries 6 bits, too few for a byte, and "+" belongs to the standard alphabet
    // only.
    for (std::string_view bad : {"Zm9v+", "Z", "Zm9v.", "Zm 8"})
        EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(SafariRequest, DecodesOnlyWellFormedAddRequests) {
    auto hexEscaped = [](char c) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Masking after the shift keeps the index within 0 to 15 even where char is signed. For
        // 'e' (0x65), the first character of add, the result is "%65".
        return std::string{'%', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    };
    const std::string add =
        base64UrlEncode(R"({"kind":"add","items":[{"url":"https://a.org/f.zip"}]})");
    const Bridge::Request expected{
        "add", std::vector<Bridge::Link>{{"https://a.org/f.zip", {}, {}, {}, {}}}, {}, {}, {}};
    struct Case {
        std::string url;
        bool decodes;
    };
    // The first req decides: ahead of add, "AAAA" yields three zero bytes, which are not JSON,
    // while behind it the same value changes nothing. A trailing "%20" turns into a space, which
    // strict decoding refuses.
    const std::vector<Case> cases = {
        {"kesto://add?req=" + add, true},
        {"kesto://add?x=1&req=" + add + "&req=AAAA", true},
        {"kesto://add?req=" + add + "#frag", true},
        // The value is percent-decoded before base64.
        {"kesto://add?req=" + hexEscaped(add[0]) + add.substr(1), true},
        {"kesto://add?req=AAAA&req=" + add, false},
        {"kesto://add", false},
        {"kesto://add?req", false},
        {"kesto://add?req=", false},
        {"kesto://add?req=" + add + "%20", false},
        {"kesto://add?req=" + base64UrlEncode(R"({"kind":"refreshed","id":"X"})"), false},
        {"kesto://add?req=" + base64UrlEncode(R"([{"kind":"add"}])"), false},
        {"kesto://add?req=" + base64UrlEncode(R"({"items":[]})"), false},
        {"kesto://add?req=" + base64UrlEncode("not json"), false},
    };
    for (const auto& c : cases) {
        auto decoded = SafariRequest::decode(c.url);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.url;
        if (decoded) {
            EXPECT_EQ(*decoded, expected) << c.url;
        }
    }
}

}  // namespace kesto
