#include <gtest/gtest.h>

#include <algorithm>

#include "app/window/row_animations.h"

namespace kesto {
namespace {

bool moves(const RowAnimations& a, const Uuid& id, double now) {
    const auto moving = a.moving(now);
    return std::find(moving.begin(), moving.end(), id) != moving.end();
}

TEST(RowAnimations, EaseOutStartsFastAndEndsOnItsValue) {
    EXPECT_DOUBLE_EQ(RowAnimations::easeOut(0), 0);
    EXPECT_DOUBLE_EQ(RowAnimations::easeOut(1), 1);
    EXPECT_DOUBLE_EQ(RowAnimations::easeOut(2), 1);
    EXPECT_GT(RowAnimations::easeOut(0.5), 0.6);
    double last = 0;
    for (int i = 1; i <= 20; ++i) {
        const double now = RowAnimations::easeOut(i / 20.0);
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST(RowAnimations, HoverFadesInAndOutAndTurnsBackWithoutJumping) {
    RowAnimations a;
    const Uuid first = Uuid::make();
    const Uuid second = Uuid::make();
    EXPECT_EQ(a.hover(first, 0), 0);
    EXPECT_TRUE(a.moving(0).empty());

    a.setHovered(first, 10);
    EXPECT_EQ(a.hover(first, 10), 0);
    const double half = a.hover(first, 10 + RowAnimations::kHoverSeconds / 2);
    EXPECT_GT(half, 0.6);
    EXPECT_LT(half, 1);
    EXPECT_EQ(a.hover(first, 10 + RowAnimations::kHoverSeconds), 1);
    EXPECT_TRUE(moves(a, first, 10.05));
    EXPECT_TRUE(a.moving(10.5).empty());

    // The pointer goes to another row: one fades out as the other fades in.
    a.setHovered(second, 11);
    EXPECT_TRUE(moves(a, first, 11.05));
    EXPECT_TRUE(moves(a, second, 11.05));
    EXPECT_LT(a.hover(first, 11.05), 1);
    EXPECT_GT(a.hover(second, 11.05), 0);
    // Back before the fade is over: from where it was, not from nothing.
    const double shown = a.hover(first, 11.06);
    a.setHovered(first, 11.06);
    EXPECT_DOUBLE_EQ(a.hover(first, 11.06), shown);
    EXPECT_EQ(a.hover(first, 12), 1);
    EXPECT_EQ(a.hover(second, 12), 0);

    // The same row again changes nothing; leaving the list fades it out.
    a.setHovered(first, 13);
    EXPECT_TRUE(a.moving(13).empty());
    a.setHovered(std::nullopt, 13);
    EXPECT_TRUE(moves(a, first, 13.01));
    EXPECT_EQ(a.hover(first, 14), 0);
    EXPECT_TRUE(a.moving(14).empty());
}

TEST(RowAnimations, BarsEaseToEachNewValueFromWhatWasDrawn) {
    RowAnimations a;
    const Uuid id = Uuid::make();
    // First seen: the value at once.
    EXPECT_EQ(a.bar(id, 0.2, 5), 0.2);
    EXPECT_TRUE(a.moving(5).empty());
    EXPECT_EQ(a.bar(id, 0.2, 5.5), 0.2);

    EXPECT_EQ(a.bar(id, 0.6, 6), 0.2);
    const double mid = a.bar(id, 0.6, 6 + RowAnimations::kBarSeconds / 2);
    EXPECT_GT(mid, 0.4);
    EXPECT_LT(mid, 0.6);
    EXPECT_TRUE(moves(a, id, 6.2));
    // A frame after the end still comes, and shows the end.
    EXPECT_TRUE(moves(a, id, 6 + RowAnimations::kBarSeconds + 0.01));
    EXPECT_EQ(a.bar(id, 0.6, 6 + RowAnimations::kBarSeconds), 0.6);
    EXPECT_TRUE(a.moving(7).empty());

    // A new value mid-way starts from the width on screen.
    a.bar(id, 0.9, 8);
    const double drawn = a.bar(id, 0.9, 8.1);
    EXPECT_DOUBLE_EQ(a.bar(id, 0.3, 8.1), drawn);
    EXPECT_LT(a.bar(id, 0.3, 8.2), drawn);
    EXPECT_EQ(a.bar(id, 0.3, 9), 0.3);

    // Settled at once for a picture.
    a.bar(id, 0.7, 10);
    a.setHovered(id, 10);
    a.finish();
    EXPECT_EQ(a.bar(id, 0.7, 10), 0.7);
    EXPECT_EQ(a.hover(id, 10), 1);
    EXPECT_TRUE(a.moving(10).empty());
}

TEST(RowAnimations, StripesMoveUntilTheirRowStopsShowingThem) {
    RowAnimations a;
    const Uuid id = Uuid::make();
    const Uuid other = Uuid::make();
    a.setStripe(other, false);
    EXPECT_TRUE(a.moving(0).empty());
    a.setStripe(id, true);
    EXPECT_TRUE(moves(a, id, 0));
    EXPECT_TRUE(moves(a, id, 1000));
    a.setStripe(id, false);
    EXPECT_TRUE(a.moving(1000).empty());
}

TEST(RowAnimations, StillRowsAreLetGoButMovingOnesKept) {
    RowAnimations a;
    const Uuid moving = Uuid::make();
    a.bar(moving, 0, 0);
    a.bar(moving, 1, 1);
    for (int i = 0; i < 3000; ++i) {
        a.bar(Uuid::make(), 0.5, 1);
    }
    EXPECT_LE(a.size(), 1100u);
    EXPECT_TRUE(moves(a, moving, 1.1));
    EXPECT_GT(a.bar(moving, 1, 1.1), 0);
}

}  // namespace
}  // namespace kesto
