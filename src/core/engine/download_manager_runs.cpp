#include <algorithm>
#include <chrono>
#include <utility>

#include "core/engine/download_manager.h"
#include "core/engine/part_claims.h"
#include "core/engine/queue_policy.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/log.h"

// The queue: which items run, their runs from start to final report, and how
// each report is merged into the list by what its run was asked to do. Main
// thread, as the rest of the manager.
namespace kesto {

namespace fs = std::filesystem;

namespace {

// How long a run that was let go may take to send its final report before a
// new run of its item may start anyway (the new run then waits for the
// partial file itself, by the downloader's own start rules).
constexpr auto kWindDownLimit = std::chrono::seconds(15);

int64_t receivedBytes(const DownloadItem& item) {
    return item.downloadedBytes();
}

bool isFinishing(DownloadState state) {
    return state == DownloadState::completed || state == DownloadState::failed ||
           state == DownloadState::needsNewLink;
}

}  // namespace

std::optional<std::string> DownloadManager::autoPauseReason() const {
    const QueuePolicy::AutoPause pause = QueuePolicy::autoPause(m_conditions, m_settings);
    switch (pause.kind) {
        case QueuePolicy::PauseKind::none:
            break;
        case QueuePolicy::PauseKind::network:
            return L("Mất mạng — sẽ tự tải tiếp khi có mạng");
        case QueuePolicy::PauseKind::metered:
            return L("Đang dùng mạng tính phí (4G/điểm phát) — tạm dừng để tiết kiệm dung lượng");
        case QueuePolicy::PauseKind::battery:
            return L("Pin còn %@%% — tạm dừng tới khi cắm sạc", pause.batteryPercent);
    }
    return std::nullopt;
}

const char* DownloadManager::roleName(Run::Role role) {
    switch (role) {
        case Run::Role::running:
            return "running";
        case Run::Role::pausing:
            return "user pause";
        case Run::Role::preempted:
            return "pre-emption";
        case Run::Role::released:
            return "condition";
        case Run::Role::replaced:
            return "replacement";
        case Run::Role::restarted:
            return "restart";
        case Run::Role::removed:
            return "removal";
    }
    return "?";
}

DownloadManager::Run* DownloadManager::currentRun(const Uuid& id) {
    return const_cast<Run*>(std::as_const(*this).currentRun(id));
}

const DownloadManager::Run* DownloadManager::currentRun(const Uuid& id) const {
    const auto current = m_current.find(id);
    if (current == m_current.end()) {
        return nullptr;
    }
    const auto run = m_runs.find(current->second);
    return run == m_runs.end() ? nullptr : &run->second;
}

bool DownloadManager::windingDown(const Uuid& id) const {
    // Few runs live at once (the running ones and those stopping): a walk is
    // cheaper than another index to keep in step.
    return std::ranges::any_of(m_runs, [&](const auto& entry) {
        const Run& run = entry.second;
        return run.item == id && run.role != Run::Role::running && run.blocking;
    });
}

bool DownloadManager::release(const Uuid& id, Run::Role role) {
    Run* run = currentRun(id);
    if (run == nullptr) {
        return false;
    }
    m_current.erase(id);
    run->role = role;
    KESTO_LOG(queue, info, "pausing a download (" + std::string(roleName(role)) + ")");
    const uint64_t runId = run->id;
    m_executor
        .after(kWindDownLimit, m_lifetime.guard([this, runId] {
            const auto it = m_runs.find(runId);
            if (it == m_runs.end() || !it->second.blocking) {
                return;
            }
            KESTO_LOG(queue, warning,
                      "a stopped download has not reported its end; its item may start "
                      "again");
            it->second.blocking = false;
            schedule();
        }))
        .detach();
    // Last: a scripted downloader may report from inside pause().
    std::shared_ptr<Downloader> downloader = run->downloader;
    downloader->pause();
    return true;
}

QueuePolicy::Runs DownloadManager::currentRuns() const {
    QueuePolicy::Runs runs;
    for (const auto& [id, runId] : m_current) {
        const auto run = m_runs.find(runId);
        const bool waits = run != m_runs.end() && run->second.wait != RunReport::Wait::none;
        ++(waits ? runs.resting : runs.holding);
    }
    return runs;
}

void DownloadManager::schedule() {
    setPausedReason(autoPauseReason());
    if (m_oldNamesMoving) {
        return;  // oldNamesMoved() schedules again
    }
    const QueuePolicy::Runs runs = currentRuns();
    std::vector<QueuePolicy::Candidate> candidates;
    const size_t slots = QueuePolicy::freeSlots(m_settings.maxConcurrent, runs.holding);
    if (!m_pausedReason && slots > 0) {
        for (const Uuid& id : m_list.firstQueued(slots)) {
            candidates.push_back({id, windingDown(id), false, index(id).value_or(0)});
        }
        for (const auto& [id, runId] : m_current) {
            const auto run = m_runs.find(runId);
            if (run != m_runs.end() && run->second.wait == RunReport::Wait::due) {
                if (const auto at = index(id)) {
                    candidates.push_back({id, false, true, *at});
                }
            }
        }
    }
    const QueuePolicy::Plan plan =
        QueuePolicy::plan(QueuePolicy::autoPause(m_conditions, m_settings),
                          m_settings.maxConcurrent, runs, std::move(candidates));
    if (plan.releaseRunning) {
        std::vector<Uuid> running;
        for (const auto& [id, run] : m_current) {
            running.push_back(id);
        }
        for (const Uuid& id : running) {
            if (const auto i = index(id)) {
                m_list.edit(*i, [](DownloadItem& item) { item.state = DownloadState::queued; });
            }
            release(id, Run::Role::released);
        }
        notify(Field::items);
        if (m_live.clearSpeeds()) {
            notify(Field::speeds);
        }
        trackRetrying();
        return;
    }
    for (const Uuid& id : plan.proceed) {
        proceed(id);
    }
    // Chosen before any starts: a start may tell observers, who may change
    // the list.
    for (const Uuid& id : plan.start) {
        start(id);
    }
    trackRetrying();
}

void DownloadManager::proceed(const Uuid& id) {
    Run* run = currentRun(id);
    if (run == nullptr || run->wait != RunReport::Wait::due) {
        return;
    }
    run->wait = RunReport::Wait::none;
    std::shared_ptr<Downloader> downloader = run->downloader;
    downloader->proceed();
}

void DownloadManager::trackRetrying() {
    std::set<Uuid> now;
    for (const auto& [id, runId] : m_current) {
        const auto run = m_runs.find(runId);
        if (run != m_runs.end() && run->second.wait != RunReport::Wait::none) {
            now.insert(id);
        }
    }
    if (m_live.setRetrying(now)) {
        notify(Field::retrying);
    }
}

void DownloadManager::start(const Uuid& id) {
    const auto i = index(id);
    if (!i || m_current.contains(id) || windingDown(id)) {
        return;
    }
    m_list.edit(*i, [](DownloadItem& item) { item.state = DownloadState::downloading; });
    notify(Field::items);
    // Observers may have moved the item.
    const auto at = index(id);
    if (!at) {
        return;
    }
    const DownloadItem& item = m_list[*at];
    KESTO_LOG(queue, info,
              "starting " + Log::redactUrl(item.url.string()) + " (" +
                  std::to_string(item.downloadedBytes()) + " bytes already received)");
    std::shared_ptr<Downloader> downloader = m_services.downloaders->make(
        item, static_cast<int>(std::max<int64_t>(m_settings.connectionsPerFile, 1)), m_limiter);
    const uint64_t runId = m_nextRun++;
    Executor* executor = &m_executor;
    // Each report names its run: it is merged by what that run was asked to
    // do, whatever has become of the item since.
    downloader->setOnUpdate(
        [this, alive = m_lifetime.watch(), runId, executor](const RunReport& report) {
            executor->post([this, alive, runId, report] {
                if (alive) {
                    update(runId, report);
                }
            });
        });
    downloader->setOnFinishing([journal = m_journal](const DownloadItem& item,
                                                     const std::string& finalName, int64_t size) {
        journal->record(
            {item.id, item.directory, item.fileName, finalName, size, ItemStore::encodeItem(item)});
    });
    downloader->shareSlot();
    m_runs.emplace(runId, Run{.id = runId,
                              .item = id,
                              .downloader = downloader,
                              .role = Run::Role::running,
                              .blocking = true,
                              .wait = RunReport::Wait::none,
                              .speed = {}});
    m_current[id] = runId;
    downloader->start();
}

void DownloadManager::update(uint64_t runId, const RunReport& reported) {
    const auto found = m_runs.find(runId);
    if (found == m_runs.end()) {
        return;  // the run's end is merged already
    }
    // Bytes on disk today, whichever run wrote them; only the current run's
    // make up the item's speed (the tick asks m_current).
    m_live.reported(reported.id, reported.delta);
    const bool ended = !reported.state.isActive();
    // A run waiting out a back-off gives its slot to the next queued item;
    // one whose wait is over asks for a slot back.
    const bool waitChanged =
        !ended && found->second.role == Run::Role::running && found->second.wait != reported.wait;
    if (waitChanged) {
        found->second.wait = reported.wait;
    }
    if (found->second.role == Run::Role::running && !ended) {
        found->second.speed.add(reported.at.value_or(m_executor.now()), reported.delta);
    }
    const Run run = found->second;
    if (ended) {
        m_runs.erase(found);
        if (run.role == Run::Role::running) {
            m_current.erase(run.item);
        }
    }
    const auto i = index(reported.id);
    if (!i) {
        if (const auto detached = m_detached.find(run.item);
            ended && detached != m_detached.end()) {
            // Merged if the removal is undone, as it would have been listed;
            // the downloader itself is done with. The run may have moved to
            // another name than the one the item had when it was taken out.
            detached->second.end = DetachedEnd{run, reported};
            detached->second.end->run.downloader.reset();
            if (reported.fileName != detached->second.partial.filename().string()) {
                detached->second.partial = DownloadItem::partPath(
                    detached->second.partial.parent_path(), reported.fileName);
            }
        }
        runEndedUnlisted(run, ended);
        return;
    }
    switch (run.role) {
        case Run::Role::running:
            mergeCurrent(run, *i, reported, ended);
            if (waitChanged) {
                schedule();
            }
            break;
        case Run::Role::pausing:
        case Run::Role::preempted:
        case Run::Role::released:
        case Run::Role::replaced:
        case Run::Role::restarted:
        case Run::Role::removed:
            mergeWindingDown(run, *i, reported, ended);
            break;
    }
}

void DownloadManager::runEndedUnlisted(const Run& run, bool ended) {
    if (!ended) {
        return;
    }
    // The item is gone (removed, or detached with an undo pending); its run
    // must not keep a slot, nor keep a restored item from starting. A note
    // that it was finishing goes once a list without it is saved, or a
    // restart would list it again.
    m_saves.completed(run.item);
    markDirty();
    if (run.role == Run::Role::running) {
        run.downloader->invalidate();
        eraseSpeed(run.item);
    }
    schedule();
}

void DownloadManager::mergeCurrent(const Run& run, size_t position, const RunReport& reported,
                                   bool ended) {
    const Uuid id = reported.id;
    claimsMerged(m_list[position], reported);
    // The run's progress and state; the link, headers, folder, own speed
    // limit and the rest stay the manager's and the user's.
    m_list.edit(position, [&](DownloadItem& item) { reported.applyTo(item); });
    markDirty();
    if (!ended) {
        notifyItemsSoon();
        return;
    }
    // Taken before observers may change the list.
    const DownloadItem& merged = m_list[position];
    const fs::path destination = merged.destinationURL();
    const fs::path partial = merged.partPath();
    const Url url = merged.url;
    const std::optional<Url> sourcePage = merged.sourcePage;
    notify(Field::items);
    if (reported.state == DownloadState::completed && m_settings.quarantineFiles) {
        m_services.quarantine(destination, url, sourcePage);
    }
    run.downloader->invalidate();
    eraseSpeed(id);
    if (reported.state == DownloadState::failed && reported.downloadedBytes() == 0) {
        deleteFile(partial);
    }
    if (reported.state == DownloadState::completed) {
        m_saves.completed(id);
    }
    if (reported.state != DownloadState::completed) {
        KESTO_LOG(queue, info,
                  "a download ended " + std::string(reported.state.rawValue()) + ": " +
                      reported.errorMessage.value_or(""));
    }
    finished(position);
    schedule();
}

void DownloadManager::claimsMerged(const DownloadItem& listed, const RunReport& reported) {
    // A completed file was synced before its move; other claims rest on
    // data that may still be in the page cache.
    if (reported.state != DownloadState::completed &&
        reported.downloadedBytes() > receivedBytes(listed)) {
        m_saves.partGrew(DownloadItem::partPath(listed.directory, reported.fileName));
    }
}

void DownloadManager::finished(size_t position) {
    if (isFinishing(m_list[position].state) && m_onFinished) {
        // A copy: the callback may change the list.
        const DownloadItem item = m_list[position];
        m_onFinished(item);
    }
}

void DownloadManager::mergeCompletion(const Run& run, size_t position, const RunReport& reported) {
    const Uuid id = reported.id;
    KESTO_LOG(
        queue, info,
        "a stopped download completed before it stopped (" + std::string(roleName(run.role)) + ")");
    if (currentRun(id) != nullptr) {
        // Only when a run was let go past the wind-down limit: the newer run
        // is not needed any more. Its partial file is the listed item's,
        // taken before the merge renames the item; it is deleted once that
        // run has had time to close it, unless some download uses the path.
        const fs::path partial = m_list[position].partPath();
        release(id, Run::Role::restarted);
        eraseSpeed(id);
        m_executor
            .after(std::chrono::seconds(1),
                   m_lifetime.guard([this, partial] { deletePartialIfUnused(partial); }))
            .detach();
    }
    m_list.edit(position, [&](DownloadItem& item) { reported.applyTo(item); });
    m_saves.completed(id);
    markDirty();
    notify(Field::items);
    finished(position);
    schedule();
}

void DownloadManager::mergeWindingDown(const Run& run, size_t position, const RunReport& reported,
                                       bool ended) {
    if (reported.state == DownloadState::completed) {
        mergeCompletion(run, position, reported);
        return;
    }
    const Uuid id = reported.id;
    // The item's state stays what the manager made it (paused, queued, …):
    // only what the run wrote is taken, and only while no newer run owns the
    // item and it is not completed.
    const bool progressTaken = !m_current.contains(id) &&
                               m_list[position].state != DownloadState::completed &&
                               run.role != Run::Role::restarted && run.role != Run::Role::removed;
    if (progressTaken) {
        claimsMerged(m_list[position], reported);
        m_list.edit(position, [&](DownloadItem& item) {
            if (run.role == Run::Role::replaced) {
                // The new link brought its own tag and range support.
                item.fileName = reported.fileName;
                item.segments = reported.segments;
            } else {
                reported.applyProgress(item);
            }
        });
        markDirty();
        if (ended) {
            notify(Field::items);
        } else {
            notifyItemsSoon();
        }
    }
    if (ended) {
        schedule();  // the item may start again now
    }
}

void DownloadManager::conditionsChanged(const Snapshot& snapshot) {
    const bool wasUp = m_conditions.networkUp;
    const bool wasMic = m_conditions.micInUse;
    setConditions(snapshot);
    if (wasMic != snapshot.micInUse) {
        applySettings();
    }
    if (!wasUp && snapshot.networkUp) {
        bool changed = false;
        for (size_t i = 0; i < m_list.size(); ++i) {
            if (m_list[i].state == DownloadState::failed && m_list[i].networkFailure) {
                m_list.edit(i, [](DownloadItem& item) { item.state = DownloadState::queued; });
                changed = true;
            }
        }
        if (changed) {
            notify(Field::items);
        }
    }
    schedule();
}

}  // namespace kesto
