#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <mutex>

#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"

namespace kesto {

// The core's executor on the Qt event loop of the thread that made it (the
// GUI thread). post() may be called from any thread; timers are QTimers on
// that thread. Workers that the core detaches post their late results here,
// so the program keeps one instance for the whole process; a post that
// arrives after destruction is dropped.
class QtExecutor final : public Executor {
  public:
    QtExecutor();
    ~QtExecutor() override;
    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void post(Task task) override;
    TimerHandle after(Duration delay, Task task) override;
    TimerHandle every(Duration period, Task task) override;
    SteadyTime now() const override;
    WallTime wallNow() const override;

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    // Timers are made by posted calls, which may run after the executor.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
