#pragma once

#include "core/support/timer_queue.h"

namespace kesto {

// An executor on virtual time for tests: nothing runs until the test calls
// runPending() or advance(), and time moves only when advance() moves it.
class ManualLoop : public Executor {
  public:
    explicit ManualLoop(WallTime wallStart = WallTime{} + std::chrono::hours(24 * 365 * 56));

    void post(Task task) override;
    TimerHandle after(Duration delay, Task task) override;
    TimerHandle every(Duration period, Task task) override;
    SteadyTime now() const override { return m_now; }
    WallTime wallNow() const override { return m_wallStart + (m_now - m_start); }

    // Runs posted tasks (and what they post) and timers due now; returns how
    // many ran. Bounded so a task that keeps re-posting itself cannot hang a test.
    size_t runPending(size_t limit = 100000);
    // Moves time forward, running every timer at its own due time, in order.
    void advance(Duration by);
    // Sets the wall clock (for calendar rules such as midnight) without moving time.
    void setWallNow(WallTime wall) { m_wallStart = wall - (m_now - m_start); }

  private:
    TimerQueue m_queue;
    SteadyTime m_start;
    SteadyTime m_now;
    WallTime m_wallStart;
};

}  // namespace kesto
