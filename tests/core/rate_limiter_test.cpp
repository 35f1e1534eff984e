#include "core/engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace kesto {
namespace {

// A limiter on a clock the test moves.
struct Bucket {
    SteadyTime now = SteadyTime{} + 1000h;
    RateLimiter limiter{[this] { return now; }};
};

TEST(RateLimiter, WithoutRateNothingIsCounted) {
    for (double rate : {0.0, -5.0, std::nan("")}) {
        Bucket b;
        b.limiter.setRate(rate);
        EXPECT_EQ(b.limiter.bytesPerSecond(), 0) << rate;
        b.limiter.take(1'000'000);
        EXPECT_EQ(b.limiter.available(), std::numeric_limits<double>::infinity()) << rate;
        EXPECT_EQ(b.limiter.delay(1'000'000), 0) << rate;
    }
}

// The bucket holds a tenth of a second of rate: enough to ride out a
// downloader's timer steps, never a burst above the cap. A start, a rate
// change or a quiet spell begins empty.
TEST(RateLimiter, DebtIsRepaidAndTheBucketHoldsATenthOfASecond) {
    Bucket b;
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 0);
    b.now += 50ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 50);
    b.limiter.take(150);
    EXPECT_DOUBLE_EQ(b.limiter.available(), -100);
    b.now += 150ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 50);
    b.now += 300ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 100);
    b.now += 1h;  // a long idle spell lets no burst through
    EXPECT_DOUBLE_EQ(b.limiter.available(), 0);
    b.limiter.take(500);
    b.now += 1s;  // a debt is repaid after a quiet spell, nothing saved up
    EXPECT_DOUBLE_EQ(b.limiter.available(), 0);
}

TEST(RateLimiter, SettingTheRateGivesNoBurst) {
    Bucket b;
    b.limiter.setRate(1000);
    b.now += 100ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 100);
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 100);
    b.limiter.setRate(500);  // kept within the new capacity
    EXPECT_DOUBLE_EQ(b.limiter.available(), 50);
    b.limiter.take(3000);
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.available(), -2950);
}

TEST(RateLimiter, DelayIsZeroWithinBudgetAndTheDebtTimeBeyond) {
    Bucket b;
    b.limiter.setRate(1000);
    b.now += 100ms;
    EXPECT_DOUBLE_EQ(b.limiter.delay(60), 0);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 40);
    EXPECT_DOUBLE_EQ(b.limiter.delay(540), 0.5);
}

}  // namespace
}  // namespace kesto
