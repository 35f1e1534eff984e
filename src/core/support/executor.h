#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace kesto {

using Clock = std::chrono::steady_clock;
using SteadyTime = Clock::time_point;
using Duration = Clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// A scheduled timer's life line. Destroying or cancelling the handle stops the
// timer; a timer whose handle was released with detach() runs regardless.
class TimerHandle {
  public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
        : m_cancelled(std::move(cancelled)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel();
    // Lets the timer outlive the handle.
    void detach() { m_cancelled.reset(); }
    bool active() const { return m_cancelled && !m_cancelled->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

// A serial queue of tasks with timers. post() may be called from any thread;
// tasks and timers always run on the executor's own thread, one at a time.
class Executor {
  public:
    using Task = std::function<void()>;
    virtual ~Executor() = default;

    virtual void post(Task task) = 0;
    virtual TimerHandle after(Duration delay, Task task) = 0;
    virtual TimerHandle every(Duration period, Task task) = 0;
    virtual SteadyTime now() const = 0;
    virtual WallTime wallNow() const = 0;
};

}  // namespace kesto
