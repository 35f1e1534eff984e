#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/support/executor.h"

namespace kesto {

class AppModel;

// The application's once-a-second clock above the queue: the speed history
// of the chart, the daily start and stop times, and the when-done action
// (sound, sleep after a cancellable grace period, quit) when the queue runs
// dry after having had work. Main thread only.
class Scheduler {
  public:
    static constexpr int kHistoryLength = 90;
    static constexpr auto kSleepDelay = std::chrono::seconds(30);

    explicit Scheduler(AppModel& model);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the 1-second tick; once per launch.
    void start();
    // Whether a sleep countdown is running.
    bool sleepPending() const { return m_sleep.has_value(); }

    // Hour × 60 + minute of `moment` in the local time zone.
    static int minuteOfDay(WallTime moment);

  private:
    void tick();
    void allDone();
    void startSleepCountdown();
    void cancelSleep();

    AppModel& m_model;
    TimerHandle m_timer;
    int m_lastMinute = -1;
    bool m_wasBusy = false;
    std::vector<double> m_history = std::vector<double>(kHistoryLength, 0.0);
    // One countdown at a time: a new idle moment restarts it rather than
    // adding a second one that "Huỷ" could not reach.
    std::optional<TimerHandle> m_sleep;
    std::string m_sleepText;
    std::shared_ptr<Scheduler*> m_self;
};

}  // namespace kesto
