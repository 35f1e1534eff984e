/*
 * Drives the download manager through scripted downloaders on a loop that the test turns by hand,
 * and checks the list, the slots, the counters, the notices to observers and the files on disk. A
 * test makes items with the harness, builds the manager over them and picks up the downloader made
 * for an item. A report is posted, not delivered: it reaches the manager when the loop runs.
 * Advancing virtual time brings the one-second tick, which updates speeds, counts today's bytes
 * and saves the list, and ends delays and waits. Disk writes finish on their own, so tests flush
 * before reading a file.
 */
#include "core/engine/download_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/engine/partial_marks.h"
#include "core/model/file_category.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/manual_loop.h"
#include "core/support/user_defaults.h"
#include "support/manager_harness.h"
#include "support/scoped_env.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

using namespace test;

// ---------------------------------------------------------------------------
// Reports of downloaders

enum class Reporter {
    // The run still holds the item's slot, so its word decides the listed state, and a report that
    // ends it frees the slot for the next item.
    current,
    // The slot went to a prioritized item and the listed item is queued again. A failure or a
    // pause reported now leaves it queued; a completion still finishes it.
    preempted,
    // Reached by the same steps as the case above; what differs is the report, which still says
    // downloading although the run was told to pause.
    preemptedStillRunning,
    // The item itself was paused. The manager has given the run up but still takes in its last
    // report.
    released,
    // The old run did not end in time, so a second run of the same item is going. The old one's
    // failure no longer counts, while its completion does.
    releasedWhileNewerRuns,
    // Stopped by the loss of the network and not by a pause of the item, so the item is listed as
    // queued and can go on by itself later.
    releasedWhileAutoPaused
};

// Each row brings the run of a into one of the positions above, lets it report once and compares
// what the manager did. For example, in the row for a pre-empted run that failed, b already holds
// the only slot; a reports a failure with 10 bytes, yet stays queued with its partial file,
// nothing is announced as finished and no further downloader is made.
TEST(DownloadManagerUpdate, ReportCasesByReporterAndState) {
    struct Case {
        const char* what;
        Reporter reporter;
        DownloadState reported;
        int64_t received;
        DownloadState listed;  // the item's state afterwards
        // For a current run a failure and an expired link are announced as an end just like a
        // completion, while a pause is not. Of the runs that lost their slot, a completion alone
        // is announced.
        bool finished;
        // True in one row: the completion of a current run. A late completion from a released or
        // pre-empted run does not go through this step.
        bool quarantined;
        // True when the report ends a current run. A run that was let go earlier gets no such call
        // from its last report.
        bool invalidated;
        // False in two rows: a failure with nothing received, where the file holds nothing worth
        // keeping, and a late completion beside a newer run, whose partial file has become
        // useless.
        bool partialKept;
        bool nextStarted;  // the other queued item got a downloader
    };
    using S = DownloadState;
    const Case cases[] = {
        {"current, progress", Reporter::current, S::downloading, 10, S::downloading, false, false,
         false, true, false},
        {"current, paused", Reporter::current, S::paused, 10, S::paused, false, false, true, true,
         true},
        {"current, completed", Reporter::current, S::completed, 1000, S::completed, true, true,
         true, true, true},
        {"current, failed with nothing received", Reporter::current, S::failed, 0, S::failed, true,
         false, true, false, true},
        {"current, failed after some bytes", Reporter::current, S::failed, 10, S::failed, true,
         false, true, true, true},
        {"current, link expired", Reporter::current, S::needsNewLink, 10, S::needsNewLink, true,
         false, true, true, true},
        {"pre-empted, completed", Reporter::preempted, S::completed, 1000, S::completed, true,
         false, false, true, false},
        {"pre-empted, failed", Reporter::preempted, S::failed, 10, S::queued, false, false, false,
         true, false},
        {"pre-empted, paused", Reporter::preempted, S::paused, 10, S::queued, false, false, false,
         true, false},
        {"pre-empted, still running", Reporter::preemptedStillRunning, S::downloading, 10,
         S::queued, false, false, false, true, false},
        {"released after a pause, completed", Reporter::released, S::completed, 1000, S::completed,
         true, false, false, true, false},
        {"released after a pause, paused", Reporter::released, S::paused, 10, S::paused, false,
         false, false, true, false},
        {"released, newer run going, completed", Reporter::releasedWhileNewerRuns, S::completed,
         1000, S::completed, true, false, false, false, false},
        {"released, newer run going, failed", Reporter::releasedWhileNewerRuns, S::failed, 10,
         S::downloading, false, false, false, true, false},
        {"released by automatic pause, paused", Reporter::releasedWhileAutoPaused, S::paused, 10,
         S::queued, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // With a single slot, a runs and b waits, so a new downloader for b shows that the report
        // freed the slot.
        KestoSettings settings = h.limited(1);
        DownloadItem a = h.item("a.bin");
        DownloadItem b = h.item("b.bin");
        h.build({a, b}, settings);
        ASSERT_EQ(h.factory->all.size(), 1u);
        auto first = h.factory->of(a.id);
        // The file is made by hand so that its absence at the end can come from nothing but a
        // deletion by the manager.
        h.touch(a.partPath());
        std::shared_ptr<ScriptedDownloader> reporter = first;
        size_t madeBefore = 0;
        switch (c.reporter) {
            case Reporter::current:
                break;
            case Reporter::preempted:
            case Reporter::preemptedStillRunning:
                // The old run is told to pause at once, but its last report is still to come; the
                // item is listed as queued in the meantime.
                h.manager->prioritize(b.id);  // a gives up its slot to b
                h.loop.runPending();
                ASSERT_EQ(first->pauses, 1);
                ASSERT_EQ(h.find(a.id).state, S::queued);
                break;
            case Reporter::released:
                h.manager->pause(a.id, true);
                break;
            case Reporter::releasedWhileNewerRuns:
                h.manager->pause(a.id, true);
                // Without this pause b would be queued ahead for the single slot, and a could not
                // get a second run in it.
                h.manager->pause(b.id, true);
                h.manager->resume(a.id, true);
                // A new run waits for the old one's last report, but not
                // for ever.
                ASSERT_EQ(h.factory->madeFor(a.id), 1u);
                h.loop.advance(16s);
                ASSERT_EQ(h.factory->madeFor(a.id), 2u);
                break;
            case Reporter::releasedWhileAutoPaused:
                // A lost network stops the whole queue, so b gets no downloader either, although a
                // has stopped.
                h.send({.networkUp = false});
                ASSERT_EQ(h.find(a.id).state, S::queued);
                break;
        }
        // Counted after the setup, because pre-empting or pausing a may already have started b.
        // What matters is a downloader made because of the report.
        madeBefore = h.factory->madeFor(b.id);
        const DownloadItem report = reporter->with(c.reported, c.received);
        reporter->report(report, c.received);
        h.loop.runPending();
        // Partial files are deleted after a delay, so checking them straight after the report
        // would pass for a file that is about to go.
        h.loop.advance(1500ms);  // delayed deletions

        EXPECT_EQ(h.find(a.id).state, c.listed);
        // While a newer run is going, the old run's report must not overwrite the listed segments,
        // which now describe the newer run's progress. A completion is the exception: the file is
        // whole, so the old run's copy is taken over.
        const bool ignored = c.reporter == Reporter::releasedWhileNewerRuns &&
                             c.reported != DownloadState::completed;
        EXPECT_EQ(h.find(a.id).segments == report.segments, !ignored);
        EXPECT_EQ(h.finished.size(), c.finished ? 1u : 0u);
        EXPECT_EQ(h.quarantined.size(), c.quarantined ? 1u : 0u);
        EXPECT_EQ(first->invalidations, c.invalidated ? 1 : 0);
        EXPECT_EQ(fs::exists(a.partPath()), c.partialKept);
        EXPECT_EQ(h.factory->madeFor(b.id) > madeBefore, c.nextStarted);
    }
}

// The report is already waiting in the loop when the manager is destroyed. Running the loop
// afterwards must neither reach into the dead manager nor announce a finish.
TEST(DownloadManagerUpdate, ReportsOfADroppedDownloaderOrManagerAreIgnored) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    auto downloader = h.factory->of(a.id);
    downloader->report(downloader->with(DownloadState::completed, 1000));
    // The reset has to stand between the report and runPending: earlier there would be no report
    // on its way, and later the completion would already have been handled.
    h.manager.reset();
    h.loop.runPending();
    EXPECT_TRUE(h.finished.empty());
}

