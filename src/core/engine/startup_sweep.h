#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/partial_marks.h"
#include "core/model/item_store.h"
#include "core/support/executor.h"
#include "core/support/uuid.h"

namespace kesto {

class ItemList;

// The partial files of this list that a crash left with no item to own them,
// found at start. What becomes of each is decided by plan(), a pure function
// of how the list was read, the list and what was found: only a list read
// whole can tell that a file is no item's, so only then does one go. Any
// other reading (damage, a backup standing in, an empty list beside a
// backup, no list at all) may have lost items whose files these are: they
// stay, and for good.
//
// Threads: used on the main thread. scan() reads the folders on a thread of
// its own, joined by the destructor, and hands what it found to the main
// executor.
class StartupSweep {
  public:
    struct Plan {
        // Left by a crash: no item claims them, and the list says so.
        std::vector<std::filesystem::path> remove;
        // No item claims them, but the list as read cannot tell: their mark
        // comes off, so that no later start takes them for orphans either.
        std::vector<std::filesystem::path> keep;
        bool operator==(const Plan&) const = default;
    };
    // Whether something other than the list holds a partial file: a live
    // download, an item waiting for an undo.
    using Held = std::function<bool(const std::filesystem::path&)>;

    // A file is claimed when a listed item has its mark's identifier or uses
    // its path, when a note of a finishing download names its item
    // (`noted`), or when `held` says so; the rest is planned by `reading`.
    static Plan plan(ItemStore::Reading reading, const ItemList& list, const std::set<Uuid>& noted,
                     const std::vector<PartialMarks::Found>& found, const Held& held);
    // Deletes and unmarks as planned; a file gone meanwhile is passed over.
    static void carryOut(const Plan& plan);

    StartupSweep() = default;
    ~StartupSweep();
    StartupSweep(const StartupSweep&) = delete;
    StartupSweep& operator=(const StartupSweep&) = delete;

    // Looks for the partial files marked as `owner`'s directly in `folders`,
    // off this thread; `found` then runs as a task on `main` (which must
    // outlive this object). Once only.
    void scan(Executor& main, std::vector<std::filesystem::path> folders, std::string owner,
              std::function<void(const std::vector<PartialMarks::Found>&)> found);

  private:
    std::thread m_thread;
};

}  // namespace kesto
