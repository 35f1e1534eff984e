#include "core/engine/startup_sweep.h"

#include <system_error>

#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

void StartupSweep::carryOut(const StartupRecovery::Orphans& plan) {
    for (const fs::path& path : plan.remove) {
        KESTO_LOG(queue, info, "removing a partial file no item of the list claims");
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    if (!plan.keep.empty()) {
        KESTO_LOG(queue, warning,
                  std::to_string(plan.keep.size()) +
                      " partial files no item claims are kept: the list was not read whole");
    }
    for (const fs::path& path : plan.keep) {
        PartialMarks::unmarkFile(path);
    }
}

void StartupSweep::scan(BackgroundWork& work, std::vector<fs::path> folders, std::string owner,
                        std::function<void(const std::vector<PartialMarks::Found>&)> found) {
    // Reading a folder of many thousand files from a cold disk takes a good
    // part of a second: not on the main thread.
    m_scan = work.runWaiting(
        [folders = std::move(folders), owner = std::move(owner)](BackgroundWork::Job&) {
            return PartialMarks::markedIn(folders, owner);
        },
        [found = std::move(found)](std::vector<PartialMarks::Found> partials) { found(partials); });
}

}  // namespace kesto