// A late completion merges the downloader's copy, whose file name may have
// changed at claim time; the newer run's partial file to throw away is the
// listed item's, and another item's live file is never touched.
TEST(DownloadManagerUpdate, LateCompletionDeletesOnlyTheNewerRunsPartialFile) {
    Harness h;
    KestoSettings settings = h.limited(1);
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin", DownloadState::paused);
    // This is the file at risk: the late report below carries b's name, so a deletion that went by
    // the reported name would hit it.
    h.touch(b.partPath());
    h.build({a, b}, settings);
    auto first = h.factory->of(a.id);
    // Pausing and resuming leaves the item queued behind its own old run, which never sends a last
    // report in this test.
    h.manager->pause(a.id, false);
    h.manager->resume(a.id, false);
    h.loop.advance(16s);  // the first run never ends: a second run of a starts
    ASSERT_EQ(h.factory->madeFor(a.id), 2u);
    h.touch(a.partPath());
    DownloadItem report = first->with(DownloadState::completed, 1000);
    // From here the reported copy and the listed item give different partial paths: the copy's is
    // that of b, the listed item's is still that of a.
    report.fileName = "b.bin";
    first->report(report);
    h.loop.runPending();
    // The second run is stopped, since the first one has already delivered the whole file.
    EXPECT_EQ(h.factory->of(a.id)->pauses, 1);
    h.loop.advance(1500ms);
    EXPECT_FALSE(fs::exists(a.partPath()));
    EXPECT_TRUE(fs::exists(b.partPath()));
    EXPECT_EQ(h.find(a.id).fileName, "b.bin");

    // Claimed again by the time the delay is over: kept.
    DownloadItem c = h.item("c.bin");
    // Item a is complete and b is paused, so the single slot is free and the restored c starts at
    // once.
    h.manager->restore(c, 0, false);
    auto firstC = h.factory->of(c.id);
    h.manager->pause(c.id, false);
    h.manager->resume(c.id, false);
    h.loop.advance(16s);
    h.touch(c.partPath());
    // Stands for a live downloader that holds this path. The deletion must respect the claim even
    // though the same steps removed a's file above.
    h.factory->claimed.insert(c.partPath());
    firstC->report(firstC->with(DownloadState::completed, 1000));
    h.loop.runPending();
    h.loop.advance(1500ms);
    EXPECT_TRUE(fs::exists(c.partPath()));
}

// A final report for an item that was taken out of the list (undo pending)
// must still free the downloader's entries, or the restored item would never
// start again.
TEST(DownloadManagerUpdate, FinalReportOfAnUnlistedItemStillFreesItsEntries) {
    Harness h;
    KestoSettings settings = h.limited(1);
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin");
    h.build({a, b}, settings);
    auto first = h.factory->of(a.id);
    // The pre-empted run of a is now one the manager waits for before it makes another for the
    // same item.
    h.manager->prioritize(b.id);  // a is pre-empted into the stopping table
    const auto detached = h.manager->detach(a.id);
    ASSERT_TRUE(detached);
    // At this moment the list has no item with this identifier, so the report cannot be merged
    // into anything; it must still end the wait for this run.
    first->report(first->with(DownloadState::paused, 10));
    h.loop.runPending();
    // Frees the only slot, so that nothing but a leftover entry of the old run could keep the
    // restored item from starting.
    h.manager->pause(b.id, false);
    h.manager->restore(detached->item, detached->index, true);
    h.loop.runPending();
    // The second run starts without any advance of time. Were the old run still waited for, this
    // would need the long wait used in the tests above.
    EXPECT_EQ(h.factory->madeFor(a.id), 2u);
    EXPECT_EQ(h.find(a.id).state, DownloadState::downloading);
}

// A paused run's last report is posted after the manager has let go of the
// run; it still carries the bytes written since the previous report, which
// must reach the item and today's count rather than be fetched again.
TEST(DownloadManagerUpdate, APausedRunsLastReportIsKeptAfterTheRunIsReleased) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    std::weak_ptr<test::ScriptedDownloader> run = h.factory->of(a.id);
    // The factory keeps a strong reference to what it made. With that gone, the weak pointer tells
    // whether the manager itself still holds the run.
    h.factory->all.clear();  // only the manager holds the run now
    h.manager->pause(a.id, false);
    ASSERT_FALSE(run.expired());
    // Each lock gives a temporary owner that ends with this statement, so the test does not keep
    // the run alive past its report.
    run.lock()->report(run.lock()->with(DownloadState::paused, 600), 600);
    h.loop.runPending();
    EXPECT_TRUE(run.expired());  // released once its last word is in
    EXPECT_EQ(h.find(a.id).state, DownloadState::paused);
    EXPECT_EQ(h.find(a.id).downloadedBytes(), 600);
    // The report has already reached the item, but today's count takes its bytes in at the tick:
    // before it the count stands as it was, after it it is higher by 600.
    const int64_t before = h.manager->bytesToday();
    h.loop.advance(1s);
    EXPECT_EQ(h.manager->bytesToday(), before + 600);
}

// ---------------------------------------------------------------------------
// The queue

TEST(DownloadManagerQueue, FiveQueuedWithALimitOfThree) {
    // The first three of the list get the slots in list order, and each end lets in the next
    // queued item from the top. Starting from items 0, 1 and 2, the end of item 1 lets in item 3,
    // while item 4 waits to the end.
    Harness h;
    std::vector<DownloadItem> stored;
    for (int i = 0; i < 5; ++i) {
        stored.push_back(h.item("f" + std::to_string(i) + ".bin"));
    }
    // Items saved while probing or downloading come back queued.
    stored[1].state = DownloadState::downloading;
    stored[3].state = DownloadState::probing;
    h.build(stored);
    ASSERT_EQ(h.factory->all.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.factory->all[i]->item.id, stored[i].id);
        EXPECT_EQ(h.factory->all[i]->connections, 8);
        EXPECT_EQ(h.factory->all[i]->starts, 1);
        EXPECT_EQ(h.factory->limiters[i], h.manager->limiter());
    }
    EXPECT_EQ(h.find(stored[3].id).state, DownloadState::queued);
    h.manager->flush();
    // The saved form shows the item as queued too, so the stale probing state does not come back
    // at the next start.
    EXPECT_EQ(h.store.load().at(3).state, DownloadState::queued);
    auto second = h.factory->of(stored[1].id);
    second->report(second->with(DownloadState::completed, 1000));
    h.loop.runPending();
    ASSERT_EQ(h.factory->all.size(), 4u);
    EXPECT_EQ(h.factory->all[3]->item.id, stored[3].id);

    // A lower limit stops nothing and starts nothing new.
    h.manager->updateSettings([](KestoSettings& s) { s.maxConcurrent = 1; });
    auto first = h.factory->of(stored[0].id);
    // Items 0, 2 and 3 were running. With item 0 done two are left, still above the new limit of
    // one, so item 4 stays queued and item 2 is not stopped.
    first->report(first->with(DownloadState::completed, 1000));
    h.loop.runPending();
    EXPECT_EQ(h.factory->all.size(), 4u);
    EXPECT_EQ(h.factory->of(stored[2].id)->pauses, 0);
    EXPECT_EQ(h.find(stored[4].id).state, DownloadState::queued);
}

// A network loss puts running items back to queued, not paused, which is why its return may start
// them without being asked. It also retries items that failed because of the network, but not
// those that failed for another reason.
TEST(DownloadManagerQueue, NetworkLossPausesEverythingAndItsReturnResumes) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin");
    DownloadItem lost = h.item("lost.bin", DownloadState::failed);
    // This flag, and not the state or the message, sets the item apart from the other failed one
    // below, which stays failed.
    lost.networkFailure = true;
    lost.errorMessage = "Kết nối bị ngắt giữa chừng.";
    DownloadItem broken = h.item("broken.bin", DownloadState::failed);
    h.build({a, b, lost, broken});
    auto da = h.factory->of(a.id);
    auto db = h.factory->of(b.id);

    h.send({.networkUp = false});
    EXPECT_EQ(h.manager->pausedReason(), "Mất mạng — sẽ tự tải tiếp khi có mạng");
    EXPECT_EQ(da->pauses, 1);
    EXPECT_EQ(db->pauses, 1);
    EXPECT_EQ(h.find(a.id).state, DownloadState::queued);
    EXPECT_EQ(h.find(b.id).state, DownloadState::queued);
    // A speed left over from a stopped run would be shown as if data were still coming in.
    EXPECT_TRUE(std::ranges::none_of(
        h.manager->live(), [](const auto& entry) { return entry.second.speed.has_value(); }));

    h.send({.networkUp = true});
    EXPECT_EQ(h.manager->pausedReason(), std::nullopt);
    // This item has no old run to wait for, so it starts as soon as the network is back, ahead of
    // a and b.
    EXPECT_EQ(h.find(lost.id).state, DownloadState::downloading);
    // The released runs keep their items back until their last reports are
    // in, so that nothing they wrote is fetched again.
    EXPECT_EQ(h.factory->madeFor(a.id), 1u);
    // Both old runs now say they have ended, and with that each item gets its second downloader.
    da->reportPaused();
    db->reportPaused();
    h.loop.runPending();
    EXPECT_EQ(h.factory->madeFor(a.id), 2u);
    EXPECT_EQ(h.factory->madeFor(b.id), 2u);
    EXPECT_EQ(h.find(lost.id).errorMessage, "Kết nối bị ngắt giữa chừng.");  // left as it was
    EXPECT_EQ(h.find(broken.id).state, DownloadState::failed);
}

