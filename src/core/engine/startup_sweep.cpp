#include "core/engine/startup_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "core/engine/final_move.h"
#include "core/model/file_names.h"
#include "core/support/log.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Another file may take the chosen name between the look and the move.
constexpr int kMaxMoveAttempts = 64;

}  // namespace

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

std::vector<StartupSweep::NameMoved> StartupSweep::moveOldNames(
    const StartupRecovery::NameMoves& plan) {
    using Outcome = NameMoved::Outcome;
    std::vector<NameMoved> outcomes;
    const uid_t me = ::geteuid();
    // The names given so far, by folder: two stored names may clean alike.
    std::map<fs::path, std::set<std::string>> given;
    for (const StartupRecovery::NameMove& move : plan.moves) {
        NameMoved outcome{.item = move.item,
                          .planned = move.to,
                          .name = move.to,
                          .outcome = Outcome::nothing,
                          .why = {}};
        std::set<std::string>& givenHere = given[move.folder];
        const auto listed = plan.taken.find(move.folder);
        struct stat info {};
        if (::lstat(move.fromPath().c_str(), &info) != 0) {
            // A stored name too long for the disk never had a file.
            const bool absent = errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR;
            outcome.outcome = absent ? Outcome::nothing : Outcome::kept;
            outcome.why = absent ? "" : std::strerror(errno);
        } else if (!S_ISREG(info.st_mode) || info.st_uid != me) {
            // A link or another's file under the name is not the download.
            outcome.outcome = Outcome::kept;
            outcome.why = "not a regular file of this user";
        } else {
            std::set<std::string> tried;
            int error = EEXIST;
            for (int attempt = 0; attempt < kMaxMoveAttempts && error == EEXIST; ++attempt) {
                const std::string name =
                    FileNames::unique(move.to, move.folder, [&](const std::string& candidate) {
                        std::error_code ignored;
                        return tried.contains(candidate) || givenHere.contains(candidate) ||
                               (listed != plan.taken.end() && listed->second.contains(candidate)) ||
                               (!move.finished &&
                                fs::exists(fs::symlink_status(move.pathOf(candidate), ignored)));
                    });
                error = moveNoReplace(move.fromPath(), move.pathOf(name));
                if (error == 0) {
                    outcome.outcome = Outcome::moved;
                    outcome.name = name;
                }
                tried.insert(name);
            }
            if (error != 0) {
                outcome.outcome = Outcome::kept;
                outcome.why = std::strerror(error);
            }
        }
        givenHere.insert(outcome.name);
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

void StartupSweep::scan(BackgroundWork& work, std::vector<fs::path> folders, std::string owner,
                        StartupRecovery::NameMoves plan,
                        std::function<void(const std::vector<NameMoved>&)> moved,
                        std::function<void(const std::vector<PartialMarks::Found>&)> found) {
    // Reading a folder of many thousand files from a cold disk takes a good
    // part of a second, and a move waits on the disk too: not on the main
    // thread. The moves go first and are told at once: items wait for them
    // before they may start, and the sweep then finds each file where it is.
    m_scan = work.runWaiting(
        [folders = std::move(folders), owner = std::move(owner), plan = std::move(plan),
         moved = std::move(moved)](BackgroundWork::Job& job) {
            if (!plan.moves.empty()) {
                job.toMain([moved, outcomes = moveOldNames(plan)] { moved(outcomes); });
            }
            return PartialMarks::markedIn(folders, owner);
        },
        [found = std::move(found)](std::vector<PartialMarks::Found> partials) { found(partials); });
}

}  // namespace kesto
