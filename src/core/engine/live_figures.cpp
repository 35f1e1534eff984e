#include "core/engine/live_figures.h"

#include <algorithm>

namespace kesto {

int LiveFigures::retryingCount(const View& view) {
    return static_cast<int>(
        std::ranges::count_if(view, [](const auto& entry) { return entry.second.retrying; }));
}

void LiveFigures::reported(const Uuid& item, int64_t bytes) {
    Record& record = m_records[item];
    record.reported = true;
    record.bytes += std::max<int64_t>(bytes, 0);
}

int64_t LiveFigures::tick(const CurrentRun& current, Changes& changes) {
    int64_t total = 0;
    std::vector<Uuid> brought;  // runs that brought bytes this tick
    for (auto& [id, record] : m_records) {
        total += record.bytes;
        RunView& shown = record.shown;
        if (!record.reported && !shown.speed) {
            // Only waiting, or an idle count whose run is gone: below.
            continue;
        }
        const double window = static_cast<double>(record.bytes);
        if (const SpeedWindow* run = current(id)) {
            if (window != 0) {
                changes.idleTicks |= shown.idleTicks > 0;
                shown.idleTicks = 0;
                // Until its reports span enough time, a run's speed is what
                // this tick saw.
                shown.speed = run->rate().value_or(window);
                brought.push_back(id);
            } else {
                const int idle = ++shown.idleTicks;
                changes.idleTicks = true;
                shown.speed = idle == 1 ? shown.speed.value_or(0.0) / 2 : 0.0;
            }
            changes.speeds = true;
        } else {
            changes.speeds |= shown.speed.has_value();
            shown.speed.reset();
            changes.idleTicks |= shown.idleTicks > 0;
            shown.idleTicks = 0;
        }
    }
    for (auto& [id, record] : m_records) {
        record.reported = false;
        record.bytes = 0;
        // A paused item loses its speed at once, so the walk above never
        // sees it again; its idle count must not outlive its run.
        if (record.shown.idleTicks > 0 && current(id) == nullptr) {
            record.shown.idleTicks = 0;
            changes.idleTicks = true;
        }
    }
    shareTotal(brought, current);
    for (auto record = m_records.begin(); record != m_records.end();) {
        publish(record++);
    }
    return total;
}

void LiveFigures::shareTotal(const std::vector<Uuid>& brought, const CurrentRun& current) {
    // The total is read over one window shared by the runs that brought
    // bytes: runs started at different moments under one cap would each count
    // the time they had the cap to themselves, and add up to more than it.
    for (auto& [id, record] : m_records) {
        record.share.reset();
    }
    std::optional<SteadyTime> latest;
    std::optional<SteadyTime> oldest;
    for (const Uuid& id : brought) {
        if (const SpeedWindow* window = current(id); window != nullptr && !window->empty()) {
            latest = std::max(latest.value_or(window->last()), window->last());
            oldest = std::min(oldest.value_or(window->opened()), window->opened());
        }
    }
    if (!latest) {
        return;
    }
    const SteadyTime from = std::max(*latest - SpeedWindow::kSpan, *oldest);
    for (const Uuid& id : brought) {
        const SpeedWindow* window = current(id);
        if (window == nullptr || window->empty()) {
            continue;
        }
        if (const auto share = window->rateSince(from)) {
            m_records[id].share = *share;
        }
    }
}

double LiveFigures::totalSpeed() const {
    double total = 0;
    for (const auto& [id, record] : m_records) {
        if (record.shown.speed) {
            total += record.share.value_or(*record.shown.speed);
        }
    }
    return total;
}

bool LiveFigures::eraseSpeed(const Uuid& item) {
    const auto record = m_records.find(item);
    if (record == m_records.end() || !record->second.shown.speed) {
        return false;
    }
    record->second.shown.speed.reset();
    publish(record);
    return true;
}

bool LiveFigures::clearSpeeds() {
    bool cleared = false;
    for (auto record = m_records.begin(); record != m_records.end();) {
        if (record->second.shown.speed) {
            record->second.shown.speed.reset();
            cleared = true;
        }
        publish(record++);
    }
    return cleared;
}

bool LiveFigures::setRetrying(const std::set<Uuid>& items) {
    bool changed = false;
    for (const Uuid& id : items) {
        Record& record = m_records[id];
        changed |= !record.shown.retrying;
        record.shown.retrying = true;
    }
    for (auto record = m_records.begin(); record != m_records.end();) {
        if (record->second.shown.retrying && !items.contains(record->first)) {
            record->second.shown.retrying = false;
            changed = true;
        }
        publish(record++);
    }
    return changed;
}

void LiveFigures::publish(std::map<Uuid, Record>::iterator record) {
    const Uuid& id = record->first;
    const RunView& shown = record->second.shown;
    if (shown.speed || shown.idleTicks > 0 || shown.retrying) {
        m_view.insert_or_assign(id, shown);
    } else {
        m_view.erase(id);
    }
    if (record->second.empty()) {
        m_records.erase(record);
    }
}

}  // namespace kesto