// Each row sends one snapshot to a manager with a running item and checks both the reason given
// and that the run was really stopped. The battery threshold is exclusive: at 20 % the download
// goes on, at 19 % it pauses and the message carries that number. An unknown percentage does not
// pause, and neither does a low one while charging.
TEST(DownloadManagerQueue, AutomaticPauseReasonsByConditionAndSetting) {
    struct Case {
        const char* what;
        DownloadManager::Snapshot snapshot;
        bool pauseOnExpensive;
        bool pauseOnBattery;
        std::optional<std::string> reason;
    };
    // An expensive and a constrained network share one setting and one message.
    const std::string metered =
        "Đang dùng mạng tính phí (4G/điểm phát) — tạm dừng để tiết kiệm dung lượng";
    const Case cases[] = {
        {"battery at the threshold",
         {.batteryPercent = 20, .onBattery = true},
         true,
         true,
         std::nullopt},
        {"battery below the threshold",
         {.batteryPercent = 19, .onBattery = true},
         true,
         true,
         "Pin còn 19% — tạm dừng tới khi cắm sạc"},
        {"battery low but charging",
         {.batteryPercent = 5, .onBattery = false},
         true,
         true,
         std::nullopt},
        {"battery percent unknown", {.onBattery = true}, true, true, std::nullopt},
        {"battery low, setting off",
         {.batteryPercent = 5, .onBattery = true},
         true,
         false,
         std::nullopt},
        {"expensive network", {.expensive = true}, true, true, metered},
        {"constrained network", {.constrained = true}, true, true, metered},
        {"expensive network, setting off",
         {.expensive = true, .constrained = true},
         false,
         true,
         std::nullopt},
        {"network down beats everything",
         {.networkUp = false, .expensive = true},
         false,
         false,
         "Mất mạng — sẽ tự tải tiếp khi có mạng"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        KestoSettings settings = h.settings();
        settings.pauseOnExpensiveNetwork = c.pauseOnExpensive;
        settings.pauseOnLowBattery = c.pauseOnBattery;
        DownloadItem a = h.item("a.bin");
        h.build({a}, settings);
        // Sent after the build, so the item already has a running downloader; its pause count then
        // shows whether this snapshot stopped it.
        h.send(c.snapshot);
        EXPECT_EQ(h.manager->pausedReason(), c.reason);
        EXPECT_EQ(h.factory->of(a.id)->pauses, c.reason ? 1 : 0);
    }
}

TEST(DownloadManagerQueue, WithoutWatchingNothingIsEverPausedAutomatically) {
    Harness h;
    // The last argument switches the watching off. The manager then neither starts the source of
    // conditions nor leaves a callback with it, and its own snapshot keeps the default values.
    h.build({}, std::nullopt, false);
    EXPECT_FALSE(h.conditions->started);
    EXPECT_FALSE(h.conditions->onChange);
    EXPECT_EQ(h.manager->conditions(), DownloadManager::Snapshot{});
}

// During a call, when yielding is switched on, the lower of the two limits applies: 500 against
// 300 gives 300 × 1024 = 307200 bytes per second, 200 against 300 gives 204800. A plain limit of 0
// means no limit, so there the call's 300 applies as it is. Without a call, or with yielding off,
// the plain limit stands.
TEST(DownloadManagerQueue, CallsLowerTheGlobalRate) {
    struct Case {
        int64_t limit;
        int64_t callLimit;
        bool yield;
        bool mic;
        double expected;  // bytes per second; 0 is no limit
    };
    const Case cases[] = {
        {500, 300, true, true, 300 * 1024},
        {200, 300, true, true, 200 * 1024},
        {0, 300, true, true, 300 * 1024},
        {500, 300, true, false, 500 * 1024},
        {0, 300, true, false, 0},
        {500, 300, false, true, 500 * 1024},
        {500, 0, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.limit << " " << c.callLimit << " " << c.yield << " " << c.mic);
        Harness h;
        KestoSettings settings = h.settings();
        settings.speedLimitKBps = c.limit;
        settings.callLimitKBps = c.callLimit;
        settings.yieldDuringCalls = c.yield;
        h.build({}, settings);
        h.send({.micInUse = c.mic});
        EXPECT_EQ(h.manager->limiter()->bytesPerSecond(), c.expected);
        // Follows the microphone and the setting, not the rate, so it is true even where the plain
        // limit was already the lower one.
        EXPECT_EQ(h.manager->yieldingForCall(), c.yield && c.mic);
        // The call ends: back to the plain limit.
        h.send({.micInUse = false});
        EXPECT_EQ(h.manager->limiter()->bytesPerSecond(), c.limit * 1024.0);
    }
}

// ---------------------------------------------------------------------------
// Tick, speeds, today's bytes, settings

TEST(DownloadManagerTick, SpeedsAreSmoothedAndDroppedWithTheirDownloader) {
    // The table is one story told tick by tick: 800 bytes in a second, then 400, then silence. The
    // first silent tick shows 400 / 2 = 200, and the second shows 0 at once instead of going on to
    // 100.
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    auto d = h.factory->of(a.id);
    // The first report alone is taken as the tick's; then the bytes between
    // the reports over the time between them; an idle tick halves, the next
    // one ends it.
    const std::vector<std::pair<int64_t, double>> ticks = {
        {800, 800}, {400, 400}, {0, 200}, {0, 0}};
    for (const auto& [bytes, speed] : ticks) {
        if (bytes > 0) {
            // The state carries the bytes received as a total, while the second argument carries
            // those new since the previous report; the speed is built from the latter.
            d->report(d->with(DownloadState::downloading, bytes), bytes);
            h.loop.runPending();
        }
        h.loop.advance(1s);
        EXPECT_EQ(h.manager->live().at(a.id).speed, speed) << bytes;
        EXPECT_EQ(h.manager->totalSpeed(), speed);
    }
    EXPECT_EQ(h.manager->live().at(a.id).idleTicks, 2);
    h.manager->pause(a.id, false);
    // Pausing clears the speed at once but leaves the entry in place; the next tick removes the
    // entry.
    EXPECT_FALSE(h.manager->live().at(a.id).speed) << "a paused item shows no speed";
    h.loop.advance(1s);
    EXPECT_TRUE(h.manager->live().empty());
}

// Runs report about every half second with the bytes since their previous
// report, so one tick sees one report and the next two. Held at a cap, alone
// or sharing it with a run that started later, the speed shown stays within
// 2 % of the cap.
TEST(DownloadManagerTick, ASpeedHeldAtACapIsShownAtTheCap) {
    // Counting bytes per tick would fail here: with a report each 0.55 s, a one-second tick finds
    // either one or two, which would show 0.55 or 1.1 times the cap. Dividing the bytes by the
    // time between the reports gives the true rate, whichever number a tick finds.
    const double cap = 2 * 1024 * 1024;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "two runs sharing the cap" : "one run");
        Harness h;
        std::vector<DownloadItem> items = {h.item("a.bin"), h.item("b.bin")};
        for (DownloadItem& item : items) {
            item.totalBytes = 1'000'000'000;
            item.acceptsRanges = true;
        }
        h.build(shared ? items : std::vector<DownloadItem>{items[0]});
        std::vector<int64_t> received(items.size(), 0);
        const auto report = [&](size_t which, double share) {
            auto run = h.factory->of(items[which].id);
            // The bytes a run gets in 0.55 s at its share of the cap: 1153433 for the whole of it,
            // 576716 for half. The factor must match the step of the loop below, or the simulated
            // runs would not be at the cap.
            const int64_t bytes = static_cast<int64_t>(cap * share * 0.55);
            received[which] += bytes;
            DownloadItem now = run->item;
            now.state = DownloadState::downloading;
            // One segment covers the whole file and carries the running total, so the item stays
            // consistent with the new bytes reported beside it.
            now.segments = {Segment{0, 999'999'999, received[which]}};
            run->report(now, bytes);
        };
        double lowest = INFINITY;
        double highest = 0;
        // A run's first report, as it starts, brings no bytes.
        report(0, 0);
        for (int i = 1; i <= 40; ++i) {
            // This step is out of phase with the tick on purpose, so that the number of reports
            // per tick keeps changing.
            h.loop.advance(550ms);
            // The second run starts a second in and takes half of the cap.
            const bool both = shared && i > 2;
            report(0, both ? 0.5 : 1.0);
            // At 1.1 s the second run reports its start with no bytes. From the next step on both
            // runs bring half each, so the sum stays at the cap.
            if (shared && i == 2) {
                report(1, 0);
            }
            if (both) {
                report(1, 0.5);
            }
            h.loop.runPending();
            // The first steps are left out, because the speeds are still settling after the start
            // and after the second run joins.
            if (i > 4) {
                lowest = std::min(lowest, h.manager->totalSpeed());
                highest = std::max(highest, h.manager->totalSpeed());
            }
        }
        // The total shown may pass the cap by 2 %, but may fall short of it by up to 10 %.
        EXPECT_LE(highest, cap * 1.02);
        EXPECT_GE(lowest, cap * 0.9);
    }
}

// Reports change the list in memory and the tick writes it. Five reports of 10 bytes thus end in
// one saved total of 50, and ticks without a change leave the disk alone.
TEST(DownloadManagerTick, ListIsSavedAtMostOncePerSecondAndOnlyWhenChanged) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    auto d = h.factory->of(a.id);
    for (int i = 1; i <= 5; ++i) {
        d->report(d->with(DownloadState::downloading, i * 10), 10);
    }
    h.loop.runPending();
    h.store.flush();
    // The file still holds the list as it was stored before the start, when the item was queued.
    EXPECT_EQ(h.store.load().at(0).state, DownloadState::queued);  // not saved yet
    h.loop.advance(1s);
    h.store.flush();
    EXPECT_EQ(h.store.load().at(0).downloadedBytes(), 50);
    // With the file gone, the ticks that follow would give themselves away by making it again.
    fs::remove(h.store.fileURL());
    h.loop.advance(3s);
    h.store.flush();
    EXPECT_FALSE(fs::exists(h.store.fileURL()));  // nothing changed, nothing written
}

// Turns a date on the local clock into a time point. The day of the count goes by local time, so a
// fixed UTC time would put midnight in the wrong place on machines in other zones. The C structure
// counts years from 1900 and months from 0, and the -1 leaves it to mktime whether daylight saving
// applies.
WallTime localTime(int year, int month, int day, int hour, int minute) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

