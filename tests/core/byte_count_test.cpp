/*
 * Checks how byte counts and speeds are turned into text. Three inputs are kept apart: the current
 * language picks the words, the caller passes the decimal separator, and the C library's locale
 * must have no influence. ScopedLanguage and ScopedCLocale change process-wide settings for the
 * length of a scope, so they have to be alive while the text is made.
 */
#include "core/model/byte_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/localization.h"
#include "support/scoped_c_locale.h"

namespace kesto {
namespace {

TEST(ByteCountTest, WordsFollowTheLanguageAndTheSeparatorTheCaller) {
    struct Case {
        Language language;
        int64_t count;
        const char* point;
        std::string text;
    };
    // An English text with a comma shows that the separator does not come from the language. The
    // lowest int64 is included because its magnitude does not fit in int64, so simply negating it
    // would overflow.
    const std::vector<Case> cases = {
        {Language::english, 0, ".", "0 bytes"},
        {Language::english, 1, ".", "1 byte"},
        {Language::english, 3, ".", "3 bytes"},
        {Language::english, -1, ".", "-1 byte"},
        {Language::vietnamese, 1, ",", "1 byte"},
        {Language::vietnamese, 3, ",", "3 byte"},
        {Language::english, 1'500'000, ".", "1.5 MB"},
        {Language::vietnamese, 1'500'000, ",", "1,5 MB"},
        {Language::english, 2'345'678'901, ",", "2,35 GB"},
        // A whole number keeps no separator at all.
        {Language::vietnamese, 2'000'000'000, ",", "2 GB"},
        {Language::english, 1'040'000'000, ".", "1.04 GB"},
        {Language::english, 1'000'000'000'000'000, ".", "1 PB"},
        {Language::english, std::numeric_limits<int64_t>::min(), ".", "-9.22 EB"},
    };
    for (const Case& c : cases) {
        ScopedLanguage language{c.language};
        EXPECT_EQ(ByteCount::bytes(c.count, c.point), c.text) << c.count;
    }
}

TEST(ByteCountTest, SpeedsDropTheFractionOfAByte) {
    ScopedLanguage language{Language::english};
    // Anything below one byte, negative or NaN reads as zero, and 999.9 is cut to 999 instead of
    // rounding up into KB. Infinity ends at the largest int64, about 9.22e18; with one decimal
    // that is 9.2, where a byte count shows two.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 KB/s"},
        {0.99, "0 KB/s"},
        {-4, "0 KB/s"},
        {std::nan(""), "0 KB/s"},
        {1, "1 byte/s"},
        {999.9, "999 bytes/s"},
        {2'500'000, "2.5 MB/s"},
        {3.2e9, "3.2 GB/s"},
        {std::numeric_limits<double>::infinity(), "9.2 EB/s"},
    };
    for (const auto& [speed, text] : cases) {
        EXPECT_EQ(ByteCount::speed(speed), text) << speed;
    }
    // The English scope is still open; the inner one takes over and is undone first.
    ScopedLanguage vietnamese{Language::vietnamese};
    EXPECT_EQ(ByteCount::speed(2'500'000, ","), "2,5 MB/s");
}

// The application runs with the C library's locale taken from the
// environment; in Vietnamese that writes a decimal comma, which must neither
// keep a zero fraction nor double the separator.
TEST(ByteCountTest, TheProcessLocaleDoesNotChangeTheFigures) {
    test::ScopedCLocale locale("vi_VN.UTF-8");
    ASSERT_TRUE(locale.ok()) << "vi_VN.UTF-8 is not generated (scripts/install-deps.sh)";
    ScopedLanguage language{Language::vietnamese};
    // Decimals depend on the unit: none for KB, one for MB, two for GB, with zero fractions
    // removed. Rounding can carry into the next unit, as 999,500 is 999.5 KB, then 1000 KB, then 1
    // MB. Halves go up: 1.25 is exact in binary, so rounding half to even would give 1,2 instead
    // of 1,3.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {1'000'000, "1 MB"},        {1'500'000, "1,5 MB"},
        {1'200'000'000, "1,2 GB"},  {2'000'000'000, "2 GB"},
        {2'345'678'901, "2,35 GB"}, {999'500, "1 MB"},
        {1'250'000, "1,3 MB"},      {1'500, "2 KB"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(ByteCount::bytes(count, ","), text) << count;
    }
    EXPECT_EQ(ByteCount::speed(2'000'000, ","), "2 MB/s");
    EXPECT_EQ(ByteCount::speed(2'500'000, ","), "2,5 MB/s");
    // The caller's separator, not the process locale's.
    EXPECT_EQ(ByteCount::bytes(1'200'000'000, "."), "1.2 GB");
}

}  // namespace
}  // namespace kesto
