/*
 * Folds repeated requests into one run through a due flag: request() sets it and schedules a
 * guarded call, and runNow() clears it.
 */
#include "app/model/once_per_turn.h"

#include "app/base/screen_frame.h"

namespace kesto {

Duration OncePerTurn::frame() {
    return primaryScreenFrame();
}

OncePerTurn::OncePerTurn(Executor& main, std::function<void()> task, Duration spacing)
    : m_executor(main), m_task(std::move(task)), m_spacing(spacing) {}

void OncePerTurn::request() {
    if (m_due) {
        return;
    }
    m_due = true;
    auto run = m_lifetime.guard([this] {
        if (m_due) {
            runNow();
        }
    });
    const SteadyTime now = m_executor.now();
    // With a 16 ms spacing and a last run 10 ms ago, the timer waits 6 ms.
    if (m_lastRun && now - *m_lastRun < m_spacing) {
        m_later = m_executor.after(*m_lastRun + m_spacing - now, std::move(run));
    } else {
        m_executor.post(std::move(run));
    }
}

void OncePerTurn::runNow() {
    // Cleared before the task runs, so that a request made inside the task schedules another run.
    m_due = false;
    if (m_spacing > Duration::zero()) {
        m_lastRun = m_executor.now();
    }
    m_task();
}

}  // namespace kesto