// The count is stored with the day it belongs to. A stored count is taken over when its day is
// today, so 5000 read at the start plus 100 received makes 5100.
TEST(DownloadManagerTick, TodaysBytesRollOverAtMidnight) {
    Harness h;
    // Set before the manager is built, because the stored day is compared with the clock's day
    // when the count is first read.
    h.loop.setWallNow(localTime(2026, 3, 1, 23, 59));
    h.defaults.set("QKBytesTodayDay", "2026-3-1");
    h.defaults.set("QKBytesToday", 5000);
    DownloadItem a = h.item("a.bin");
    h.build({a});
    EXPECT_EQ(h.manager->bytesToday(), 5000);
    // The stamp has no leading zeros; the value stored above must have the same form, or it would
    // be taken for another day.
    EXPECT_EQ(DownloadManager::dayStamp(h.loop.wallNow()), "2026-3-1");
    auto d = h.factory->of(a.id);
    d->report(d->with(DownloadState::downloading, 100), 100);
    h.loop.advance(1s);
    EXPECT_EQ(h.manager->bytesToday(), 5100);
    EXPECT_EQ(h.defaults.integer("QKBytesToday"), 5100);

    // Idle past midnight: the count falls back to 0 without writing.
    h.loop.setWallNow(localTime(2026, 3, 2, 0, 0));
    h.loop.advance(1s);
    EXPECT_EQ(h.manager->bytesToday(), 0);
    // The stored day is still the old one. The zero comes from comparing days, not from a write,
    // so an idle night costs no disk access.
    EXPECT_EQ(h.defaults.string("QKBytesTodayDay"), "2026-3-1");

    // The first bytes of the new day start a new count.
    h.manager->addToday(300);
    EXPECT_EQ(h.manager->bytesToday(), 300);
    EXPECT_EQ(h.defaults.string("QKBytesTodayDay"), "2026-3-2");
    EXPECT_EQ(h.defaults.integer("QKBytesToday"), 300);
}

// Writes happen away from the loop, so a tick starts them and a later tick learns how they went.
// That is why the test goes in steps of a tick, a flush that waits for the writes, and another
// tick that hears the outcome.
TEST(DownloadManagerTick, SaveFailuresAreToldAndRetriedEveryTick) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    std::vector<DownloadManager::Field> heard;
    h.manager->addObserver([&](DownloadManager::Field f) { heard.push_back(f); });
    auto saveErrors = [&] { return std::ranges::count(heard, DownloadManager::Field::saveError); };
    EXPECT_FALSE(h.manager->saveError());

    // Folders where both files should be: every write fails.
    fs::remove(h.store.fileURL());
    fs::create_directories(h.store.fileURL() / "blocker");
    // This works because the defaults have not been written yet: create_directories throws when a
    // regular file is already in the place of the folder.
    fs::create_directories(h.defaults.file() / "blocker");
    auto d = h.factory->of(a.id);
    // One report is enough to give both files something to write: the list has a new state and
    // today's count has new bytes.
    d->report(d->with(DownloadState::downloading, 100), 100);
    h.loop.advance(1s);  // saves the list and today's bytes; both fail
    h.store.flush();
    h.defaults.flush();
    h.loop.advance(1s);  // hears of it
    ASSERT_TRUE(h.manager->saveError());
    // The message names the file that failed, so the prefix also shows that the list's failure is
    // among those told.
    EXPECT_TRUE(h.manager->saveError()->starts_with("Không lưu được: items.json: "))
        << *h.manager->saveError();
    // Today's bytes are written on their own thread as soon as they are
    // counted, so that file's failure may be told a tick before the list's.
    const auto told = saveErrors();
    EXPECT_GE(told, 1);
    EXPECT_LE(told, 2);
    h.store.flush();
    h.loop.advance(1s);  // still failing: no new notice
    // The same failure goes on, so observers are not told again each tick; a notice marks a change
    // of the error.
    EXPECT_EQ(saveErrors(), told);
    h.store.flush();  // the retries of this tick fail too
    h.defaults.flush();
    // That tick's writes are tried again too; they must be over before the
    // room comes back, or one file may be written and the other not.
    h.store.flush();
    h.defaults.flush();

    // Room again: the next ticks write without any new change, and say so.
    fs::remove_all(h.store.fileURL());
    fs::remove_all(h.defaults.file());
    h.store.flush();
    // This tick writes both files without a new report. The flushes wait for the writes, and the
    // tick after them finds both successful and clears the error.
    h.loop.advance(1s);
    h.store.flush();
    h.defaults.flush();
    h.loop.advance(1s);
    EXPECT_FALSE(h.manager->saveError());
    // The clearing is told as well, and once.
    EXPECT_EQ(saveErrors(), told + 1);
    ASSERT_EQ(h.store.load().size(), 1u);
    EXPECT_EQ(h.store.load().at(0).downloadedBytes(), 100);
    // A fresh object has to read the file, whereas asking the harness's own would give the value
    // it holds in memory even if the write had failed.
    EXPECT_EQ(UserDefaults(h.defaults.file()).integer("QKBytesToday"), 100);
}

// Setting an equal record still saves and applies it but tells observers nothing. A real change
// tells them of the settings first and then of the items, because the raised limit starts a
// download.
TEST(DownloadManagerSettings, EveryAssignmentRunsItsConsequencesButNotifiesOnlyChanges) {
    Harness h;
    KestoSettings settings = h.settings();
    settings.speedLimitKBps = 1;
    // No slots at the start, so the item waits until the limit goes to 2, and its start can be
    // traced to that assignment.
    settings.maxConcurrent = 0;
    DownloadItem a = h.item("a.bin");
    h.build({a}, settings);
    std::vector<DownloadManager::Field> heard;
    h.manager->addObserver([&](DownloadManager::Field f) { heard.push_back(f); });

    // Takes far more than the 1024 bytes a second this limit grants, which leaves the limiter in
    // debt. An assignment that filled it up again would wipe the debt out.
    h.manager->limiter()->take(5000);
    h.manager->setSettings(settings);  // equal record
    EXPECT_TRUE(heard.empty());
    // No refill: an assignment lets nothing through above the cap.
    EXPECT_LT(h.manager->limiter()->available(), 0);
    // Saved as is (read back, the 0 would be brought into its control's range).
    EXPECT_EQ(h.defaults.string(std::string(KestoSettings::defaultsKey)), settings.jsonText());

    settings.maxConcurrent = 2;
    settings.shareUsage = true;
    h.manager->setSettings(settings);
    EXPECT_EQ(heard,
              (std::vector{DownloadManager::Field::settings, DownloadManager::Field::items}));
    EXPECT_EQ(h.factory->madeFor(a.id), 1u);  // scheduled
    // The assignment that turns sharing on is counted itself, so the new value is in force before
    // the counting.
    EXPECT_EQ(h.usageCount("set.network"), 1);

    // Turning sharing off counts nothing and forgets the counts.
    settings.shareUsage = false;
    settings.speedLimitKBps = 7;
    h.manager->setSettings(settings);
    // The count of 1 from before is gone, and the change of the speed limit made in the same
    // assignment is not counted.
    EXPECT_EQ(h.usageCount("set.network"), 0);
    EXPECT_EQ(h.usageCount("speed.global"), 0);
}

// A rename works on finished items and moves the file on disk along with the listed name. The
// extension stays as it was, and a taken name gets a number before the extension instead of
// replacing the other file.
TEST(DownloadManagerSettings, RenameKeepsTheExtensionAndNeverOverwrites) {
    Harness h;
    DownloadItem clip = h.item("clip.mp4", DownloadState::completed);
    DownloadItem queued = h.item("q.mp4");
    h.touch(clip.destinationURL());
    h.touch(h.downloads() / "holiday.mp4");
    // The lambda is called on the spot and gives settings without slots, so the queued item is
    // still queued when its rename is refused.
    h.build({clip, queued}, [&] {
        KestoSettings s = h.settings();
        s.maxConcurrent = 0;
        return s;
    }());
    EXPECT_EQ(h.manager->rename(queued.id, "x"), std::nullopt);
    EXPECT_EQ(h.manager->rename(Uuid::make(), "x"), std::nullopt);
    // Asking for the name it already has returns it unchanged. The item's own file does not count
    // as a name that is taken, or the answer would be a numbered copy.
    EXPECT_EQ(h.manager->rename(clip.id, "clip"), "clip.mp4");
    EXPECT_EQ(h.manager->rename(clip.id, "holiday"), "holiday (2).mp4");
    EXPECT_TRUE(fs::exists(h.downloads() / "holiday (2).mp4"));
    EXPECT_TRUE(fs::exists(h.downloads() / "holiday.mp4"));
    EXPECT_FALSE(fs::exists(h.downloads() / "clip.mp4"));
    EXPECT_EQ(h.find(clip.id).fileName, "holiday (2).mp4");
}

