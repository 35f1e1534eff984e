/*
 * Runs the scheduler over a model whose clock, desktop, prober and downloaders are steered by
 * hand, so hours and countdowns pass without waiting. SchedulerHarness builds the model from
 * changed settings and stored items, starts the scheduler and records the toasts shown. The tests
 * pin down the daily start and stop minutes, the length of the speed history, and the action that
 * follows when the queue goes from busy to idle. Time moves through seconds() and tickAt(), while
 * runPending delivers queued work with the clock standing still; that difference lets a test place
 * work between two ticks.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <ctime>

#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/scheduler.h"
#include "app/model/toasts.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Today at a minute of the day, in the local time zone, ten seconds in.
WallTime localMinute(int minuteOfDay) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    local.tm_hour = minuteOfDay / 60;
    local.tm_min = minuteOfDay % 60;
    // Ten seconds in, the one-second step of tickAt stays inside the same minute: minute 120
    // becomes 02:00:10 and is still 02:00 after the tick.
    local.tm_sec = 10;
    // -1 leaves it to mktime to work out whether daylight saving applies at that time. The flag
    // copied from now can be wrong for another hour of the same day and would shift the result.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

struct SchedulerHarness {
    // Declared before the scheduler and so destroyed after it, because the scheduler is built on
    // the model held here.
    ModelHarness h;
    std::unique_ptr<Scheduler> scheduler;
    std::vector<std::string> toasts;

    // The settings are changed before the model is built, so it starts out with them. The toast
    // connection is made before start(), so a toast from the very first tick is recorded too.
    explicit SchedulerHarness(std::function<void(KestoSettings&)> change,
                              std::vector<DownloadItem> stored = {}) {
        KestoSettings settings = h.settings();
        change(settings);
        h.build(stored, settings);
        QObject::connect(&h.model->toasts(), &Toasts::toastChanged, [this] {
            if (h.model->toasts().toast())
                toasts.push_back(h.model->toasts().toast()->text);
        });
        scheduler = std::make_unique<Scheduler>(*h.model);
        scheduler->start();
    }
    AppModel& model() { return *h.model; }
    void seconds(int n) {
        // One second at a time, so that whatever one second sets off is in place before the next
        // begins.
        for (int i = 0; i < n; ++i)
            h.loop.advance(std::chrono::seconds(1));
    }
    // Moves the wall clock to a minute of the day and lets one tick run.
    void tickAt(int minute) {
        h.loop.setWallNow(localMinute(minute));
        seconds(1);
    }
    // Ends the item's current run the way a downloader reports it.
    void end(const DownloadItem& item, DownloadState state) {
        // The item must have been started by now, or there is no downloader to report through. A
        // fatal check in a helper ends the helper alone, and the calling test carries on.
        auto downloader = h.factory->of(item.id);
        ASSERT_NE(downloader, nullptr) << item.fileName;
        // A completed run reports 1000 bytes, any other state 0.
        downloader->report(downloader->with(state, state == DownloadState::completed ? 1000 : 0));
        h.loop.runPending();
    }
};

// The exact Vietnamese toast texts for the daily start, the daily stop and the 30-second notice
// before sleep. Whole strings are compared, so a change of wording in the app has to be made here
// too.
const std::string kStart = "Đến giờ hẹn — bắt đầu tải hàng chờ.";
const std::string kStop = "Hết giờ hẹn — đã tạm dừng.";
const std::string kSleep = "Đã tải xong hết — máy sẽ ngủ sau 30 giây.";

TEST(Scheduler, DailyStartAndStopMinutes) {
    struct Case {
        const char* name;
        bool on;
        int start;
        bool stopOn;
        int stop;
        std::vector<int> minutes;  // one tick at each, in order
        std::vector<std::string> toasts;
        DownloadState finalState;  // of an item paused before the first tick
    };
    // Minutes of the day run from 0 to 1439, so 5000 and -3 match no time at all. In the first
    // case minute 120 gets two ticks but one toast, and 121 starts nothing again. When both times
    // are 300 the start has to act before the stop, or the item would end up downloading.
    const std::vector<Case> cases = {
        {"start fires once in its minute",
         true,
         120,
         false,
         420,
         {119, 120, 120, 121},
         {kStart},
         DownloadState::downloading},
        {"start and stop",
         true,
         120,
         true,
         420,
         {120, 300, 420},
         {kStart, kStop},
         DownloadState::paused},
        {"stop needs the schedule on",
         false,
         120,
         true,
         420,
         {120, 420},
         {},
         DownloadState::paused},
        {"stop off", true, 120, false, 420, {420}, {}, DownloadState::paused},
        {"same minute: resume then pause",
         true,
         300,
         true,
         300,
         {300},
         {kStart, kStop},
         DownloadState::paused},
        {"first tick inside the start minute",
         true,
         0,
         false,
         0,
         {0},
         {kStart},
         DownloadState::downloading},
        {"unreachable minute never fires",
         true,
         5000,
         true,
         -3,
         {0, 1439},
         {},
         DownloadState::paused},
    };
    for (const Case& c : cases) {
        // SchedulerHarness builds its model in its constructor, so the stored item has to exist
        // before that; a separate harness makes it.
        ModelHarness prototype;
        auto item = prototype.item("a.zip", DownloadState::paused);
        SchedulerHarness s(
            [&](KestoSettings& settings) {
                settings.scheduleOn = c.on;
                settings.scheduleStart = c.start;
                settings.scheduleStopOn = c.stopOn;
                settings.scheduleStop = c.stop;
            },
            {item});
        for (int minute : c.minutes)
            s.tickAt(minute);
        // The whole list is compared, so a repeated toast or a wrong order fails as well. It also
        // tells a start followed by a stop from no action at all, since the item ends up paused in
        // both.
        EXPECT_EQ(s.toasts, c.toasts) << c.name;
        const DownloadItem* now = s.model().item(item.id);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->state, c.finalState) << c.name;
    }
}

// The history is 90 zeros before the first tick. After 3 seconds, and again after 103, which is
// more seconds than it has places, its length must still be 90.
TEST(Scheduler, SpeedHistoryKeepsNinetySamples) {
    SchedulerHarness s([](KestoSettings&) {});
    EXPECT_EQ(s.model().ui().speedHistory(), std::vector<double>(90, 0.0));
    s.seconds(3);
    EXPECT_EQ(s.model().ui().speedHistory().size(), 90u);
    s.seconds(100);
    EXPECT_EQ(s.model().ui().speedHistory().size(), 90u);
}

// Each value of whenDone is tried with one queued item that starts and then fails. An unknown
// value such as "bogus" acts like "none".
TEST(Scheduler, WhenDoneRunsOnceWhenTheQueueRunsDry) {
    struct Case {
        std::string whenDone;
        int sounds;
        int suspends;
        int quits;
    };
    const std::vector<Case> cases = {
        {"none", 0, 0, 0}, {"sound", 1, 0, 0}, {"sleep", 0, 1, 0},
        {"quit", 0, 0, 1}, {"bogus", 0, 0, 0},
    };
    for (const Case& c : cases) {
        ModelHarness prototype;
        auto a = prototype.item("a.zip", DownloadState::queued);
        SchedulerHarness s([&](KestoSettings& settings) { settings.whenDone = c.whenDone; }, {a});
        // Gives the queued item time to start, since end() needs its downloader.
        s.seconds(2);
        // The last running item fails: idle counts all the same.
        s.end(a, DownloadState::failed);
        // Outlasts the 30-second sleep countdown, so the suspend has happened by the time it is
        // counted.
        s.seconds(40);
        EXPECT_EQ(s.h.desktop.sounds, c.sounds) << c.whenDone;
        EXPECT_EQ(s.h.desktop.suspends, c.suspends) << c.whenDone;
        EXPECT_EQ(s.h.desktop.quits, c.quits) << c.whenDone;
        if (c.whenDone == "quit") {
            // The list was written before the quit was asked for.
            EXPECT_TRUE(std::filesystem::exists(s.h.itemsFile()));
        }
    }
}

TEST(Scheduler, PausedItemHoldsTheWhenDoneActionBack) {
    ModelHarness prototype;
    auto a = prototype.item("a.zip", DownloadState::queued);
    auto b = prototype.item("b.zip", DownloadState::paused);
    SchedulerHarness s([](KestoSettings& settings) { settings.whenDone = "sound"; }, {a, b});
    s.seconds(2);
    s.end(a, DownloadState::completed);
    s.seconds(5);
    // Nothing is running any more, but b is still unfinished, so the action waits.
    EXPECT_EQ(s.h.desktop.sounds, 0);
    // Resuming and finishing the paused one runs it.
    s.h.manager().resume(b.id, true);
    s.seconds(2);
    s.end(b, DownloadState::completed);
    s.seconds(2);
    EXPECT_EQ(s.h.desktop.sounds, 1);
    // Idle staying idle runs nothing more.
    s.seconds(10);
    EXPECT_EQ(s.h.desktop.sounds, 1);
}

// Work that is probed, downloaded and finished between two ticks of the
// clock still turns the queue from busy to idle, and that runs the action.
TEST(Scheduler, WhenDoneFollowsWorkShorterThanATick) {
    enum class Then { nothing, quickDownload, quickFailure, quickDownloadWhilePaused };
    struct Case {
        const char* name;
        Then then;
        bool pausedItem;
        int sounds;
    };
    const std::vector<Case> cases = {
        {"nothing ran", Then::nothing, false, 0},
        {"queued, downloading, completed in one tick", Then::quickDownload, false, 1},
        {"probe failed in one tick", Then::quickFailure, false, 1},
        {"a paused item holds it back", Then::quickDownloadWhilePaused, true, 0},
    };
    for (const Case& c : cases) {
        ModelHarness prototype;
        // A finished item that was already in the list is not work that has just ended, so the
        // case where nothing runs expects no sound.
        std::vector<DownloadItem> stored = {prototype.item("old.zip", DownloadState::completed)};
        if (c.pausedItem)
            stored.push_back(prototype.item("held.zip", DownloadState::paused));
        SchedulerHarness s([](KestoSettings& settings) { settings.whenDone = "sound"; }, stored);
        s.seconds(3);
        // Half-way between two ticks: nothing below advances the clock.
        s.h.loop.advance(std::chrono::milliseconds(500));
        if (c.then != Then::nothing) {
            // Filled through a reference by the callback, so it is read after the prober has
            // answered and runPending has run.
            std::optional<AddResult> added;
            s.h.manager().add({.url = *Url::parse("http://127.0.0.1:1/new.zip")},
                              [&](AddResult result) { added = result; });
            // Carries the new link as far as its probe, which then waits for an answer. The clock
            // stands still from here to the last report, so no tick sees the item on its way.
            s.h.loop.runPending();
            ASSERT_EQ(s.h.prober->calls.size(), 1u) << c.name;
            if (c.then == Then::quickFailure) {
                s.h.prober->answer(0, std::unexpected(TransferError::probe("gone")));
                s.h.loop.runPending();
            } else {
                ProbeResult probe;
                probe.totalBytes = 1000;
                probe.suggestedName = "new.zip";
                probe.finalURL = *Url::parse("http://127.0.0.1:1/new.zip");
                s.h.prober->succeed(0, probe);
                s.h.loop.runPending();
                ASSERT_TRUE(added && added->kind == AddResult::Kind::added) << c.name;
                // The downloader exists although no tick has passed, so starting a download does
                // not wait for the clock.
                auto downloader = s.h.factory->of(*added->id);
                ASSERT_NE(downloader, nullptr) << c.name;
                downloader->report(downloader->with(DownloadState::completed, 1000));
                s.h.loop.runPending();
            }
        }
        // The next tick finds the queue just as idle as the last one did, so comparing the state
        // from tick to tick would miss the work in between.
        s.seconds(5);
        EXPECT_EQ(s.h.desktop.sounds, c.sounds) << c.name;
        // Idle staying idle runs nothing more.
        s.seconds(5);
        EXPECT_EQ(s.h.desktop.sounds, c.sounds) << c.name << ": only once";
    }
}

TEST(Scheduler, SleepCountdown) {
    // What happens about 11 s into the countdown. workAgain leaves its probe unanswered, so the
    // queue stays busy to the end; secondIdle has it fail, so the queue runs dry again.
    enum class Then { nothing, cancel, closeToast, otherToast, workAgain, secondIdle };
    struct Case {
        const char* name;
        Then then;
        int suspends;
    };
    const std::vector<Case> cases = {
        {"sleeps after 30 s", Then::nothing, 1},
        {"Huỷ keeps it awake", Then::cancel, 0},
        {"closing the toast does not cancel", Then::closeToast, 1},
        {"another toast does not cancel", Then::otherToast, 1},
        // Work starting again within the 30 s cancels the countdown.
        {"new work cancels", Then::workAgain, 0},
        // A second idle moment restarts the one countdown: one suspend, not two.
        {"second idle, one countdown", Then::secondIdle, 1},
    };
    for (const Case& c : cases) {
        ModelHarness prototype;
        auto a = prototype.item("a.zip", DownloadState::queued);
        SchedulerHarness s([](KestoSettings& settings) { settings.whenDone = "sleep"; }, {a});
        s.seconds(2);
        s.end(a, DownloadState::completed);
        s.seconds(2);
        ASSERT_TRUE(s.model().toasts().toast()) << c.name;
        EXPECT_EQ(s.model().toasts().toast()->text, kSleep);
        EXPECT_EQ(s.model().toasts().toast()->actionTitle, "Huỷ");
        EXPECT_TRUE(s.scheduler->sleepPending());
        s.seconds(10);
        switch (c.then) {
            case Then::nothing:
                break;
            case Then::cancel:
                // The toast's button cancels the sleep. Closing the toast or showing another over
                // it, as the next two cases do, leaves the countdown running.
                s.model().toasts().toastAction();
                break;
            case Then::closeToast:
                s.model().toasts().closeToast();
                break;
            case Then::otherToast:
                s.model().toasts().say(Toast::Kind::ok, "x");
                break;
            case Then::workAgain:
            case Then::secondIdle: {
                s.model().intake().add({*Url::parse("http://127.0.0.1:1/c.zip")}, std::nullopt,
                                       false);
                s.h.loop.runPending();
                ASSERT_FALSE(s.h.prober->calls.empty());
                // One tick is enough to call the sleep off, and a link still waiting for its probe
                // already counts as work.
                s.seconds(1);
                EXPECT_FALSE(s.scheduler->sleepPending()) << c.name;
                if (c.then == Then::secondIdle) {
                    // The new work ends 15 s into the first countdown.
                    s.h.prober->answer(0, std::unexpected(TransferError::probe("gone")));
                    s.seconds(3);
                    EXPECT_TRUE(s.scheduler->sleepPending()) << c.name;
                }
                break;
            }
        }
        // 26 s into the first countdown; a second one would end 30 s after it began.
        s.seconds(15);
        EXPECT_EQ(s.h.desktop.suspends, 0) << c.name << ": too early";
        // About 46 s after the first idle moment, or 50 s for secondIdle, whose countdown began
        // some 13 s later and so ends near 43 s.
        s.seconds(20);
        EXPECT_EQ(s.h.desktop.suspends, c.suspends) << c.name;
        // Another minute with the queue idle would bring out a second suspend from a countdown
        // left over or begun again.
        s.seconds(60);
        EXPECT_EQ(s.h.desktop.suspends, c.suspends) << c.name << ": only once";
    }
}

}  // namespace
}  // namespace kesto
