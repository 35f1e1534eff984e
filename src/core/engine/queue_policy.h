#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/conditions_monitor.h"
#include "core/model/kesto_settings.h"
#include "core/support/uuid.h"

namespace kesto {

// The queue's rules as pure functions of what the manager knows: why the
// whole queue pauses, which queued items start, which running item gives way
// to a prioritised one. No state and no side effects, so that every
// combination can be checked from a table; the manager applies the answers.
// Safe on any thread.
class QueuePolicy {
  public:
    enum class PauseKind { none, network, metered, battery };
    struct AutoPause {
        PauseKind kind = PauseKind::none;
        int batteryPercent = 0;  // battery only
        bool operator==(const AutoPause&) const = default;
        explicit operator bool() const { return kind != PauseKind::none; }
    };
    // The first condition that pauses the queue: a lost network always, a
    // metered or constrained one and a low battery only when the settings
    // say so. A battery level the system did not give never pauses.
    static AutoPause autoPause(const ConditionsSource::Snapshot& conditions,
                               const KestoSettings& settings);

    // What may take a free slot: a queued item, or the run of an item that
    // waited out a back-off without a slot and asks for one again. A queued
    // item whose earlier run is still winding down keeps its slot but does
    // not start until that run's last report is merged, so that no byte is
    // fetched twice.
    struct Candidate {
        Uuid id;
        bool windingDown = false;
        // A run whose wait is over: it goes on rather than starts.
        bool waitedOut = false;
        size_t position = 0;  // in the list: candidates take slots in list order
    };
    // The current runs: those holding a slot, and those only waiting out a
    // back-off with no connection open, which hold none.
    struct Runs {
        size_t holding = 0;
        size_t resting = 0;
    };
    struct Plan {
        // Every running item goes back to queued and its run is let go.
        bool releaseRunning = false;
        std::vector<Uuid> start;
        // Runs that waited out their back-off and go on in a free slot.
        std::vector<Uuid> proceed;
        bool operator==(const Plan&) const = default;
    };
    // How many candidates a pass looks at: the slots left by the runs that
    // hold one (pre-empted runs winding down do not count).
    static size_t freeSlots(int64_t maxConcurrent, size_t holding);
    // `candidates` holds at least the first freeSlots() queued items and
    // every run whose wait is over, in any order.
    static Plan plan(const AutoPause& pause, int64_t maxConcurrent, Runs runs,
                     std::vector<Candidate> candidates);

    // A running item as the pre-emption rule sees it.
    struct Running {
        Uuid id;
        size_t position = 0;  // in the list
        bool active = false;  // probing or downloading
    };
    // The item that gives its slot to `prioritized` (already moved to the
    // front and queued): the active one nearest the end of the list, and
    // only when every slot is taken. None when no slot must be freed.
    static std::optional<Uuid> preemptee(const std::vector<Running>& running,
                                         const Uuid& prioritized, int64_t maxConcurrent);
};

}  // namespace kesto
