#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/partial_marks.h"
#include "core/engine/startup_recovery.h"
#include "core/model/item_store.h"
#include "core/support/executor.h"
#include "core/support/uuid.h"

namespace kesto {

// The partial files of this list that a crash left with no item to own them,
// found at start. What becomes of each is decided by
// StartupRecovery::orphans(), a pure function of how the list was read, the
// list and what was found.
//
// Threads: used on the main thread. scan() reads the folders on a thread of
// its own, joined by the destructor, and hands what it found to the main
// executor.
class StartupSweep {
  public:
    // Deletes and unmarks as decided; a file gone meanwhile is passed over.
    static void carryOut(const StartupRecovery::Orphans& orphans);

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
