#pragma once

#include <QMetaObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"

namespace kesto {

class AppModel;

// The application's once-a-second clock above the queue: the speed history
// of the chart and the daily start and stop times. Beside the clock it
// follows the list's state counts, so that the when-done action (sound,
// sleep after a cancellable grace period, quit) runs when the queue turns
// from busy to idle, however short the work was: a download that starts and
// ends between two ticks counts too. Main thread only.
class Scheduler {
  public:
    static constexpr int kHistoryLength = 90;
    static constexpr auto kSleepDelay = std::chrono::seconds(30);

    explicit Scheduler(AppModel& model);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the 1-second tick and the watch on the queue; once per launch.
    void start();
    // Whether a sleep countdown is running.
    bool sleepPending() const { return m_sleep.has_value(); }

    // Hour × 60 + minute of `moment` in the local time zone.
    static int minuteOfDay(WallTime moment);

  private:
    void tick();
    void queueChanged();
    void allDone();
    void startSleepCountdown();
    void cancelSleep();

    AppModel& m_model;
    TimerHandle m_timer;
    int m_lastMinute = -1;
    bool m_wasBusy = false;
    // The queue went idle and the action is due once the notification that
    // told of it is over: quitting inside the list's own change is unsafe.
    bool m_donePending = false;
    QMetaObject::Connection m_countsWatch;
    std::vector<double> m_history = std::vector<double>(kHistoryLength, 0.0);
    // One countdown at a time: a new idle moment restarts it rather than
    // adding a second one that "Huỷ" could not reach.
    std::optional<TimerHandle> m_sleep;
    std::string m_sleepText;
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
