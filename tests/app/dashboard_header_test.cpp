/*
 * Checks the dashboard header first through static functions and then as a real widget. Width
 * snapping, layout choice, time left and the chart's threshold are fed from tables of plain
 * values. The widget tests build a model with ModelHarness and put a header on its parts; changes
 * go in through settings, menu actions or a run's report, and are read back as texts, icons and
 * visibility. Reports and scheduling pass through the harness's loop, which the tests run by hand
 * before they look. Each harness is declared before its header and so outlives it.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "app/kit/fmt.h"
#include "app/kit/quick_pill.h"
#include "app/model/interface_state.h"
#include "app/window/dashboard_header.h"
#include "app/window/speed_chart.h"
#include "app/window/speed_limit_menu.h"
#include "app/window/stat.h"
#include "app/window/when_done_menu.h"
#include "core/support/unicode.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;
using Layout = DashboardHeader::Layout;

TEST(DashboardHeaderLayout, ThreeLayoutsSwitchAtTheirSnappedBoundaries) {
    struct Case {
        double measured;
        double stored;
        Layout layout;
    };
    // The stored widths are the measured ones rounded down to a multiple of 8: 519.9 gives 64 * 8
    // = 512 and 703 gives 87 * 8 = 696. Both boundaries, 520 and 704, are themselves multiples of
    // 8, so snapping never carries a width across one.
    const Case cases[] = {
        {0, 0, Layout::compact},      {519.9, 512, Layout::compact}, {520, 520, Layout::medium},
        {527.9, 520, Layout::medium}, {703, 696, Layout::medium},    {704, 704, Layout::wide},
        {1200, 1200, Layout::wide},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DashboardHeader::snapWidth(c.measured), c.stored) << c.measured;
        EXPECT_EQ(DashboardHeader::layoutFor(DashboardHeader::snapWidth(c.measured)), c.layout)
            << c.measured;
    }

    ModelHarness h;
    AppModel& model = h.build();
    DashboardHeader header(model.parts());
    // The rows below give content widths, but resize takes the outer width. The difference is
    // measured once at 600 and reused, which holds only while the padding is the same at each
    // width tried.
    const int padding = static_cast<int>(600 - DashboardHeader::contentWidth(600));
    struct Sized {
        int content;
        Layout layout;
        bool chart;
        bool iconOnly;
    };
    const Sized sized[] = {
        {519, Layout::compact, false, true},
        {520, Layout::medium, false, false},
        {703, Layout::medium, false, false},
        {704, Layout::wide, true, false},
    };
    // A visible widget gets its resize event at once, while a hidden one gets it only when shown,
    // so the layout could not be read right after each resize.
    header.show();
    for (const Sized& s : sized) {
        header.resize(s.content + padding, header.heightForWidth(s.content + padding));
        EXPECT_EQ(header.currentLayout(), s.layout) << s.content;
        EXPECT_EQ(header.chart()->isVisibleTo(&header), s.chart) << s.content;
        EXPECT_EQ(header.schedulePill()->iconOnly(), s.iconOnly) << s.content;
        // The pill's text is its tooltip exactly when it is hidden.
        EXPECT_EQ(header.schedulePill()->toolTip().contains(header.schedulePill()->label()),
                  s.iconOnly)
            << s.content;
    }
}

// Builds a running item with one range whose end is inclusive, hence total - 1. Each call makes a
// new id, and the live figures are keyed by that id.
DownloadItem active(int64_t total, int64_t received) {
    DownloadItem item(Uuid::make(), *Url::parse("http://127.0.0.1:1/f"), "f", "/tmp", {});
    item.state = DownloadState::downloading;
    item.totalBytes = total;
    item.segments = {Segment{0, total - 1, received}};
    return item;
}

TEST(DashboardHeaderEta, NeverShorterThanTheSlowestRunningDownload) {
    const DownloadItem fast = active(2'000'000, 1'000'000);
    const DownloadItem slow = active(10'000'000, 1'000'000);
    DownloadItem unknown = active(1, 0);
    unknown.totalBytes.reset();
    DownloadItem queued = active(10'000'000, 0);
    queued.state = DownloadState::queued;
    struct Case {
        const char* what;
        std::vector<DownloadItem> items;
        LiveFigures::View live;
        double total;
        std::optional<double> eta;
    };
    // With 1'000'000 bytes left fast needs 1 s at 1e6 B/s, and slow needs 9 s for its 9'000'000.
    // Together 10'000'000 bytes at 2e6 B/s take 5 s, so the first row answers 9 and the rows where
    // slow has no usable speed fall back to 5. Counting the 1 B/s entry would give 9'000'000 s
    // instead.
    const Case cases[] = {
        {"slowest wins", {fast, slow}, {{fast.id, {1e6}}, {slow.id, {1e6}}}, 2e6, 9.0},
        {"no speed entry never raises it", {fast, slow}, {{fast.id, {1e6}}}, 2e6, 5.0},
        {"an entry without a speed never raises it",
         {fast, slow},
         {{fast.id, {1e6}}, {slow.id, RunView{std::nullopt, 0, true}}},
         2e6,
         5.0},
        {"an entry of 1 B/s never raises it", {fast, slow}, {{slow.id, {1.0}}}, 2e6, 5.0},
        {"1 B/s in total is no estimate", {fast}, {{fast.id, {1.0}}}, 1.0, std::nullopt},
        {"unknown sizes leave nothing", {unknown}, {{unknown.id, {5e6}}}, 5e6, std::nullopt},
        {"queued items are not running", {queued}, {}, 5e6, std::nullopt},
        {"nothing", {}, {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DashboardHeader::eta(c.items, c.live, c.total), c.eta) << c.what;
    }
}

TEST(SpeedChartPlaceholder, StandsInBelowOneKilobytePerSecond) {
    struct Case {
        std::vector<double> values;
        bool placeholder;
    };
    // A single high sample among 90 decides the matter, so the threshold applies to the peak and
    // not to an average or the latest value. 1023 and 1024 sit on either side of it.
    std::vector<double> peak1023(90, 0.0), peak1024(90, 0.0);
    peak1023[40] = 1023;
    peak1024[40] = 1024;
    const Case cases[] = {
        {std::vector<double>(90, 0.0), true},
        {peak1023, true},
        {peak1024, false},
        {{}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpeedChart::showsPlaceholder(c.values), c.placeholder);
    }
    EXPECT_EQ(SpeedChart::top(peak1024), 1024);
    EXPECT_EQ(SpeedChart::peakText(peak1024).toStdString(), L("đỉnh %@", Fmt::speed(1024)));
}

TEST(DashboardHeaderPills, FollowTheSettingsAndWriteThem) {
    ModelHarness h;
    AppModel& model = h.build();
    DashboardHeader header(model.parts());
    auto& manager = h.manager();
    EXPECT_EQ(header.schedulePill()->label().toStdString(), L("Hẹn giờ tải"));
    EXPECT_FALSE(header.schedulePill()->on());
    manager.updateSettings([](KestoSettings& s) {
        s.scheduleOn = true;
        // Minutes since midnight: 75 is one hour and 15 minutes, shown as 01:15.
        s.scheduleStart = 75;
    });
    EXPECT_EQ(header.schedulePill()->label().toStdString(), L("Hẹn %@", "01:15"));
    EXPECT_TRUE(header.schedulePill()->on());
    header.schedulePill()->click();
    EXPECT_TRUE(model.ui().showSchedule());

    SpeedLimitMenu& limit = *header.limitMenu();
    EXPECT_EQ(limit.label().toStdString(), L("Không giới hạn"));
    // The menu is filled by hand because the test never opens it. An icon marks the choice in
    // force, here the first entry, no limit.
    limit.rebuildMenu();
    ASSERT_EQ(limit.menu().actions().size(), 7);
    EXPECT_FALSE(limit.menu().actions()[0]->icon().isNull());
    // Entry 5 writes 5120 KB/s, which the label shows as 5120 / 1024 = 5 MB/s.
    limit.menu().actions()[5]->trigger();
    EXPECT_EQ(manager.settings().speedLimitKBps, 5120);
    EXPECT_EQ(limit.label().toStdString(), L("Tối đa %@", "5 MB/s"));
    EXPECT_TRUE(limit.on());
    manager.updateSettings([](KestoSettings& s) { s.speedLimitKBps = 300; });
    limit.rebuildMenu();
    EXPECT_EQ(limit.label().toStdString(), L("Tối đa %@", "300 KB/s"));
    // 300 KB/s can be set but is not among the menu's entries, so no entry may carry the mark.
    for (QAction* action : limit.menu().actions()) {
        EXPECT_TRUE(action->icon().isNull()) << action->text().toStdString();
    }

    WhenDoneMenu& done = *header.whenDoneMenu();
    EXPECT_EQ(done.label().toStdString(), L("Khi xong: %@", "—"));
    EXPECT_FALSE(done.on());
    done.rebuildMenu();
    // The section title comes first.
    ASSERT_EQ(done.menu().actions().size(), 5);
    // Index 0 is the title, so index 3 is the third of the four choices.
    done.menu().actions()[3]->trigger();
    EXPECT_EQ(manager.settings().whenDone, "sleep");
    EXPECT_EQ(done.label().toStdString(), L("Khi xong: %@", unicode::lowercased(L("Cho máy ngủ"))));
    EXPECT_TRUE(done.on());
}

TEST(DashboardHeaderFigures, CountsTodayAndTimeLeft) {
    ModelHarness h;
    auto a = h.item("a.bin");
    auto b = h.item("b.bin");
    auto c = h.item("c.bin");
    // The lambda is called on the spot: it takes the harness's own settings and changes only the
    // limit. With one slot for three items, one runs and two wait.
    AppModel& model = h.build({a, b, c}, [&] {
        KestoSettings s = h.settings();
        s.maxConcurrent = 1;
        return s;
    }());
    DashboardHeader header(model.parts());
    h.loop.runPending();
    EXPECT_EQ(header.speedLabel()->text().toStdString(), "0 KB/s");
    EXPECT_EQ(header.activeStat()->text().toStdString(), L("%@ đang tải", 1));
    EXPECT_EQ(header.waitingStat()->text().toStdString(), L("%@ chờ", 2));
    EXPECT_FALSE(header.waitingStat()->isHidden());
    EXPECT_TRUE(header.etaStat()->isHidden());
    EXPECT_EQ(header.todayStat()->text().toStdString(), L("Hôm nay %@", Fmt::bytes(0)));

    // A download that only waits out a back-off gives its slot to the next
    // one: it is shown waiting, not downloading.
    auto run = h.factory->of(a.id);
    run->report(run->with(DownloadState::downloading), 0, RunReport::Wait::backoff);
    h.loop.runPending();
    h.loop.advance(std::chrono::milliseconds(100));
    // The counts stay at 1 and 2 after the switch, because b takes the slot while a joins c in
    // waiting. Only this check shows that a second run was really started.
    ASSERT_EQ(h.factory->madeFor(b.id), 1u);
    EXPECT_EQ(header.activeStat()->text().toStdString(), L("%@ đang tải", 1));
    EXPECT_EQ(header.waitingStat()->text().toStdString(), L("%@ chờ", 2));
}

// The card is drawn once and kept: after a resize, and after a change of
// the figures on it, the header looks as one made afresh in that state.
TEST(DashboardHeaderCard, KeptCardFollowsSizeAndFigures) {
    ModelHarness h;
    AppModel& model = h.build({h.item("a.bin")});
    h.loop.runPending();
    DashboardHeader kept(model.parts());
    // Each grab makes the header draw itself, so a kept card exists before the size or the figures
    // change. Without these a stale card could not show up in the final comparison.
    for (const int width : {900, 600, 1000}) {
        kept.resize(width, kept.heightForWidth(width));
        kept.grab();
    }
    h.manager().pauseAll(false);
    h.loop.runPending();
    DashboardHeader fresh(model.parts());
    // Images of different sizes never compare equal, so the new header takes the size of the kept
    // one.
    fresh.resize(kept.size());
    EXPECT_EQ(kept.activeStat()->text(), fresh.activeStat()->text());
    EXPECT_EQ(kept.grab().toImage(), fresh.grab().toImage());
}

}  // namespace
}  // namespace kesto
