#include "core/engine/queue_policy.h"

#include <algorithm>

namespace kesto {

QueuePolicy::AutoPause QueuePolicy::autoPause(const ConditionsSource::Snapshot& conditions,
                                              const KestoSettings& settings) {
    if (!conditions.networkUp) {
        return {PauseKind::network};
    }
    if (settings.pauseOnExpensiveNetwork && (conditions.expensive || conditions.constrained)) {
        return {PauseKind::metered};
    }
    if (settings.pauseOnLowBattery && conditions.onBattery && conditions.batteryPercent &&
        *conditions.batteryPercent < settings.lowBatteryPercent) {
        return {PauseKind::battery, *conditions.batteryPercent};
    }
    return {};
}

size_t QueuePolicy::freeSlots(int64_t maxConcurrent, size_t holding) {
    const int64_t left = maxConcurrent - static_cast<int64_t>(holding);
    return left > 0 ? static_cast<size_t>(left) : 0;
}

QueuePolicy::Plan QueuePolicy::plan(const AutoPause& pause, int64_t maxConcurrent, Runs runs,
                                    std::vector<Candidate> candidates) {
    Plan plan;
    if (pause) {
        plan.releaseRunning = runs.holding + runs.resting > 0;
        return plan;
    }
    // A run that waited keeps its place in the queue: it goes before the
    // queued items below it, after those above it.
    std::ranges::stable_sort(candidates, {}, &Candidate::position);
    const size_t slots = std::min(freeSlots(maxConcurrent, runs.holding), candidates.size());
    for (size_t i = 0; i < slots; ++i) {
        if (candidates[i].waitedOut) {
            plan.proceed.push_back(candidates[i].id);
        } else if (!candidates[i].windingDown) {
            plan.start.push_back(candidates[i].id);
        }
    }
    return plan;
}

std::optional<Uuid> QueuePolicy::preemptee(const std::vector<Running>& running,
                                           const Uuid& prioritized, int64_t maxConcurrent) {
    if (static_cast<int64_t>(running.size()) < maxConcurrent) {
        return std::nullopt;
    }
    // Only an item with a running download can give up a slot; the one
    // furthest down the list gives way.
    const Running* last = nullptr;
    for (const Running& r : running) {
        if (r.id != prioritized && r.active && (last == nullptr || r.position > last->position)) {
            last = &r;
        }
    }
    if (last == nullptr) {
        return std::nullopt;
    }
    return last->id;
}

}  // namespace kesto
