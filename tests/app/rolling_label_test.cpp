#include "app/kit/rolling_label.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/kit/fmt.h"
#include "app/window/dashboard_header.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

TEST(RollingLabel, RollsOnlyWhenAskedAndLandsOnTheNewText) {
    RollingLabel label;
    label.showText(QStringLiteral("0 KB/s"), false, true);
    EXPECT_FALSE(label.rolling());
    label.showText(QStringLiteral("500 KB/s"), true, true);
    ASSERT_TRUE(label.rolling());
    // The text is the new one from the start; only the picture moves.
    EXPECT_EQ(label.text(), QStringLiteral("500 KB/s"));
    EXPECT_EQ(label.leaving(), QStringLiteral("0 KB/s"));
    EXPECT_TRUE(label.upward());
    label.grab();  // paints a frame of the roll
    label.animation().setCurrentTime(RollingLabel::kDurationMs);
    EXPECT_FALSE(label.rolling());
    EXPECT_TRUE(label.leaving().isEmpty());

    // A quiet change during a roll lands it at once.
    label.showText(QStringLiteral("300 KB/s"), true, false);
    ASSERT_TRUE(label.rolling());
    EXPECT_FALSE(label.upward());
    label.showText(QStringLiteral("301 KB/s"), false, false);
    EXPECT_FALSE(label.rolling());
    EXPECT_EQ(label.text(), QStringLiteral("301 KB/s"));
    // The same text again asks nothing.
    label.showText(QStringLiteral("301 KB/s"), true, true);
    EXPECT_FALSE(label.rolling());
}

TEST(DashboardHeaderSpeed, RollsWhenTheTensOfKilobytesChange) {
    const double nan = std::nan("");
    const std::vector<std::tuple<double, double, bool>> cases = {
        {0, 9'999, false},      {9'999, 10'000, true}, {10'000, 19'999.9, false},
        {25'000, 15'000, true}, {5e6, 5.001e6, false}, {5e6, 5.01e6, true},
        {nan, 0, false},        {0, nan, false},       {-1, 5'000, false},
        {1e6, 0, true},
    };
    for (const auto& [before, after, rolls] : cases) {
        EXPECT_EQ(DashboardHeader::rollsSpeed(before, after), rolls) << before << " → " << after;
    }
}

TEST(DashboardHeaderSpeed, TicksRollTheDigitsOnlyAcrossTensOfKilobytes) {
    ModelHarness h;
    DownloadItem item = h.item("big.iso");
    item.totalBytes = 100'000'000;
    item.segments = {Segment{0, 99'999'999, 0}};
    AppModel& model = h.build({item});
    DashboardHeader header(model.parts());
    h.loop.runPending();
    RollingLabel& speed = *header.speedLabel();
    EXPECT_FALSE(speed.rolling());
    auto downloader = h.factory->of(item.id);
    ASSERT_TRUE(downloader);
    int64_t received = 0;
    // One second of `bytes`; the manager's speed is the mean of this second
    // and its last reading.
    auto second = [&](int64_t bytes) {
        received += bytes;
        DownloadItem now = downloader->item;
        now.state = DownloadState::downloading;
        now.segments[0].received = received;
        downloader->report(now, bytes);
        h.loop.advance(std::chrono::seconds(1));
    };
    struct Step {
        int64_t bytes;
        bool rolls;
        bool upward;
    };
    // 0 → 500 KB/s rolls up; 501 KB/s stays in the same ten; 300.5 KB/s
    // rolls down.
    const std::vector<Step> steps = {
        {500'000, true, true}, {502'000, false, true}, {100'000, true, false}};
    for (const Step& s : steps) {
        const QString before = speed.text();
        second(s.bytes);
        const std::string shown = Fmt::speed(model.manager().totalSpeed());
        EXPECT_NE(speed.text(), before);
        EXPECT_EQ(speed.text().toStdString(), shown);
        // Screen readers get the new figure at once, rolling or not.
        EXPECT_EQ(speed.accessibleName().toStdString(), L("Tốc độ %@", shown));
        EXPECT_EQ(speed.rolling(), s.rolls) << shown;
        if (s.rolls) {
            EXPECT_EQ(speed.upward(), s.upward) << shown;
            EXPECT_EQ(speed.leaving(), before);
            speed.animation().setCurrentTime(speed.animation().duration());
            EXPECT_FALSE(speed.rolling());
            EXPECT_EQ(speed.text().toStdString(), shown);
        }
    }
}

}  // namespace
}  // namespace kesto