// A name from the user or from the local model passes the rule every other
// name passes, and the kept extension still fits beside a long one.
TEST(DownloadManagerSettings, RenameCleansTheNameAndKeepsItWithinWhatTheDiskTakes) {
    // A long extension takes room from the name. A wide letter is three bytes, so 74 of them and
    // the 17 bytes of dot and extension make 239 bytes, and 78 with .mp4 make 238. Both stay below
    // the 255 bytes common Linux file systems allow for a name, with room for a copy number, and
    // the cut falls between letters, not inside one.
    const std::string sixteen = "abcdefghijklmnop";
    const auto wide = [](int letters) {
        std::string text;
        for (int i = 0; i < letters; ++i)
            text += "\u1EC7";  // three bytes
        return text;
    };
    struct Case {
        const char* what;
        std::string file;
        std::string asked;
        std::string name;
    };
    // In the first row the escape character and the direction override each become a dash. The
    // printable rest of the escape sequence stays, since without the control character it is plain
    // text.
    const Case cases[] = {
        {"a terminal escape and a direction override", "clip.mp4", "new\x1b[2J\u202Egnp",
         "new-[2J-gnp.mp4"},
        {"a long name beside a long extension", "clip." + sixteen, wide(100),
         wide(74) + "." + sixteen},
        {"a long name keeps room for a copy number", "clip.mp4", wide(100), wide(78) + ".mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        DownloadItem item = h.item(c.file, DownloadState::completed);
        h.touch(item.destinationURL());
        // The item is already finished and needs no run, so no slots are given.
        h.build({item}, h.limited(0));
        EXPECT_EQ(h.manager->rename(item.id, c.asked), c.name);
        EXPECT_EQ(h.find(item.id).fileName, c.name);
        EXPECT_TRUE(fs::exists(h.downloads() / c.name));
    }
}

// ---------------------------------------------------------------------------
// Item operations

TEST(DownloadManagerOperations, PauseAndResumeByState) {
    using S = DownloadState;
    // One item is built per row and direction. Pausing takes hold of queued and downloading items
    // and leaves the rest as they are; resuming takes paused and failed ones back into the queue,
    // but neither finished ones nor those that need a new link.
    struct Case {
        S from;
        S afterPause;
        S afterResume;  // from the original state
        const char* resumeEvent;
    };
    const Case cases[] = {
        {S::queued, S::paused, S::queued, nullptr},
        {S::downloading, S::paused, S::downloading, nullptr},
        {S::paused, S::paused, S::queued, "dl.resume"},
        {S::failed, S::failed, S::queued, "dl.retry"},
        {S::completed, S::completed, S::completed, nullptr},
        {S::needsNewLink, S::needsNewLink, S::needsNewLink, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(DownloadState(c.from).rawValue()));
        for (bool pausing : {true, false}) {
            Harness h;
            // An item cannot be stored as running, since it would come back queued. The
            // downloading row therefore starts as queued and becomes active through the slot given
            // below.
            DownloadItem item =
                h.item("a.bin", c.from == S::downloading ? DownloadState(S::queued) : c.from);
            item.errorMessage = "old";
            KestoSettings idle = h.settings();
            idle.maxConcurrent = 0;
            h.build({item}, idle);
            // Built first without slots, then given its real settings. Sharing has to be on before
            // the operation, because the events checked below are not counted otherwise.
            h.manager->setSettings([&] {
                KestoSettings s = h.settings();
                s.shareUsage = true;
                // Only the downloading row gets a slot.
                s.maxConcurrent = c.from == S::downloading ? 3 : 0;
                return s;
            }());
            // Empty in the rows without a slot, where no downloader was made.
            auto running = h.factory->of(item.id);
            if (pausing) {
                h.manager->pause(item.id, true);
                EXPECT_EQ(h.find(item.id).state, c.afterPause);
                // The request is counted in the rows where it changes nothing, too.
                EXPECT_EQ(h.usageCount("dl.pause"), 1);
                if (running) {
                    EXPECT_EQ(running->pauses, 1);
                }
                // Only an item that was stopped loses its message.
                EXPECT_EQ(h.find(item.id).errorMessage == std::nullopt, c.from != c.afterPause);
            } else {
                h.manager->resume(item.id, true);
                EXPECT_EQ(h.find(item.id).state, c.afterResume);
                // The rows with an event are those in which resuming really changed the state;
                // they also lose their old message.
                if (c.resumeEvent) {
                    EXPECT_EQ(h.usageCount(c.resumeEvent), 1);
                    EXPECT_EQ(h.find(item.id).errorMessage, std::nullopt);
                }
            }
        }
    }
}

// Runs three operations on the same starting state, each with a fresh harness, so that one
// operation cannot influence the next.
TEST(DownloadManagerOperations, DetachRestartAndPrioritizeByState) {
    using S = DownloadState;
    struct Case {
        S from;
        // A queued item counts as active even when no downloader runs for it. The caller can use
        // this to decide whether an undone removal should go on downloading.
        bool wasActive;  // detach pauses it first
        S detachedAs;
        bool restartCopies;  // a finished item is copied, the rest restart in place
        S afterPrioritize;   // with no free slot
    };
    const Case cases[] = {
        {S::queued, true, S::paused, false, S::queued},
        {S::paused, false, S::paused, false, S::queued},
        {S::failed, false, S::failed, false, S::queued},
        {S::completed, false, S::completed, true, S::completed},
        {S::needsNewLink, false, S::needsNewLink, false, S::needsNewLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(DownloadState(c.from).rawValue()));
        {
            Harness h;
            DownloadItem item = h.item("x.bin", c.from);
            h.build({h.item("other.bin"), item}, h.limited(0));
            const auto detached = h.manager->detach(item.id);
            ASSERT_TRUE(detached);
            EXPECT_EQ(detached->wasActive, c.wasActive);
            EXPECT_EQ(detached->item.state, c.detachedAs);
            EXPECT_EQ(detached->index, 1u);
            EXPECT_FALSE(h.listed(item.id));
        }
        {
            Harness h;
            DownloadItem item = h.item("x.bin", c.from);
            // Some progress, so it can be seen whether restarting threw it away. An item restarted
            // in place loses it; a finished one keeps it, because the work goes to a copy.
            item.segments = {Segment{0, 9, 5}};
            h.build({item}, h.limited(0));
            const auto copy = h.manager->restart(item.id);
            EXPECT_EQ(copy.has_value(), c.restartCopies);
            EXPECT_EQ(h.find(item.id).state, c.restartCopies ? c.from : DownloadState(S::queued));
            EXPECT_EQ(h.find(item.id).segments.empty(), !c.restartCopies);
        }
        {
            Harness h;
            DownloadItem running = h.item("run.bin");
            DownloadItem item = h.item("x.bin", c.from);
            h.build({running, item}, h.limited(1));
            h.manager->prioritize(item.id);
            EXPECT_EQ(h.manager->items().front().id, item.id);
            // An entry of queued in the table means the item may run. Since prioritizing pushes
            // out the running item at once, such an item ends up downloading here, while a
            // finished one or one without a valid link moves to the front but leaves the slot
            // alone.
            const bool takesTheSlot = c.afterPrioritize == S::queued;
            EXPECT_EQ(h.find(item.id).state,
                      takesTheSlot ? DownloadState(S::downloading) : c.afterPrioritize);
            EXPECT_EQ(h.factory->of(running.id)->pauses, takesTheSlot ? 1 : 0);
        }
    }
}

// Resuming everything is more careful than resuming one item: a failed item comes back when the
// network was to blame, while the other failed one stays. Resuming a single item on its own
// retries it without that condition.
TEST(DownloadManagerOperations, PauseAllAndResumeAll) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin", DownloadState::paused);
    DownloadItem net = h.item("net.bin", DownloadState::failed);
    net.networkFailure = true;
    DownloadItem bad = h.item("bad.bin", DownloadState::failed);
    DownloadItem done = h.item("done.bin", DownloadState::completed);
    h.build({a, b, net, bad, done});
    h.manager->pauseAll(false);
    for (const auto& i : h.manager->items()) {
        EXPECT_NE(i.state, DownloadState::downloading) << i.fileName;
    }
    EXPECT_EQ(h.find(a.id).state, DownloadState::paused);
    h.manager->resumeAll(false);
    EXPECT_EQ(h.find(a.id).state, DownloadState::queued);  // its paused run is still stopping
    // Ends the old run's wind-down, which is what kept the item queued although it had been
    // resumed.
    h.factory->of(a.id)->reportPaused();
    h.loop.runPending();
    EXPECT_EQ(h.find(a.id).state, DownloadState::downloading);
    EXPECT_EQ(h.find(b.id).state, DownloadState::downloading);
    EXPECT_EQ(h.find(net.id).state, DownloadState::downloading);
    EXPECT_EQ(h.find(bad.id).state, DownloadState::failed);
    EXPECT_EQ(h.find(done.id).state, DownloadState::completed);
}

// What happens to the disk depends on the state. An unfinished item loses its partial file and
// puts nothing in the trash, while a finished one has its file trashed only when that is asked
// for.
TEST(DownloadManagerOperations, RemoveDeletesThePartialAndTrashesOnlyFinishedFiles) {
    Harness h;
    DownloadItem running = h.item("run.bin");
    DownloadItem done = h.item("done.bin", DownloadState::completed);
    h.touch(running.partPath());
    h.touch(done.destinationURL());
    h.build({running, done});
    auto d = h.factory->of(running.id);
    h.manager->remove(running.id, true);
    EXPECT_EQ(d->pauses, 1);
    EXPECT_FALSE(h.listed(running.id));
    EXPECT_FALSE(fs::exists(running.partPath()));
    EXPECT_TRUE(h.trashed.empty());
    h.manager->remove(done.id, false);
    EXPECT_TRUE(h.trashed.empty());
    DownloadItem again = h.item("again.bin", DownloadState::completed);
    // Restoring is used here as a short way to put a finished item into the list; no file is made
    // for it, as the harness's trash merely records the path.
    h.manager->restore(again, 0, false);
    EXPECT_TRUE(h.manager->remove(again.id, true));
    EXPECT_EQ(h.trashed, std::vector{again.destinationURL()});
}

