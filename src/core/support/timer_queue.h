#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "core/support/executor.h"

namespace kesto {

// The bookkeeping both loops share: posted tasks in order, timers by due time
// (ties by scheduling order, so equal deadlines run first-come first-served).
class TimerQueue {
  public:
    struct Entry {
        SteadyTime due;
        uint64_t seq = 0;
        Duration period{0};  // zero for one-shot timers
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::shared_ptr<Executor::Task> task;
    };

    void post(Executor::Task task);
    TimerHandle schedule(SteadyTime due, Duration period, Executor::Task task);

    // Takes every task posted so far (not those they post in turn).
    std::deque<Executor::Task> takePosted();
    // Returns tasks taken but not run, ahead of anything posted since.
    void putBack(std::deque<Executor::Task> tasks);
    bool hasPosted() const;
    // Drops every task and timer, outside the lock: a task may hold what
    // posts to this queue as it goes.
    void clear();
    // The earliest live timer's due time.
    std::optional<SteadyTime> nextDue();
    // Runs the earliest live timer if it is due by `clock()` and, when it
    // repeats and was not cancelled meanwhile, schedules it one period after
    // its due time, or at `clock()` after the run when it has fallen behind
    // (a slow task never makes a timer fire in a burst). False when nothing
    // was due. The one timer rule of every loop.
    bool runOneDue(const std::function<SteadyTime()>& clock);

  private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };
    void dropCancelledLocked();

    mutable std::mutex m_mutex;
    std::deque<Executor::Task> m_posted;
    std::priority_queue<Entry, std::vector<Entry>, Later> m_timers;
    uint64_t m_seq = 0;
};

}  // namespace kesto
