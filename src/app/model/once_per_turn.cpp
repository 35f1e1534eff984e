#include "app/model/once_per_turn.h"

#include "core/support/executor.h"

namespace kesto {

OncePerTurn::OncePerTurn(Executor& main, std::function<void()> task)
    : m_executor(main), m_task(std::move(task)) {}

void OncePerTurn::request() {
    if (m_due) {
        return;
    }
    m_due = true;
    m_executor.post(m_lifetime.guard([this] {
        if (m_due) {
            runNow();
        }
    }));
}

void OncePerTurn::runNow() {
    m_due = false;
    m_task();
}

}  // namespace kesto