// The desktop's trash: the file leaves the folder and can be restored.
TEST(DownloadManagerOperations, RemovingWithTheFileUsesTheFreedesktopTrash) {
    Harness h;
    h.realTrash = true;
    // GIO reads this once, on first use, which is after this point.
    test::ScopedEnv dataHome("XDG_DATA_HOME", (h.dir.path() / "data").string());
    fs::create_directories(h.dir.path() / "data");
    DownloadItem done = h.item("keep-me.txt", DownloadState::completed);
    DownloadItem gone = h.item("gone.txt", DownloadState::completed);
    // The second item gets no file on disk, which is what makes its move to the trash fail below.
    h.touch(done.destinationURL(), 5);
    h.build({done, gone});
    EXPECT_TRUE(h.manager->remove(done.id, true));
    // A file that cannot be moved is reported, not taken for trashed.
    EXPECT_FALSE(h.manager->remove(gone.id, true));
    EXPECT_FALSE(fs::exists(done.destinationURL()));
    EXPECT_TRUE(fs::exists(h.dir.path() / "data" / "Trash" / "files" / "keep-me.txt"));
    // The trash keeps the file itself in one folder and a note with its original path in the
    // other; without the note a file manager could not put it back.
    EXPECT_TRUE(fs::exists(h.dir.path() / "data" / "Trash" / "info" / "keep-me.txt.trashinfo"));
}

TEST(DownloadManagerOperations, DetachRestoreClampsAndDiscardSparesLiveFiles) {
    struct Case {
        int64_t position;
        size_t expected;
    };
    // After x is taken out, two items remain, so valid positions go from 0 to 2, where 2 is the
    // end. A position below that range becomes 0, and 99 becomes 2.
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {2, 2}, {99, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        Harness h;
        KestoSettings settings = h.limited(0);
        DownloadItem a = h.item("a.bin");
        DownloadItem b = h.item("b.bin");
        DownloadItem x = h.item("x.bin");
        h.build({a, x, b}, settings);
        auto detached = h.manager->detach(x.id);
        ASSERT_TRUE(detached);
        EXPECT_EQ(detached->index, 1u);
        // No downloader ever ran here, as there are no slots; being queued is enough.
        EXPECT_TRUE(detached->wasActive);
        EXPECT_EQ(detached->item.state, DownloadState::paused);
        h.manager->restore(detached->item, c.position, false);
        EXPECT_EQ(h.manager->items().at(c.expected).id, x.id);
        h.manager->restore(detached->item, 0, false);  // already listed: nothing
        EXPECT_EQ(h.manager->items().size(), 3u);
    }
}

// A detached item keeps its partial file so that the removal can be undone. Discarding it later
// has to ask again who uses that path, because another item or a live run may hold it by then.
TEST(DownloadManagerOperations, DiscardDetachedDeletesOnlyAnUnusedPartialFile) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.touch(a.partPath());
    // Another listed item of the same name: a list edited by hand, or one an
    // older build wrote, may hold one (new items never take the name of an
    // item whose removal may still be undone).
    DownloadItem again = h.item("a.bin", DownloadState::paused);
    // Both items have the same name and therefore the same partial path.
    h.build({a, again});
    const auto detached = h.manager->detach(a.id);
    ASSERT_TRUE(detached);
    EXPECT_TRUE(fs::exists(a.partPath()));

    // The other item is still listed, and deleting the file would cost it its progress.
    h.manager->discardDetached(detached->item);
    EXPECT_TRUE(fs::exists(a.partPath()));

    // Gone from the list but a live downloader still holds the file.
    h.manager->remove(again.id, false);
    // Made anew in case the removal above took the file along, so that the check below really
    // tests the claim.
    h.touch(a.partPath());
    h.factory->claimed.insert(a.partPath());
    h.manager->discardDetached(detached->item);
    EXPECT_TRUE(fs::exists(a.partPath()));

    // With neither a listed item nor a claim left, the same call now deletes the file.
    h.factory->claimed.clear();
    h.manager->discardDetached(detached->item);
    EXPECT_FALSE(fs::exists(a.partPath()));
}

// With two slots a and b run, and p pushes out the lowest of the running items, which is b. The
// probing link stands lower still, but has no downloader and holds no slot, so stopping it would
// gain nothing.
TEST(DownloadManagerOperations, PrioritizePreemptsTheLastRunningDownloadOnly) {
    Harness h;
    KestoSettings settings = h.limited(2);
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin");
    DownloadItem p = h.item("p.bin", DownloadState::paused);
    h.build({a, b, p}, settings);
    // A link being probed sits at the end of the list without a downloader.
    h.manager->add({.url = url("http://127.0.0.1:1/new.bin")}, [](AddResult) {});
    ASSERT_EQ(h.manager->items().back().state, DownloadState::probing);
    const Uuid probing = h.manager->items().back().id;

    h.manager->prioritize(p.id);
    EXPECT_EQ(h.manager->items().front().id, p.id);
    EXPECT_EQ(h.find(probing).state, DownloadState::probing);
    EXPECT_EQ(h.factory->of(b.id)->pauses, 1);
    EXPECT_EQ(h.find(b.id).state, DownloadState::queued);
    EXPECT_EQ(h.factory->of(a.id)->pauses, 0);
    EXPECT_EQ(h.find(p.id).state, DownloadState::downloading);
    // b cannot start again while its old downloader winds down.
    h.manager->pause(a.id, false);
    EXPECT_EQ(h.factory->madeFor(b.id), 1u);
    auto old = h.factory->of(b.id);
    old->report(old->with(DownloadState::paused, 40));
    h.loop.runPending();
    EXPECT_EQ(h.factory->madeFor(b.id), 2u);
    // The bytes from the old run's last report are in the item, so the second run can go on from
    // there.
    EXPECT_EQ(h.find(b.id).downloadedBytes(), 40);
}

// A running item is started over in place and a finished one through a copy, so that a finished
// file is not lost to a new attempt.
TEST(DownloadManagerOperations, SpeedLimitRestartAndClearCompleted) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    DownloadItem done = h.item("done.bin", DownloadState::completed);
    done.totalBytes = 1000;
    done.etag = "\"x\"";
    done.completedAt = Date{5};
    h.touch(done.destinationURL());
    h.touch(a.partPath());
    h.build({a, done});
    auto d = h.factory->of(a.id);

    // A limit of 0 means none and reaches the downloader as an empty value. The running downloader
    // is told of each change at once, without a restart.
    h.manager->setSpeedLimit(a.id, 0);
    h.manager->setSpeedLimit(a.id, 250);
    EXPECT_EQ(d->limits, (std::vector<std::optional<int64_t>>{std::nullopt, 250}));
    EXPECT_EQ(h.find(a.id).speedLimitKBps, 250);

    // Restarting a running item starts it over in place.
    EXPECT_EQ(h.manager->restart(a.id), std::nullopt);
    EXPECT_EQ(d->pauses, 1);
    EXPECT_FALSE(fs::exists(a.partPath()));
    // The old run's last report brings back none of what it had.
    d->report(d->with(DownloadState::paused, 400), 400);
    h.loop.runPending();
    EXPECT_EQ(h.factory->madeFor(a.id), 2u);
    EXPECT_TRUE(h.factory->of(a.id)->item.segments.empty());

    // A finished item is copied in front of itself under the next free name.
    const auto copyId = h.manager->restart(done.id);
    ASSERT_TRUE(copyId);
    const DownloadItem& copy = h.find(*copyId);
    EXPECT_EQ(copy.fileName, "done (2).bin");
    // The size is still a good expectation for the same link, but the validator and the finishing
    // date belong to the old download and must not be carried over.
    EXPECT_EQ(copy.totalBytes, 1000);
    EXPECT_EQ(copy.etag, std::nullopt);
    EXPECT_EQ(copy.completedAt, std::nullopt);
    EXPECT_EQ(h.manager->items().at(1).id, *copyId);
    EXPECT_EQ(h.manager->items().at(2).id, done.id);

    // This takes finished items off the list and leaves their files on disk. What remains is the
    // running item and the copy.
    h.manager->clearCompleted();
    EXPECT_FALSE(h.listed(done.id));
    EXPECT_EQ(h.manager->items().size(), 2u);
    EXPECT_TRUE(fs::exists(done.destinationURL()));
}

// ---------------------------------------------------------------------------
// Change hints, lookups by identifier and saving

// Everything observers were told about the list during one operation.
struct HeardChanges {
    // Sets, because one operation may notify more than once and name the same item again; the test
    // cares which items were named, not how often.
    std::set<Uuid> changed;
    std::set<Uuid> added;
    std::set<Uuid> removed;
    bool reordered = false;
    int notifications = 0;
};

