#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "core/support/uuid.h"

namespace kesto {

// The item list's save bookkeeping: whether the list changed since it was
// last handed to the store, whether the file holds it, which saves are on
// disk and who waits for one, and what must go with the next save. It does
// no I/O: the download manager hands the list to the store when this says
// so, with what this hands over.
//
// Threads: the main thread only.
class ListSaves {
  public:
    // After the list was loaded: the file holds it as loaded (`asStored`),
    // or must be written again even if nothing changes (`rewrite`: a damaged
    // or missing file whose list came from elsewhere).
    void loaded(bool asStored, bool rewrite);

    void markDirty() { m_dirty = true; }
    void clearDirty() { m_dirty = false; }
    // The tick's question: whether to save now. A change waits, and the
    // store is not `crowded`; the change then counts as saved.
    bool dueAtTick(bool crowded);

    // Items completed (or gone) whose finishing notes may go once a save
    // that knows of them is on disk.
    void completed(const Uuid& id) { m_completedUnsaved.push_back(id); }
    void completed(const std::vector<Uuid>& ids);
    const std::vector<Uuid>& completedUnsaved() const { return m_completedUnsaved; }
    // A step for the writer once a list holding every change so far is on
    // disk; the list counts as changed.
    void afterWritten(std::function<void()> step);
    // A partial file whose claimed bytes grew: the next save syncs it first.
    void partGrew(std::filesystem::path partial) { m_unsyncedParts.insert(std::move(partial)); }

    // What goes with a save handed to the store now.
    struct Handover {
        uint64_t number = 0;
        std::vector<Uuid> completed;
        std::vector<std::function<void()>> afterWritten;
        std::vector<std::filesystem::path> syncFirst;
    };
    Handover handOver();
    uint64_t asked() const { return m_savesAsked; }

    // Whether the file holds the list as it stands: `listUnchanged` since
    // the last save handed over, and the store's last write did not fail.
    bool onDisk(bool listUnchanged, bool writeFailed) const;

    // A caller waiting for the list as it stands to be on disk. Whether a
    // turn must be set aside to ask for its write: callers of one turn
    // share one, and waiterTurnRan() says when that turn comes.
    bool addWaiter(std::function<void()> done);
    void waiterTurnRan() { m_waiterTurnPosted = false; }
    // Whether a write is due for the waiters: someone waits and no write is
    // in flight (a later one serves those who come meanwhile).
    bool waiterWriteDue() const;
    // Save `number` is on disk (or failed for good): every earlier one is
    // too. The callers it serves, to be told.
    std::vector<std::function<void()>> written(uint64_t number);

  private:
    bool m_dirty = false;
    // The file held the list as loaded, or a save was handed over since;
    // with no change after it, the file holds the list (see onDisk()).
    bool m_handedOver = false;
    std::vector<Uuid> m_completedUnsaved;
    std::vector<std::function<void()>> m_afterWritten;
    std::set<std::filesystem::path> m_unsyncedParts;
    // Saves handed to the store, and the last known to be on disk; writes
    // are done in order, so one on disk means every earlier one is done.
    uint64_t m_savesAsked = 0;
    uint64_t m_savesWritten = 0;
    // Callers of addWaiter() by the save that must reach the disk first.
    std::vector<std::pair<uint64_t, std::function<void()>>> m_waiters;
    bool m_waiterTurnPosted = false;
};

}  // namespace kesto
