#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "core/engine/download_manager.h"
#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"
#include "core/support/uuid.h"

namespace kesto {

class InterfaceState;
class Toasts;

// Taking an item out of the list with a way back: the item waits aside,
// with a toast offering to undo, and is discarded for good when that window
// closes. Undoing puts it back where it was and selects it.
//
// Main thread only; everything given to the constructor outlives it.
class Undo {
  public:
    Undo(Executor& main, DownloadManager& manager, Toasts& toasts, InterfaceState& ui);
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    void removeFromList(const Uuid& id);
    // Discards every item still waiting for an undo (at quit).
    void discardDetachedNow();

  private:
    // An item out of the list while its undo window is open, with the timer
    // that discards it: undoing cancels the timer of that removal alone.
    struct Removal {
        DetachedItem detached;
        TimerHandle discard;
    };

    // The removal of `id` once its window is over: the item goes for good.
    void discard(const Uuid& id);
    // The removal of `id` undone: the item back where it was, selected.
    void putBack(const Uuid& id);
    // For the timer and the toast: `act` on `id`, only while this part is
    // there; each act does nothing once that removal is settled.
    std::function<void()> whileHere(void (Undo::*act)(const Uuid&), const Uuid& id);

    Executor& m_executor;
    DownloadManager& m_manager;
    Toasts& m_toasts;
    InterfaceState& m_ui;
    // Items taken out of the list whose undo window is still open.
    std::unordered_map<Uuid, Removal> m_detached;
    // Callbacks handed to timers and toasts check this before they touch
    // the part.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
