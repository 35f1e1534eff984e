#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"

namespace kesto {

// Runs a task once, as a task of its own on the main executor, however
// often it was asked for before that: what shows the list's figures (the
// sidebar's badges, the launcher's count, the dashboard) is worked out once
// for a burst of changes, such as a batch of links coming in, rather than
// once for each change the burst brought. The task is posted behind the
// changes of the loop's turn, so the window normally paints after it. With a
// spacing, a run also waits until that long after the previous one: figures
// that are only read off the screen need not change faster than it shows
// them.
//
// Main thread only, like the executor's tasks. A task asked for and not yet
// run is dropped with the object.
class OncePerTurn {
  public:
    // One frame of the screen: the spacing of figures read off it. A batch
    // of links brings hundreds of turns a second, each with a change; what
    // shows a figure then runs once a frame, not once a turn.
    static Duration frame();

    OncePerTurn(Executor& main, std::function<void()> task, Duration spacing = {});
    OncePerTurn(const OncePerTurn&) = delete;
    OncePerTurn& operator=(const OncePerTurn&) = delete;

    void request();
    // Runs the task now, for a change that must show at once; a turn asked
    // for before then finds nothing left to do.
    void runNow();

  private:
    Executor& m_executor;
    std::function<void()> m_task;
    Duration m_spacing;
    std::optional<SteadyTime> m_lastRun;
    TimerHandle m_later;
    bool m_due = false;
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
