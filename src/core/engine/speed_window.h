#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "core/support/executor.h"

namespace kesto {

// The speed of one run, read from its reports. A run reports every half
// second or so with the bytes since its previous report; a window cut at the
// manager's ticks catches one report in one second and three in the next,
// and showed a held cap as half again as much. Measured between the run's
// own reports, every byte counts in the span it came in, and a window of a
// few seconds evens out what a rate limit lets through in steps. Main thread
// only.
class SpeedWindow {
  public:
    // How far back a speed looks.
    static constexpr std::chrono::seconds kSpan{5};
    // Reports closer together than this say little about a speed.
    static constexpr std::chrono::milliseconds kShortestSpan{250};

    // A report counted at `at` (the run's clock) with `bytes` since the one
    // before.
    void add(SteadyTime at, int64_t bytes);
    // Bytes per second over the last kSpan of reports; none until two
    // reports lie far enough apart.
    std::optional<double> rate() const;
    // Bytes per second from `from` to the last report, the bytes between two
    // reports taken to have come evenly; none when that is too short.
    std::optional<double> rateSince(SteadyTime from) const;

    // When the run first and last reported; only with a report.
    SteadyTime opened() const { return m_opened; }
    SteadyTime last() const { return m_counted.back().first; }
    bool empty() const { return m_counted.empty(); }

  private:
    // Bytes counted by `t`.
    double countedAt(SteadyTime t) const;

    SteadyTime m_opened{};
    // Bytes counted so far at each report's time, over a little more than
    // the window.
    std::deque<std::pair<SteadyTime, int64_t>> m_counted;
    int64_t m_total = 0;
};

}  // namespace kesto