// Observers use these hints to update just the rows that changed, so an operation must name what
// it touched and nothing beyond it. Pausing everything, for instance, names a alone, because b was
// paused before.
TEST(DownloadManagerHints, EachOperationNamesTheItemsItTouched) {
    enum class Op { report, finish, add, remove, detach, restore, prioritize, clear, pauseAll };
    struct Case {
        Op op;
        // Which of a (running), b (paused) and done (completed) or the new link
        // each list names.
        std::string changed, added, removed;
        bool reordered;
    };
    const Case cases[] = {
        {Op::report, "a", "", "", false},  {Op::finish, "a", "", "", false},
        {Op::add, "", "n", "", false},     {Op::remove, "", "", "b", false},
        {Op::detach, "a", "", "a", false},  // paused first, then taken out
        {Op::restore, "", "b", "", false}, {Op::prioritize, "", "", "", true},
        {Op::clear, "", "", "d", false},   {Op::pauseAll, "a", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        Harness h;
        DownloadItem a = h.item("a.bin");
        DownloadItem b = h.item("b.bin", DownloadState::paused);
        DownloadItem done = h.item("done.bin", DownloadState::completed);
        h.build({a, b, done});
        std::optional<DetachedItem> detachedB;
        // Done before the observer is added, so that the removal needed for the setup is not heard
        // as part of the restore.
        if (c.op == Op::restore) {
            detachedB = h.manager->detach(b.id);
        }
        std::optional<Uuid> added;
        HeardChanges heard;
        h.manager->addObserver([&](DownloadManager::Field field) {
            if (field != DownloadManager::Field::items) {
                return;
            }
            // The hints are valid while observers run, so they are read here and merged into the
            // sets.
            const auto& changes = h.manager->itemChanges();
            EXPECT_FALSE(changes.empty());
            ++heard.notifications;
            heard.changed.insert(changes.changed.begin(), changes.changed.end());
            heard.removed.insert(changes.removed.begin(), changes.removed.end());
            heard.reordered |= changes.reordered;
            for (const Uuid& id : changes.added) {
                heard.added.insert(id);
                // Added items are found by identifier while observers run.
                EXPECT_NE(h.manager->find(id), nullptr);
            }
            // A removed item must already be impossible to find when observers hear of it, or they
            // could draw it once more.
            for (const Uuid& id : changes.removed) {
                EXPECT_EQ(h.manager->find(id), nullptr);
            }
        });
        auto d = h.factory->of(a.id);
        switch (c.op) {
            case Op::report:
                d->report(d->with(DownloadState::downloading, 10), 10);
                break;
            case Op::finish:
                d->report(d->with(DownloadState::completed, 1000), 990);
                break;
            case Op::add:
                h.manager->add({.url = url("http://127.0.0.1:1/n.bin")},
                               [&](AddResult r) { added = r.id; });
                break;
            case Op::remove:
                h.manager->remove(b.id, false);
                break;
            case Op::detach:
                h.manager->detach(a.id);
                break;
            case Op::restore:
                h.manager->restore(detachedB->item, 0, false);
                break;
            case Op::prioritize:
                h.manager->prioritize(done.id);
                break;
            case Op::clear:
                h.manager->clearCompleted();
                break;
            case Op::pauseAll:
                h.manager->pauseAll(false);
                break;
        }
        // Direct operations have notified by now, but reports are still waiting in the loop.
        h.loop.runPending();
        // The new item stands last in the list, and its identifier is taken from there, whether or
        // not the answer to the add has arrived.
        if (c.op == Op::add) {
            ASSERT_EQ(h.manager->items().size(), 4u);
            added = h.manager->items().back().id;
        }
        // Turns the letters of the table into identifiers. Any letter but a, b and d means the
        // added item, which is set in the add case alone.
        const auto ids = [&](const std::string& names) {
            std::set<Uuid> out;
            for (char name : names) {
                out.insert(name == 'a'   ? a.id
                           : name == 'b' ? b.id
                           : name == 'd' ? done.id
                                         : *added);
            }
            return out;
        };
        EXPECT_GE(heard.notifications, 1);
        EXPECT_EQ(heard.changed, ids(c.changed));
        EXPECT_EQ(heard.added, ids(c.added));
        EXPECT_EQ(heard.removed, ids(c.removed));
        EXPECT_EQ(heard.reordered, c.reordered);
        // Outside a notification nothing is pending.
        EXPECT_TRUE(h.manager->itemChanges().empty());
    }
}

// The first observer changes the list in the middle of a notification, which starts a second one
// inside the first. Each must keep its own hints, or the second observer would hear of b twice or
// miss a.
TEST(DownloadManagerHints, AnObserverChangingTheListKeepsEachNotificationsOwnChanges) {
    Harness h;
    DownloadItem a = h.item("a.bin", DownloadState::paused);
    DownloadItem b = h.item("b.bin", DownloadState::paused);
    h.build({a, b}, h.limited(0));
    std::vector<std::vector<Uuid>> seenBySecond;
    h.manager->addObserver([&](DownloadManager::Field field) {
        // True once: as soon as b is resumed it is no longer paused, so the inner notification
        // does not set off another. Having no slots keeps a queued, which the condition relies on.
        if (field == DownloadManager::Field::items && h.find(a.id).state == DownloadState::queued &&
            h.find(b.id).state == DownloadState::paused) {
            h.manager->resume(b.id, false);
        }
    });
    h.manager->addObserver([&](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items) {
            seenBySecond.push_back(h.manager->itemChanges().changed);
        }
    });
    h.manager->resume(a.id, false);
    // The inner notification (b) reaches the second observer first, then
    // the outer one still says a.
    EXPECT_EQ(seenBySecond, (std::vector<std::vector<Uuid>>{{b.id}, {a.id}}));
}

// Progress reports waiting in the loop together are told in one notification
// naming each item once, after the last of them; a finish is told at once,
// and takes the progress told with it.
TEST(DownloadManagerHints, ProgressWaitingTogetherIsToldOnce) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    DownloadItem b = h.item("b.bin");
    DownloadItem c = h.item("c.bin");
    h.build({a, b, c});
    std::vector<ItemChanges> heard;
    std::vector<int64_t> aBytes;
    h.manager->addObserver([&](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items) {
            heard.push_back(h.manager->itemChanges());
            aBytes.push_back(h.find(a.id).downloadedBytes());
        }
    });
    auto da = h.factory->of(a.id);
    auto db = h.factory->of(b.id);
    auto dc = h.factory->of(c.id);
    // Three reports by two runs wait together. They lead to one notice that names a and b in the
    // order they first reported, and observers then see 30 bytes for a, its last total.
    da->report(da->with(DownloadState::downloading, 10), 10);
    db->report(db->with(DownloadState::downloading, 10), 10);
    da->report(da->with(DownloadState::downloading, 30), 20);
    h.loop.runPending();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].changed, (std::vector<Uuid>{a.id, b.id}));
    EXPECT_EQ(aBytes, (std::vector<int64_t>{30}));

    // A later turn is told on its own.
    da->report(da->with(DownloadState::downloading, 40), 10);
    h.loop.runPending();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].changed, (std::vector<Uuid>{a.id}));

    heard.clear();
    db->report(db->with(DownloadState::downloading, 50), 40);
    // A finish does not wait for the turn to end. The notice it causes also carries the pending
    // progress of b, so that change is neither lost nor told late.
    dc->report(dc->with(DownloadState::completed, 1000), 1000);
    h.loop.runPending();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].changed, (std::vector<Uuid>{b.id, c.id}));
    // Once the finish has taken the progress along, no empty notice may follow for it.
    for (const ItemChanges& changes : heard) {
        EXPECT_FALSE(changes.empty());
    }
}

TEST(DownloadManagerLookup, PositionsFollowRemoveRestorePrioritizeAndRepeatedIdentifiers) {
    Harness h;
    std::vector<DownloadItem> stored;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        stored.push_back(h.item(std::string(name) + ".bin", DownloadState::paused));
    }
    // A hand-edited list may hold one identifier twice: the first one counts.
    DownloadItem twin = stored[1];
    twin.fileName = "twin.bin";
    stored.push_back(twin);
    h.build(stored);
    // Compares the manager's lookup with a plain search from the front. For a repeated identifier
    // both must give the first position, and find must return the very element of the list, hence
    // the comparison of addresses.
    const auto expectConsistent = [&] {
        const auto& items = h.manager->items();
        for (size_t i = 0; i < items.size(); ++i) {
            const auto first = static_cast<size_t>(
                std::find_if(items.begin(), items.end(),
                             [&](const DownloadItem& x) { return x.id == items[i].id; }) -
                items.begin());
            EXPECT_EQ(h.manager->indexOf(items[i].id), first) << items[i].fileName;
            EXPECT_EQ(h.manager->find(items[i].id), &items[first]);
        }
    };
    expectConsistent();
    // The twin has the same identifier but stands later, so it stays hidden while the first one is
    // listed.
    EXPECT_EQ(h.manager->find(stored[1].id)->fileName, "b.bin");

    h.manager->prioritize(stored[3].id);  // d a b c e twin
    expectConsistent();
    const auto detached = h.manager->detach(stored[0].id);  // d b c e twin
    ASSERT_TRUE(detached);
    expectConsistent();
    h.manager->remove(stored[1].id, false);  // d c e twin: the twin is found now
    expectConsistent();
    EXPECT_EQ(h.manager->find(stored[1].id)->fileName, "twin.bin");
    h.manager->restore(detached->item, 1, false);  // d a c e twin
    expectConsistent();
    h.manager->prioritize(stored[1].id);  // twin d a c e
    expectConsistent();
    EXPECT_EQ(h.manager->indexOf(stored[1].id), 0u);
    // Unknown identifiers give an empty answer from both lookups.
    EXPECT_EQ(h.manager->indexOf(Uuid::make()), std::nullopt);
    EXPECT_EQ(h.manager->find(Uuid::make()), nullptr);
}

