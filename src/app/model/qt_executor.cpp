/*
 * Turns the core's tasks into queued calls and timers on one context object, which belongs to the
 * thread that made the executor. Posting takes the lock and queues on the context; after() and
 * every() go through post() as well, and the timer is made when that call runs. Each timer shares
 * a cancellation flag with the handle returned for it.
 */
#include "app/model/qt_executor.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace kesto {

// Posts from other threads read `context` under the lock, so none can queue
// a call on an object that is being destroyed.
struct QtExecutor::Shared {
    std::mutex lock;
    QObject* context = nullptr;
};

QtExecutor::QtExecutor() : m_shared(std::make_shared<Shared>()) {
    m_shared->context = new QObject;
}

QtExecutor::~QtExecutor() {
    QObject* context = nullptr;
    {
        // Detached under the lock but deleted outside it: dropping queued tasks runs their
        // captures' destructors, and one that posts would deadlock on this mutex.
        std::lock_guard guard(m_shared->lock);
        context = m_shared->context;
        m_shared->context = nullptr;
    }
    // Deleting the context also drops its timers and the calls still queued
    // for it.
    delete context;
}

void QtExecutor::post(Task task) {
    std::lock_guard guard(m_shared->lock);
    if (!m_shared->context) {
        return;
    }
    QMetaObject::invokeMethod(m_shared->context, std::move(task), Qt::QueuedConnection);
}

namespace {

int toMilliseconds(Duration d) {
    // Rounded up, so that a timer is not set shorter than asked: 1.2 ms becomes 2. A negative
    // delay becomes 0, and a huge one stops at the largest int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

}  // namespace

TimerHandle QtExecutor::after(Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const int ms = toMilliseconds(delay);
    // The timer must be made on the context's thread.
    post(m_lifetime.guard([this, cancelled, ms, task = std::move(task)]() mutable {
        // The handle may have been cancelled between the request and this posted call; then no
        // timer is made.
        if (!m_shared->context || cancelled->load()) {
            return;
        }
        QTimer::singleShot(ms, m_shared->context, [cancelled, task = std::move(task)] {
            if (!cancelled->load()) {
                task();
            }
        });
    }));
    return TimerHandle(cancelled);
}

TimerHandle QtExecutor::every(Duration period, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // A zero interval would fire on every pass of the event loop.
    const int ms = std::max(1, toMilliseconds(period));
    post(m_lifetime.guard([this, cancelled, ms, task = std::move(task)]() mutable {
        if (!m_shared->context || cancelled->load()) {
            return;
        }
        auto* timer = new QTimer(m_shared->context);
        timer->setInterval(ms);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [timer, cancelled, task = std::move(task)] {
                             // Cancelling only sets the flag; the timer notices at its next tick.
                             // It is inside its own signal there, hence deleteLater() rather than
                             // delete.
                             if (cancelled->load()) {
                                 timer->stop();
                                 timer->deleteLater();
                                 return;
                             }
                             task();
                         });
        timer->start();
    }));
    return TimerHandle(cancelled);
}

SteadyTime QtExecutor::now() const {
    return Clock::now();
}

WallTime QtExecutor::wallNow() const {
    return std::chrono::system_clock::now();
}

}  // namespace kesto
