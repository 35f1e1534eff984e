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

TEST(RateLimiter, DebtIsRepaidAndBucketCapsAtOneSecond) {
    Bucket b;
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 1000);
    b.limiter.take(1500);
    EXPECT_DOUBLE_EQ(b.limiter.available(), -500);
    b.now += 250ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), -250);
    b.now += 500ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 250);
    b.now += 750ms;
    EXPECT_DOUBLE_EQ(b.limiter.available(), 1000);
    b.now += 1h;  // a long idle spell lets no burst through
    EXPECT_DOUBLE_EQ(b.limiter.available(), 1000);
}

TEST(RateLimiter, SettingTheRateRefillsEvenWhenUnchanged) {
    Bucket b;
    b.limiter.setRate(1000);
    b.limiter.take(3000);
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 1000);
}

TEST(RateLimiter, DelayIsZeroWithinBudgetAndTheDebtTimeBeyond) {
    Bucket b;
    b.limiter.setRate(1000);
    EXPECT_DOUBLE_EQ(b.limiter.delay(600), 0);
    EXPECT_DOUBLE_EQ(b.limiter.available(), 400);
    EXPECT_DOUBLE_EQ(b.limiter.delay(900), 0.5);
}

}  // namespace
}  // namespace kesto
