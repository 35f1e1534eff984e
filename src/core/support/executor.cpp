/*
 * Cancels a timer through a flag the handle points to; assigning over a handle first cancels its
 * old timer.
 */
#include "core/support/executor.h"

namespace kesto {

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        m_cancelled = std::move(other.m_cancelled);
    }
    return *this;
}

void TimerHandle::cancel() {
    if (m_cancelled) {
        m_cancelled->store(true);
        m_cancelled.reset();
    }
}

}  // namespace kesto
