/*
 * Checks the exact texts Fmt gives for speed limits, byte counts, speeds, remaining times and
 * dates. Each test puts a language in force before its first call, since words and decimal signs
 * depend on it, and most then walk a table of inputs and expected strings. Limits step by 1024 and
 * keep the decimal point, while byte counts step by 1000 and follow the language.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/kit/fmt.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

TEST(FmtTest, LimitsInKilobytesOf1024WithAPoint) {
    ScopedLanguage language{Language::english};
    // Zero and below mean no limit. A whole multiple of 1024 is written without a fraction, any
    // other with one digit: 1025 / 1024 is about 1.001 and reads "1.0", not "1". MB/s is the
    // largest unit, so 1048576 stays "1024 MB/s".
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "No limit"},    {-5, "No limit"},           {1, "1 KB/s"},
        {512, "512 KB/s"},  {1023, "1023 KB/s"},        {1024, "1 MB/s"},
        {1025, "1.0 MB/s"}, {1536, "1.5 MB/s"},         {2048, "2 MB/s"},
        {10240, "10 MB/s"}, {1024 * 1024, "1024 MB/s"},
    };
    for (const auto& [kbps, text] : cases) {
        EXPECT_EQ(Fmt::limit(kbps), text) << kbps;
    }
    ScopedLanguage vietnamese{Language::vietnamese};
    EXPECT_EQ(Fmt::limit(0), "Không giới hạn");
    // A point even where the interface writes a decimal comma.
    EXPECT_EQ(Fmt::limit(1536), "1.5 MB/s");
}

TEST(FmtTest, BytesInPowersOf1000WithAdaptiveDigits) {
    ScopedLanguage language{Language::english};
    // KB values are rounded to whole numbers, MB to one digit and GB to two, with trailing zeros
    // dropped: 1250000 gives 1.3 MB and 2345678901 gives 2.35 GB. Negative counts mirror positive
    // ones, so -1500 rounds away from zero to -2 KB.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {3, "3 bytes"},
        {-3, "-3 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999499, "999 KB"},
        // Rounds up into the next unit rather than "1000 KB".
        {999500, "1 MB"},
        {1000000, "1 MB"},
        {1250000, "1.3 MB"},
        {40000000, "40 MB"},
        {2345678901, "2.35 GB"},
        {2000000000, "2 GB"},
        {1000000000000, "1 TB"},
        {-1500, "-2 KB"},
        {std::numeric_limits<int64_t>::max(), "9.22 EB"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(Fmt::bytes(count), text) << count;
    }
}

TEST(FmtTest, VietnameseBytesUseOneWordAndTheDecimalComma) {
    ScopedLanguage language{Language::vietnamese};
    EXPECT_EQ(Fmt::bytes(1), "1 byte");
    EXPECT_EQ(Fmt::bytes(5), "5 byte");
    EXPECT_EQ(Fmt::bytes(1500000), "1,5 MB");
}

TEST(FmtTest, SpeedDropsTheFraction) {
    ScopedLanguage language{Language::english};
    // The speed is cut to whole bytes first, so 2.9 reads as 2 bytes. Whatever leaves less than
    // one byte, negative speeds and NaN included, reads "0 KB/s".
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 KB/s"},         {0.99, "0 KB/s"},   {-3, "0 KB/s"},   {std::nan(""), "0 KB/s"},
        {1.0, "1 byte/s"},     {2.9, "2 bytes/s"}, {1500, "2 KB/s"}, {3000000, "3 MB/s"},
        {3450000, "3.5 MB/s"},
    };
    for (const auto& [speed, text] : cases) {
        EXPECT_EQ(Fmt::speed(speed), text) << speed;
    }
}

TEST(FmtTest, RemainingTimes) {
    ScopedLanguage language{Language::english};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::string eta;
        std::string etaShort;
    };
    // The long form cuts to whole seconds, so 59.9 gives 59. The short form rounds minutes up
    // between one minute and one hour: 61 gives 2 min and 3599 gives 60 min. From 3600 on both
    // agree; 200000 seconds are 2 days and 27200 seconds, which is 7 whole hours. Zero, negative,
    // infinite and NaN inputs give an empty text.
    const std::vector<Case> cases = {
        {0, "", ""},
        {-1, "", ""},
        {inf, "", ""},
        {std::nan(""), "", ""},
        {0.5, "0 sec left", "0 sec left"},
        {59.9, "59 sec left", "59 sec left"},
        {60, "1 min 0 sec left", "1 min left"},
        {61, "1 min 1 sec left", "2 min left"},
        {3599, "59 min 59 sec left", "60 min left"},
        {3600, "1 hr 0 min left", "1 hr 0 min left"},
        {86399, "23 hr 59 min left", "23 hr 59 min left"},
        {86400, "1 day 0 hr left", "1 day 0 hr left"},
        {200000, "2 days 7 hr left", "2 days 7 hr left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fmt::eta(c.seconds), c.eta) << c.seconds;
        EXPECT_EQ(Fmt::etaShort(c.seconds), c.etaShort) << c.seconds;
    }
    ScopedLanguage vietnamese{Language::vietnamese};
    EXPECT_EQ(Fmt::eta(3725), "còn 1 giờ 2 phút");
    // 125 seconds are 2 minutes and 5 seconds, rounded up to 3.
    EXPECT_EQ(Fmt::etaShort(125), "còn 3 phút");
}

TEST(FmtTest, DateAndTimeInTheLocale) {
    ScopedLanguage language{Language::vietnamese};
    // 2026-12-16 12:00 UTC; the day and the year survive any time zone.
    const std::string text = Fmt::dateTime(Date::fromUnix(1797422400));
    // Only fragments are compared, because the hour and the day's layout vary with time zone and
    // locale.
    EXPECT_NE(text.find("2026"), std::string::npos) << text;
    EXPECT_NE(text.find(':'), std::string::npos) << text;
    EXPECT_NE(text.find(' '), std::string::npos) << text;
}

}  // namespace
}  // namespace kesto
