#pragma once

#include <functional>

#include "app/model/lifetime_guard.h"

namespace kesto {

class Executor;

// Runs a task once, as a task of its own on the main executor, however
// often it was asked for before that: what shows the list's figures (the
// sidebar's badges, the launcher's count, the dashboard) is worked out once
// for a burst of changes, such as a batch of links coming in, rather than
// once for each change the burst brought. The task is posted behind the
// changes of the loop's turn, so the window normally paints after it.
//
// Main thread only, like the executor's tasks. A task asked for and not yet
// run is dropped with the object.
class OncePerTurn {
  public:
    OncePerTurn(Executor& main, std::function<void()> task);
    OncePerTurn(const OncePerTurn&) = delete;
    OncePerTurn& operator=(const OncePerTurn&) = delete;

    void request();
    // Runs the task now, for a change that must show at once; a turn asked
    // for before then finds nothing left to do.
    void runNow();

  private:
    Executor& m_executor;
    std::function<void()> m_task;
    bool m_due = false;
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
