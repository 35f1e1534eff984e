#include <gtest/gtest.h>

#include <chrono>

#include "app/kit/fmt.h"
#include "app/window/notch_progress.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

DownloadItem running(std::optional<int64_t> total, int64_t received,
                     DownloadState state = DownloadState::downloading) {
    DownloadItem item(Uuid::make(), *Url::parse("http://127.0.0.1:1/f"), "f", "/tmp", {});
    item.state = state;
    item.totalBytes = total;
    item.segments = {Segment{0, total ? *total - 1 : Segment::openEnd, received}};
    return item;
}

TEST(NotchFraction, CountsOnlyRunningItemsOfKnownSizeAndNeverPassesTheWhole) {
    struct Case {
        const char* what;
        std::vector<DownloadItem> items;
        double fraction;
    };
    const Case cases[] = {
        {"one half-done download", {running(1000, 500)}, 0.5},
        {"unknown size alone", {running(std::nullopt, 5000)}, 0.0},
        // The unknown item's bytes would make this 5.5 if they counted.
        {"unknown size beside a known one", {running(1000, 500), running(std::nullopt, 5000)}, 0.5},
        {"two of known size", {running(1000, 1000), running(3000, 0)}, 0.25},
        {"more received than the size", {running(1000, 1500)}, 1.0},
        {"queued and paused do not count",
         {running(1000, 0), running(1000, 1000, DownloadState::paused),
          running(1000, 1000, DownloadState::queued)},
         0.0},
        {"probing counts", {running(1000, 250, DownloadState::probing)}, 0.25},
        {"nothing", {}, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(NotchProgress::fraction(c.items), c.fraction) << c.what;
    }
}

TEST(NotchProgressPoll, ShownWhileSomethingRunsAndTheSettingIsOn) {
    ModelHarness h;
    auto a = h.item("a.bin");
    auto b = h.item("b.bin");
    AppModel& model = h.build({a, b});
    NotchProgress progress(model.parts());
    // Nothing yet runs: no pill is even made.
    auto& manager = h.manager();
    for (const DownloadItem& item : manager.items()) {
        manager.pause(item.id, false);
    }
    // The paused runs' last reports: their items may run again.
    for (const DownloadItem& item : manager.items()) {
        if (auto run = h.factory->of(item.id)) {
            run->reportPaused();
        }
    }
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(progress.pill(), nullptr);

    manager.resume(a.id, false);
    manager.resume(b.id, false);
    h.loop.runPending();
    auto downloader = h.factory->of(a.id);
    ASSERT_NE(downloader, nullptr);
    downloader->report(downloader->with(DownloadState::downloading, 500));
    h.loop.advance(std::chrono::seconds(1));
    ASSERT_NE(progress.pill(), nullptr);
    EXPECT_TRUE(progress.pill()->isVisible());
    EXPECT_TRUE(progress.pill()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(progress.pill()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(progress.pill()->width(), NotchProgress::pillWidth);
    EXPECT_EQ(progress.pill()->text().toStdString(), L("%@ tệp · %@", 2, "0 KB/s"));

    manager.updateSettings([](KestoSettings& s) { s.notchProgress = false; });
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_FALSE(progress.pill()->isVisible());
    manager.updateSettings([](KestoSettings& s) { s.notchProgress = true; });
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_TRUE(progress.pill()->isVisible());

    manager.pauseAll(false);
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_FALSE(progress.pill()->isVisible());
}

// A download that only waits out a back-off before its next attempt fetches
// nothing: the pill counts it as waiting, not as running, and does not show
// for it alone.
TEST(NotchProgressPoll, ADownloadWaitingToRetryIsNotCounted) {
    ModelHarness h;
    KestoSettings settings = h.settings();
    settings.maxConcurrent = 2;
    const DownloadItem a = h.item("a.zip", DownloadState::queued);
    const DownloadItem b = h.item("b.zip", DownloadState::queued);
    AppModel& model = h.build({a, b}, settings);
    NotchProgress progress(model.parts());
    auto runA = h.factory->of(a.id);
    auto runB = h.factory->of(b.id);
    ASSERT_TRUE(runA && runB);
    runA->report(runA->with(DownloadState::downloading, 250));
    runB->report(runB->with(DownloadState::downloading, 1000), 0, RunReport::Wait::backoff);
    h.loop.advance(std::chrono::seconds(1));
    ASSERT_EQ(LiveFigures::retryingCount(model.manager().live()), 1);
    ASSERT_NE(progress.pill(), nullptr);
    EXPECT_TRUE(progress.pill()->isVisible());
    EXPECT_EQ(progress.pill()->text().toStdString(), Fmt::speed(model.manager().totalSpeed()));
    EXPECT_DOUBLE_EQ(progress.pill()->fraction(), 0.25);

    model.manager().pause(a.id, false);
    runA->reportPaused();
    h.loop.advance(std::chrono::seconds(1));
    ASSERT_EQ(LiveFigures::retryingCount(model.manager().live()), 1);
    EXPECT_FALSE(progress.pill()->isVisible());
}

}  // namespace
}  // namespace kesto
