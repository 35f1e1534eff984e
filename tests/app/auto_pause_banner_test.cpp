/*
 * Checks which banner the window shows when the manager pauses downloads or slows them for a call,
 * and that the banner goes away again. System conditions enter through the harness's onChange, the
 * manager takes them in, and the loop's pending work runs before the banner is read. The table
 * test builds a new harness, item and banner for each case, so no setting or condition carries
 * over. It compares the banner both with the static rule and with the expected icon and text.
 */
#include "app/window/auto_pause_banner.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "app/kit/fmt.h"
#include "support/model_harness.h"
#include "support/watched_model.h"

namespace kesto {
namespace {

using test::ModelHarness;
using Snapshot = DownloadManager::Snapshot;

// What the banner says over the manager's pause reason, the call state and
// the running items: first rule that holds, at most one banner.
TEST(AutoPauseBannerRule, FirstRuleThatHoldsPicksTheBanner) {
    // The two banners differ in icon and in where their text comes from: a pause shows the
    // manager's own reason, a call shows a sentence built around the speed limit.
    enum class Expect { none, pause, call };
    struct Case {
        const char* name;
        Snapshot conditions;
        std::function<void(KestoSettings&)> settings;
        // Start the one item and let it report bytes (probing or downloading).
        bool running;
        Expect expect;
        std::string text;  // the reason or the call limit the banner names
    };
    // Each snapshot changes only the fields its condition needs; the rest keep the defaults, under
    // which the "all well" case shows no banner.
    auto offline = [] {
        Snapshot s;
        s.networkUp = false;
        return s;
    }();
    auto metered = [] {
        Snapshot s;
        s.expensive = true;
        return s;
    }();
    // 15 percent pauses under the untouched settings but not once a case lowers the bar to 10, so
    // one snapshot serves both sides of the limit.
    auto lowBattery = [] {
        Snapshot s;
        s.onBattery = true;
        s.batteryPercent = 15;
        return s;
    }();
    auto inCall = [] {
        Snapshot s;
        s.micInUse = true;
        return s;
    }();
    // Holds both conditions at once, to show that the pause reason is chosen before the call.
    auto offlineInCall = offline;
    offlineInCall.micInUse = true;
    auto keep = [](KestoSettings&) {};
    const std::vector<Case> cases = {
        {"all well", Snapshot{}, keep, true, Expect::none, ""},
        {"network lost", offline, keep, false, Expect::pause,
         "Mất mạng — sẽ tự tải tiếp khi có mạng"},
        {"metered network", metered, keep, false, Expect::pause,
         "Đang dùng mạng tính phí (4G/điểm phát) — tạm dừng để tiết kiệm dung lượng"},
        {"metered, allowed", metered, [](KestoSettings& s) { s.pauseOnExpensiveNetwork = false; },
         true, Expect::none, ""},
        {"low battery", lowBattery, keep, false, Expect::pause,
         "Pin còn 15% — tạm dừng tới khi cắm sạc"},
        {"low battery above the bar", lowBattery,
         [](KestoSettings& s) { s.lowBatteryPercent = 10; }, true, Expect::none, ""},
        {"call while downloading", inCall, keep, true, Expect::call, "300 KB/s"},
        {"call limit in megabytes", inCall, [](KestoSettings& s) { s.callLimitKBps = 1024; }, true,
         Expect::call, "1 MB/s"},
        {"call with nothing running", inCall, keep, false, Expect::none, ""},
        {"call, yielding switched off", inCall,
         [](KestoSettings& s) { s.yieldDuringCalls = false; }, true, Expect::none, ""},
        {"pause reason wins over a call", offlineInCall, keep, true, Expect::pause,
         "Mất mạng — sẽ tự tải tiếp khi có mạng"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h;
        // The item starts paused, so nothing runs unless the case resumes it.
        DownloadItem item = h.item("a.bin", DownloadState::paused);
        item.totalBytes = 1'000'000;
        // The range includes its end: 0 to 999,999 is the 1,000,000 bytes of totalBytes.
        item.segments = {Segment{0, 999'999, 0}};
        AppModel& model = test::buildWatched(h, {item});
        h.manager().updateSettings(c.settings);
        AutoPauseBanner banner(model.parts());
        if (c.running) {
            // The pending work has to run after the resume before the factory is asked for the
            // item's downloader.
            h.manager().resume(item.id, false);
            h.loop.runPending();
            auto downloader = h.factory->of(item.id);
            ASSERT_TRUE(downloader);
            // The report is a changed copy of the downloader's item: now downloading, with 1000
            // bytes received in its only segment.
            DownloadItem now = downloader->item;
            now.state = DownloadState::downloading;
            now.segments[0].received = 1000;
            downloader->report(now, 1000);
            h.loop.runPending();
        }
        // The conditions change last, after the item has started, so that the case combining a
        // lost network with a call begins with a running download.
        h.conditions->onChange(c.conditions);
        h.loop.runPending();

        // Works the rule out afresh from the manager; a banner that missed the last change would
        // differ from it.
        const auto rule = AutoPauseBanner::rule(h.manager());
        EXPECT_EQ(banner.content(), rule);
        EXPECT_EQ(banner.isHidden(), !rule.has_value());
        switch (c.expect) {
            case Expect::none:
                EXPECT_FALSE(rule.has_value());
                break;
            case Expect::pause:
                ASSERT_TRUE(rule.has_value());
                EXPECT_EQ(rule->icon, "pause.circle.fill");
                EXPECT_EQ(rule->text, c.text);
                // Ties the banner's text to the manager, which must give the very same reason.
                EXPECT_EQ(h.manager().pausedReason(), c.text);
                break;
            case Expect::call:
                ASSERT_TRUE(rule.has_value());
                EXPECT_EQ(rule->icon, "phone.fill");
                EXPECT_EQ(rule->text, L("Bạn đang gọi video/họp — đang tải chậm lại (%@) để "
                                        "cuộc gọi không giật.",
                                        c.text));
                // Ties the table's text to the setting in force: a limit of 1024 must read "1
                // MB/s", and the untouched setting "300 KB/s".
                EXPECT_EQ(Fmt::limit(h.manager().settings().callLimitKBps), c.text);
                break;
        }
        if (rule) {
            // The banner shows the finished text unchanged.
            auto* text = banner.findChild<QLabel*>(QStringLiteral("bannerText"));
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text().toStdString(), rule->text);
        }
    }
}

TEST(AutoPauseBannerRule, GoesWhenItsConditionEnds) {
    ModelHarness h;
    AppModel& model = test::buildWatched(h, {h.item("a.bin", DownloadState::queued)});
    AutoPauseBanner banner(model.parts());
    Snapshot offline;
    offline.networkUp = false;
    h.conditions->onChange(offline);
    h.loop.runPending();
    // The banner has to be seen first, or the checks after the network returns would pass even if
    // it had never appeared.
    ASSERT_TRUE(banner.content().has_value());
    EXPECT_FALSE(banner.isHidden());
    // A default snapshot has the network up, which ends the only reason for the pause.
    h.conditions->onChange(Snapshot{});
    h.loop.runPending();
    EXPECT_FALSE(banner.content().has_value());
    EXPECT_TRUE(banner.isHidden());
}

}  // namespace
}  // namespace kesto