TEST(DownloadManagerTick, SavedListIsTheListAfterEveryKindOfChange) {
    // The saved text is kept in runs of items; a long list spans several.
    for (const size_t finishedBefore : {size_t{0}, size_t{2500}}) {
        SCOPED_TRACE(finishedBefore);
        Harness h;
        std::vector<DownloadItem> stored;
        for (size_t i = 0; i < finishedBefore; ++i) {
            stored.push_back(h.item("old " + std::to_string(i) + ".bin", DownloadState::completed));
        }
        DownloadItem a = h.item("a.bin");
        DownloadItem b = h.item("b.bin", DownloadState::paused);
        DownloadItem c = h.item("c.bin", DownloadState::completed);
        stored.insert(stored.end(), {a, b, c});
        h.build(stored);
        // Lets a tick save the list, waits for the write and reads the raw bytes. Comparing text
        // is stricter than loading the items, as it also catches a wrong separator or a stale
        // piece.
        const auto savedText = [&] {
            h.loop.advance(1s);
            h.store.flush();
            std::ifstream in(h.store.fileURL(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        auto d = h.factory->of(a.id);
        d->report(d->with(DownloadState::downloading, 10), 10);
        h.loop.runPending();
        EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
        // A move and an edit fall into the same save here, so the saved text must follow both the
        // new order and the new content.
        h.manager->prioritize(c.id);
        h.manager->setSpeedLimit(b.id, 300);
        EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
        h.manager->remove(c.id, false);
        h.manager->restart(a.id);
        EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
        if (finishedBefore > 0) {
            // The steps below touch places far apart, at 1500, 10 and 2000, so that parts of a
            // long list shrink, change and grow separately.
            const auto detached = h.manager->detach(stored[1500].id);
            ASSERT_TRUE(detached);
            h.manager->setSpeedLimit(stored[10].id, 50);
            EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
            h.manager->restore(detached->item, 2000, false);
            EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
            // Takes out the finished items in one go, the largest change the saved text has to
            // follow here.
            h.manager->clearCompleted();
        }
        h.manager->flush();
        EXPECT_EQ(savedText(), ItemStore::encode(h.manager->items()));
    }
}

// A quit writes the list only when the file does not already hold it as it
// stands: with 100,000 items that is over a hundred megabytes for nothing.
TEST(DownloadManagerSave, AFlushWritesTheListOnlyWhenTheFileDoesNotHoldIt) {
    enum class Before { nothing, edit, editSavedByTick, olderForm, brokenEntry, waiter };
    struct Case {
        const char* what;
        Before before;
        bool written;
    };
    const Case cases[] = {
        {"nothing changed since the load", Before::nothing, false},
        {"an item changed", Before::edit, true},
        {"a change the tick already saved", Before::editSavedByTick, false},
        {"a list in an earlier form", Before::olderForm, true},
        {"a list with an entry that does not read", Before::brokenEntry, true},
        {"someone waits for a save", Before::waiter, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const DownloadItem a = h.item("a.bin", DownloadState::paused);
        const DownloadItem b = h.item("b.bin", DownloadState::completed);
        if (c.before == Before::olderForm || c.before == Before::brokenEntry) {
            // An item with a key this build does not write, as an earlier
            // one may have left it; or one entry that is no item.
            std::string first = ItemStore::encodeItem(a);
            // The extra key goes in right after the opening brace, so the text is still valid JSON
            // and the item still loads.
            if (c.before == Before::olderForm) {
                first.insert(1, R"("formerKey":true,)");
            }
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before the manager loads it.
            std::ofstream(h.store.fileURL())
                << "[" << first << "," << ItemStore::encodeItem(b)
                << (c.before == Before::brokenEntry ? R"(,{"id":1})" : "") << "]";
            h.build({}, h.limited(0));
        } else {
            h.build({a, b}, h.limited(0));
        }
        // The entry that is no item has been left out, and the two good ones are kept. The file
        // then differs from the list in memory, which is why the flush has to write in that row.
        ASSERT_EQ(h.manager->items().size(), 2u);
        if (c.before == Before::edit || c.before == Before::editSavedByTick) {
            h.manager->setSpeedLimit(a.id, 300);
        }
        if (c.before == Before::editSavedByTick) {
            // The tick writes the change, so the flush later finds the file up to date.
            h.loop.advance(1s);
        }
        bool heard = false;
        if (c.before == Before::waiter) {
            h.manager->whenSaved([&heard] { heard = true; });
        }
        // Waits for writes already under way, so that a new inode seen afterwards comes from the
        // manager's flush and not from an earlier save.
        h.store.flush();
        struct stat before {};
        ASSERT_EQ(::stat(h.store.fileURL().c_str(), &before), 0);
        h.manager->flush();
        struct stat after {};
        ASSERT_EQ(::stat(h.store.fileURL().c_str(), &after), 0);
        // Every save replaces the file by a new one.
        EXPECT_EQ(after.st_ino != before.st_ino, c.written);
        // Read through a fresh store, so the comparison is with the disk. It must hold in the rows
        // without a write as well, since skipping is right only when the file is current.
        EXPECT_EQ(ItemStore(h.store.fileURL()).load(), h.manager->items());
        // The loop does not run in between, so the waiter must have been called by the time the
        // flush returns.
        EXPECT_EQ(heard, c.before == Before::waiter);
    }
}

// A crash leaves partial files that no item claims; the next start removes
// those of its own list and nothing else: not a file another list, another
// user or another program left, not one a listed item, a note of a
// finishing download or a live download holds.
TEST(DownloadManagerStart, RemovesOnlyItsOwnListsOrphanPartialFiles) {
    enum class Kind {
        orphan,
        orphanInCategoryFolder,
        listed,
        listedUnderAnotherName,
        noted,
        otherList,
        unmarked,
        otherUser,
        linkToMarkedFile,
        liveDownload,
    };
    struct Case {
        const char* what;
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {"an orphan of this list", Kind::orphan, true},
        {"an orphan in a category folder", Kind::orphanInCategoryFolder, true},
        {"a listed item's", Kind::listed, false},
        {"a listed item's under a name it had before", Kind::listedUnderAnotherName, false},
        {"one a note of a finishing download names", Kind::noted, false},
        {"one of another list", Kind::otherList, false},
        {"one without our mark", Kind::unmarked, false},
        {"one of another user", Kind::otherUser, false},
        {"a symbolic link to a marked file", Kind::linkToMarkedFile, false},
        {"one a live download holds", Kind::liveDownload, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // The mark on a partial file names the list it belongs to by the absolute path of the
        // list's file; that is how files of different lists in one folder are told apart.
        const std::string owner = fs::absolute(h.store.fileURL()).string();
        const Uuid id = Uuid::make();
        fs::path folder = h.downloads();
        if (c.kind == Kind::orphanInCategoryFolder) {
            folder = FileCategory(FileCategory::video).folder(h.downloads());
        }
        fs::create_directories(folder);
        // The partial name that belongs to n.bin: hidden, with its own suffix.
        const fs::path partial = folder / ".n.bin.kesto";
        fs::path marked = partial;
        // Here the marked file lies outside the download folder and only a link to it lies inside.
        // Following the link would find a valid mark and treat it as an orphan.
        if (c.kind == Kind::linkToMarkedFile) {
            marked = h.dir.path() / "elsewhere.bin";
        }
        h.touch(marked, 5);
        if (c.kind != Kind::unmarked) {
            const int fd = ::open(marked.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // The mark is put on through an open descriptor and holds both the list and the item.
            // Another owner makes the same file belong to a different list.
            PartialMarks::mark(fd, c.kind == Kind::otherList ? owner + ".other" : owner, id);
            ::close(fd);
        }
        if (c.kind == Kind::linkToMarkedFile) {
            fs::create_symlink(marked, partial);
        }
        if (c.kind == Kind::otherUser) {
            // Giving a file to another user needs root or the matching capability, so this row
            // depends on the tests running with it.
            ASSERT_EQ(::chown(partial.c_str(), ::geteuid() + 1, ::getegid()), 0);
        }
        // Only a list read whole tells which files are no item's.
        std::vector<DownloadItem> stored{h.item("other.bin", DownloadState::paused)};
        if (c.kind == Kind::listed || c.kind == Kind::listedUnderAnotherName) {
            DownloadItem item =
                h.item(c.kind == Kind::listed ? "n.bin" : "renamed.bin", DownloadState::paused);
            // The listed item gets the identifier held in the mark. In the renamed row its own
            // partial path is a different one, so the identifier alone shows that the file is
            // still in use.
            item.id = id;
            stored.push_back(item);
        }
        if (c.kind == Kind::noted) {
            // One line of JSON next to the list file, describing a download that was being
            // finished. Its item is not listed, so the note is all that protects the file.
            std::ofstream(h.store.fileURL().string() + ".finishing")
                << R"({"id":")" << id.string() << R"(","directory":")" << folder.string()
                << R"(","fileName":"n.bin","finalName":"n.bin","size":5})"
                << "\n";
        }
        if (c.kind == Kind::liveDownload) {
            h.factory->claimed.insert(partial);
        }
        h.store.save(stored);
        h.store.flush();
        // Built directly and without running the loop, so that the state right after the
        // constructor can be checked.
        h.manager =
            std::make_unique<DownloadManager>(h.loop, h.store, h.limited(0), true, h.services());
        // The folders are read off the main thread: the constructor removes
        // nothing; the loop does, once the answer is back.
        EXPECT_FALSE(h.manager->orphansSwept());
        // Looks at the link itself and not at its target, which matters in the symbolic link row.
        EXPECT_TRUE(fs::exists(fs::symlink_status(partial)));
        // The folders are read on a real thread that virtual time cannot hurry. The test therefore
        // sleeps in real time, a millisecond for up to 5000 rounds, and runs the loop each time to
        // take in the answer.
        for (int waited = 0; waited < 5000 && !h.manager->orphansSwept(); ++waited) {
            std::this_thread::sleep_for(1ms);
            h.loop.runPending();
        }
        ASSERT_TRUE(h.manager->orphansSwept());
        EXPECT_EQ(!fs::exists(fs::symlink_status(partial)), c.removed);
        // In the link row this checks the target too: neither the link nor the file it points to
        // may be deleted.
        EXPECT_TRUE(fs::exists(marked) || c.removed);
    }
}

}  // namespace
}  // namespace kesto
