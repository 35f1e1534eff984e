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

// The partial files of this list that a crash left with no item to own them,
// found at start. What becomes of each is decided by
// StartupRecovery::orphans(), a pure function of how the list was read, the
// list and what was found.
//
// Threads: used on the main thread. scan() reads the folders on a thread of
// the pool and hands what it found to the pool's main executor while this
// object lives.
class StartupSweep {
  public:
    // Deletes and unmarks as decided; a file gone meanwhile is passed over.
    static void carryOut(const StartupRecovery::Orphans& orphans);

    StartupSweep() = default;
    StartupSweep(const StartupSweep&) = delete;
    StartupSweep& operator=(const StartupSweep&) = delete;

    // Looks for the partial files marked as `owner`'s directly in `folders`,
    // on a thread of `work`; `found` then runs on its main executor, unless
    // this object has gone. Once only.
    void scan(BackgroundWork& work, std::vector<std::filesystem::path> folders, std::string owner,
              std::function<void(const std::vector<PartialMarks::Found>&)> found);

  private:
    BackgroundWork::Task m_scan;
};

}  // namespace kesto
