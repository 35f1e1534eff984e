#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/partial_marks.h"
#include "core/engine/startup_recovery.h"
#include "core/model/item_store.h"
#include "core/support/background_work.h"
#include "core/support/uuid.h"

namespace kesto {

// The disk work of a start: the files of items whose stored names were
// cleaned at load moved to their clean names, and the partial files of this
// list that a crash left with no item to own them. What becomes of each
// orphan is decided by StartupRecovery::orphans(), a pure function of how
// the list was read, the list and what was found.
//
// Threads: used on the main thread. scan() moves and reads the folders on a
// thread of the pool and hands what it did and found to the pool's main
// executor while this object lives; moveOldNames() runs on any thread.
class StartupSweep {
  public:
    // Deletes and unmarks as decided; a file gone meanwhile is passed over.
    static void carryOut(const StartupRecovery::Orphans& orphans);

    // What became of one StartupRecovery::NameMove.
    struct NameMoved {
        enum class Outcome {
            // The file is under `name` now.
            moved,
            // Nothing under the stored name: the item keeps the clean one.
            nothing,
            // The file stays under the stored name, for the reason `why`.
            kept,
        };
        Uuid item;
        // The name the item was listed under when the move was planned, and
        // the one it has now.
        std::string planned;
        std::string name;
        Outcome outcome = Outcome::nothing;
        std::string why;
        bool operator==(const NameMoved&) const = default;
    };
    // Moves each file as planned, in order, never over anything: a name
    // taken on disk, by another listed item or by an earlier move gives way
    // to the next free one. Only a regular file of this user is moved.
    static std::vector<NameMoved> moveOldNames(const StartupRecovery::NameMoves& plan);

    StartupSweep() = default;
    StartupSweep(const StartupSweep&) = delete;
    StartupSweep& operator=(const StartupSweep&) = delete;

    // On a thread of `work`: moves the files of `plan` (moveOldNames) and
    // hands the outcomes to `moved` when there were any; then looks for the
    // partial files marked as `owner`'s directly in `folders` and hands them
    // to `found`. Both run on its main executor, in that order, unless this
    // object has gone. Once only.
    void scan(BackgroundWork& work, std::vector<std::filesystem::path> folders, std::string owner,
              StartupRecovery::NameMoves plan,
              std::function<void(const std::vector<NameMoved>&)> moved,
              std::function<void(const std::vector<PartialMarks::Found>&)> found);

  private:
    BackgroundWork::Task m_scan;
};

}  // namespace kesto
