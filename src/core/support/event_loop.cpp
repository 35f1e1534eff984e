/*
 * Runs posted tasks and timers on the thread that calls one of the run functions, and sleeps in
 * poll() when nothing is ready. Posting, scheduling and stopping change the shared state first and
 * then write to the eventfd, so a sleeping loop wakes and sees the change. Each run function
 * clears the stop flag, then repeats runOnce().
 */
#include "core/support/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kesto {

EventLoop::EventLoop() : m_eventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_eventFd < 0) {
        throw std::runtime_error("eventfd failed");
    }
}

EventLoop::~EventLoop() {
    if (m_eventFd >= 0) {
        ::close(m_eventFd);
    }
}

void EventLoop::wake() {
    uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write, but then the descriptor is
    // already readable.
    [[maybe_unused]] auto n = ::write(m_eventFd, &one, sizeof one);
}

void EventLoop::post(Task task) {
    m_queue.post(std::move(task));
    wake();
}

TimerHandle EventLoop::after(Duration delay, Task task) {
    auto handle = m_queue.schedule(Clock::now() + std::max(delay, Duration::zero()),
                                   Duration::zero(), std::move(task));
    wake();
    return handle;
}

TimerHandle EventLoop::every(Duration period, Task task) {
    period = std::max(period, Duration(std::chrono::milliseconds(1)));
    auto handle = m_queue.schedule(Clock::now() + period, period, std::move(task));
    wake();
    return handle;
}

void EventLoop::stop() {
    m_stop = true;
    wake();
}

// Runs what is ready, then sleeps until the next timer, a wake-up or the
// deadline. Returns false once stop() was requested.
bool EventLoop::runOnce(SteadyTime deadline) {
    auto posted = m_queue.takePosted();
    while (!posted.empty()) {
        auto task = std::move(posted.front());
        posted.pop_front();
        task();
        if (m_stop) {
            // Tasks behind the one that stopped the loop run on the next run().
            m_queue.putBack(std::move(posted));
            return false;
        }
    }
    while (m_queue.runOneDue(&Clock::now)) {
        if (m_stop) {
            return false;
        }
        // Goes back for posted tasks before running further due timers.
        if (m_queue.hasPosted()) {
            return true;
        }
    }
    if (m_queue.hasPosted()) {
        return true;
    }
    // A post that arrives from here on leaves the eventfd readable, so poll() returns at once.
    SteadyTime wakeAt = deadline;
    if (auto next = m_queue.nextDue()) {
        wakeAt = std::min(wakeAt, *next);
    }
    const auto now = Clock::now();
    int timeoutMs = 0;
    if (wakeAt > now) {
        // Rounded up, since a wait of 0.4 ms cut to 0 would spin until the timer is due. The cap
        // keeps the value within an int; waking early only costs another pass.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        timeoutMs = static_cast<int>(std::min<long long>(ms, 60000));
    }
    pollfd pfd{m_eventFd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeoutMs);
    if (rc > 0) {
        uint64_t count = 0;
        // Reading resets the counter, so many wake-ups collapse into one and the next poll() can
        // sleep.
        [[maybe_unused]] auto n = ::read(m_eventFd, &count, sizeof count);
    }
    return !m_stop;
}

void EventLoop::run() {
    m_stop = false;
    while (runOnce(SteadyTime::max())) {
    }
}

bool EventLoop::runFor(Duration limit) {
    m_stop = false;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!runOnce(deadline)) {
            return true;
        }
    }
    return false;
}

bool EventLoop::runUntil(const std::function<bool()>& done, Duration limit) {
    m_stop = false;
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // Sleeps at most 50 ms at a time, so a change in `done` that wakes nothing is still
        // noticed.
        if (!runOnce(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) {
            return done();
        }
    }
    return true;
}

}  // namespace kesto
