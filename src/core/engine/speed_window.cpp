#include "core/engine/speed_window.h"

#include <algorithm>

namespace kesto {

namespace {

double seconds(Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

void SpeedWindow::add(SteadyTime at, int64_t bytes) {
    if (m_counted.empty()) {
        m_opened = at;
    } else {
        // Times never go back here, whatever clock a report came with.
        at = std::max(at, m_counted.back().first);
    }
    m_total += std::max<int64_t>(bytes, 0);
    m_counted.emplace_back(at, m_total);
    // Kept a little further back than the window: a window shared with other
    // runs may open before this run's own.
    while (m_counted.size() > 2 && m_counted[1].first <= at - 2 * kSpan) {
        m_counted.pop_front();
    }
}

double SpeedWindow::countedAt(SteadyTime t) const {
    if (t < m_counted.front().first) {
        // When the bytes of the first report came is not known, nor of the
        // ones before the oldest kept: they count as before any window, so
        // that a speed is never read above what came.
        return static_cast<double>(m_counted.front().second);
    }
    const auto after =
        std::ranges::upper_bound(m_counted, t, {}, &std::pair<SteadyTime, int64_t>::first);
    if (after == m_counted.end()) {
        return static_cast<double>(m_counted.back().second);
    }
    const auto& [laterAt, laterBytes] = *after;
    const auto& [earlierAt, earlierBytes] = *std::prev(after);
    const double part = seconds(t - earlierAt) / seconds(laterAt - earlierAt);
    return static_cast<double>(earlierBytes) +
           part * static_cast<double>(laterBytes - earlierBytes);
}

std::optional<double> SpeedWindow::rate() const {
    if (m_counted.empty()) {
        return std::nullopt;
    }
    return rateSince(std::max(m_opened, last() - kSpan));
}

std::optional<double> SpeedWindow::rateSince(SteadyTime from) const {
    if (m_counted.empty() || last() - from < kShortestSpan) {
        return std::nullopt;
    }
    return (static_cast<double>(m_total) - countedAt(from)) / seconds(last() - from);
}

}  // namespace kesto
