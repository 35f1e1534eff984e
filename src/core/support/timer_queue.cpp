/*
 * Keeps posted tasks and timers under one mutex for the loops that drive it. Tasks are taken out
 * under the lock but run without it, so they may post or schedule on the same queue. Cancelling
 * only sets a flag; the entry is dropped once it reaches the top of the heap.
 */
#include "core/support/timer_queue.h"

#include <algorithm>

namespace kesto {

void TimerQueue::post(Executor::Task task) {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(task));
}

TimerHandle TimerQueue::schedule(SteadyTime due, Duration period, Executor::Task task) {
    // One flag shared by the handle and the entry, copies of the entry included.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    m_timers.push(
        Entry{due, m_seq++, period, cancelled, std::make_shared<Executor::Task>(std::move(task))});
    return TimerHandle(cancelled);
}

std::deque<Executor::Task> TimerQueue::takePosted() {
    std::lock_guard lock(m_mutex);
    std::deque<Executor::Task> out;
    out.swap(m_posted);
    return out;
}

void TimerQueue::putBack(std::deque<Executor::Task> tasks) {
    std::lock_guard lock(m_mutex);
    for (auto& task : m_posted) {
        tasks.push_back(std::move(task));
    }
    m_posted = std::move(tasks);
}

bool TimerQueue::hasPosted() const {
    std::lock_guard lock(m_mutex);
    return !m_posted.empty();
}

void TimerQueue::clear() {
    // Declared outside the locked block, so that the tasks are destroyed after the mutex is
    // released.
    std::deque<Executor::Task> posted;
    std::priority_queue<Entry, std::vector<Entry>, Later> timers;
    {
        std::lock_guard lock(m_mutex);
        posted.swap(m_posted);
        timers.swap(m_timers);
    }
}

void TimerQueue::dropCancelledLocked() {
    while (!m_timers.empty() && m_timers.top().cancelled->load()) {
        m_timers.pop();
    }
}

std::optional<SteadyTime> TimerQueue::nextDue() {
    std::lock_guard lock(m_mutex);
    dropCancelledLocked();
    if (m_timers.empty()) {
        return std::nullopt;
    }
    return m_timers.top().due;
}

bool TimerQueue::runOneDue(const std::function<SteadyTime()>& clock) {
    Entry entry;
    {
        std::lock_guard lock(m_mutex);
        dropCancelledLocked();
        if (m_timers.empty() || m_timers.top().due > clock()) {
            return false;
        }
        // Copied because top() is const; the task itself is shared, not duplicated.
        entry = m_timers.top();
        m_timers.pop();
    }
    (*entry.task)();
    if (entry.period > Duration::zero() && !entry.cancelled->load()) {
        std::lock_guard lock(m_mutex);
        // Due at 10 with period 5: a run ending at 12 is next due at 15, one ending at 23 at 23.
        entry.due = std::max(entry.due + entry.period, clock());
        entry.seq = m_seq++;
        m_timers.push(std::move(entry));
    }
    return true;
}

}  // namespace kesto
