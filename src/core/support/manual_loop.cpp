/*
 * Runs tasks and timers from a TimerQueue on a clock that moves only in advance(), which jumps
 * from one due time to the next and lets runPending() do the work at each stop.
 */
#include "core/support/manual_loop.h"

namespace kesto {

ManualLoop::ManualLoop(WallTime wallStart)
    : m_start(SteadyTime{} + std::chrono::hours(1)), m_now(m_start), m_wallStart(wallStart) {}

void ManualLoop::post(Task task) {
    m_queue.post(std::move(task));
}

TimerHandle ManualLoop::after(Duration delay, Task task) {
    return m_queue.schedule(m_now + std::max(delay, Duration::zero()), Duration::zero(),
                            std::move(task));
}

TimerHandle ManualLoop::every(Duration period, Task task) {
    // The queue reads a zero period as one-shot, so a repeating timer needs at least 1 ms.
    period = std::max(period, Duration(std::chrono::milliseconds(1)));
    return m_queue.schedule(m_now + period, period, std::move(task));
}

size_t ManualLoop::runPending(size_t limit) {
    size_t ran = 0;
    while (ran < limit) {
        auto posted = m_queue.takePosted();
        if (!posted.empty()) {
            // A batch taken from the queue is run to its end; the limit is checked only between
            // batches.
            for (auto& task : posted) {
                task();
                ++ran;
            }
            continue;
        }
        if (!m_queue.runOneDue([this] { return m_now; })) {
            break;
        }
        ++ran;
    }
    return ran;
}

void ManualLoop::advance(Duration by) {
    const SteadyTime target = m_now + std::max(by, Duration::zero());
    runPending();
    for (;;) {
        auto next = m_queue.nextDue();
        if (!next || *next > target) {
            break;
        }
        // A timer already overdue must not turn the clock back.
        m_now = std::max(m_now, *next);
        runPending();
    }
    m_now = target;
    runPending();
}

}  // namespace kesto
