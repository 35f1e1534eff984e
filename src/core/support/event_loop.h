#pragma once

#include <atomic>
#include <thread>

#include "core/support/timer_queue.h"

namespace kesto {

// A real-time executor: poll() on an eventfd with a timer heap. The thread
// that calls run() becomes the executor's thread.
class EventLoop : public Executor {
  public:
    EventLoop();
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void post(Task task) override;
    TimerHandle after(Duration delay, Task task) override;
    TimerHandle every(Duration period, Task task) override;
    SteadyTime now() const override { return Clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    // Runs until stop() is called (from any thread, or from a task).
    void run();
    // Runs until stop() or until `limit` passes; returns false on time-out.
    bool runFor(Duration limit);
    // Runs until `done` returns true (checked after every task) or `limit`
    // passes; returns whether `done` became true. For tests that wait on I/O.
    bool runUntil(const std::function<bool()>& done, Duration limit);
    void stop();

  private:
    void wake();
    bool runOnce(SteadyTime deadline);

    TimerQueue m_queue;
    int m_eventFd = -1;
    std::atomic<bool> m_stop{false};
};

}  // namespace kesto
