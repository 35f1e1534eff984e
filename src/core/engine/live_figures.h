#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/engine/speed_window.h"
#include "core/support/uuid.h"

namespace kesto {

// What the list shows of a running download besides the item itself.
struct RunView {
    // Bytes per second; none until a tick has seen its run.
    std::optional<double> speed;
    // Ticks in a row in which its run brought nothing.
    int idleTicks = 0;
    // Its run only waits out a back-off (or, its wait over, for a free
    // slot): it holds no slot and downloads nothing.
    bool retrying = false;

    bool operator==(const RunView&) const = default;
};

// The live figures of the running downloads, one record per item: what its
// runs brought since the last tick, and the RunView published from it. The
// manager feeds it reports and ticks; the app reads view(). Main thread
// only, as the manager.
class LiveFigures {
  public:
    // Ordered by item, so that two views are compared in one pass.
    using View = std::map<Uuid, RunView>;
    // The speed window of the item's current run; null when it has none.
    using CurrentRun = std::function<const SpeedWindow*(const Uuid&)>;

    // Which parts of the view a call changed.
    struct Changes {
        bool speeds = false;
        bool idleTicks = false;
        bool retrying = false;
    };

    // Every item with a speed, an idle count or a back-off to show.
    const View& view() const { return m_view; }
    // How many items of a view wait out a back-off.
    static int retryingCount(const View& view);

    // A run of the item reported `bytes` since its previous report: today's
    // total counts every run, let go or not.
    void reported(const Uuid& item, int64_t bytes);
    // Once a second: the speeds and idle counts move on by what the runs
    // brought; returns those bytes, for today's total.
    int64_t tick(const CurrentRun& current, Changes& changes);
    // Bytes per second of every running item together, measured over one
    // window shared by all of them.
    double totalSpeed() const;

    // The item shows no speed until the next tick that finds it running;
    // whether it showed one.
    bool eraseSpeed(const Uuid& item);
    bool clearSpeeds();
    // The items whose current run waits; whether that changed.
    bool setRetrying(const std::set<Uuid>& items);

  private:
    struct Record {
        RunView shown;
        // Since the last tick: whether any run reported, and how much.
        bool reported = false;
        int64_t bytes = 0;
        // Its part of the total speed, when that differs from its own.
        std::optional<double> share;

        bool empty() const {
            return !shown.speed && shown.idleTicks == 0 && !shown.retrying && !reported && !share;
        }
    };

    void shareTotal(const std::vector<Uuid>& brought, const CurrentRun& current);
    // Brings the published view of one item in line with its record, and
    // drops a record with nothing left in it.
    void publish(std::map<Uuid, Record>::iterator record);

    std::map<Uuid, Record> m_records;
    View m_view;
};

}  // namespace kesto
