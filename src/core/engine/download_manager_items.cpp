/*
 * Turns what the user and the intake ask for into edits of m_list. An added link is admitted,
 * listed while it is probed, then accepted, kept as failed or taken out again. The other methods
 * find the item by id, change it, and usually finish with markDirty(), notify() and schedule(),
 * which fills free slots from the queued items. A running download is let go through release(),
 * whose role later decides how much of its late reports is merged. Positions hold only until the
 * list changes, and observers told by notify() may change it, so ids are kept and looked up again.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "core/engine/add_admission.h"
#include "core/engine/download_manager.h"
#include "core/engine/probe_session.h"
#include "core/engine/queue_policy.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/model/transfer_error.h"
#include "core/support/log.h"
#include "core/support/paths.h"

// What the user and the intake do to the list: adding links, replacing a
// link, and the operations on items. Main thread, as the rest of the manager.
namespace kesto {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Adding links

void DownloadManager::finishAdd(Completion done, AddResult result) {
    // Answers go through the executor even when the result is known at once, so the caller's
    // completion is queued rather than called from the middle of add().
    m_executor.post([done = std::move(done), result = std::move(result)] { done(result); });
}

void DownloadManager::add(AddRequest request, Completion done) {
    // Resolved before admission, so that the check here and the request kept for the probe
    // callback carry the same folder.
    if (request.directory) {
        request.directory = paths::absoluteFromHere(*request.directory);
    }
    const AddAdmission::Entry entry = AddAdmission::enter(request, m_list, m_settings);
    switch (entry.kind) {
        case AddAdmission::Entry::Kind::refused:
            finishAdd(std::move(done), AddResult::failed(entry.message));
            return;
        case AddAdmission::Entry::Kind::duplicate:
            finishAdd(std::move(done),
                      AddResult::duplicate(m_list[entry.position].id, entry.message));
            return;
        // The listed item is reused instead of a second one being made. Headers and source page
        // are overwritten only if this request brings some, so an empty set of headers does not
        // wipe the stored ones.
        case AddAdmission::Entry::Kind::resume: {
            const Uuid id = m_list[entry.position].id;
            m_list.edit(entry.position, [&](DownloadItem& failed) {
                if (!request.headers.empty()) {
                    failed.headers = request.headers;
                }
                if (request.sourcePage) {
                    failed.sourcePage = request.sourcePage;
                }
            });
            notify(Field::items);
            // Not counted as a retry, since the user added a link. The id is used because
            // observers told just above may have moved the item.
            resume(id, false);
            finishAdd(std::move(done), AddResult::added(id));
            return;
        }
        case AddAdmission::Entry::Kind::startOver: {
            // The old partial file goes too, unless the new item ends up with
            // the same one.
            const fs::path oldPartial = m_list[entry.position].partPath();
            m_list.erase(entry.position);
            markDirty();
            notify(Field::items);
            // Goes through admission again, now without the old entry. The old partial file has to
            // wait for this second add to end, because the new item's final name is settled only
            // after its probe.
            add(std::move(request), [this, alive = m_lifetime.watch(), oldPartial,
                                     done = std::move(done)](AddResult result) {
                // The wrapped completion may arrive after the manager is gone; then the file is
                // left alone, but the caller still gets its answer.
                if (alive) {
                    deletePartialIfUnused(oldPartial);
                }
                done(result);
            });
            return;
        }
        case AddAdmission::Entry::Kind::probe:
            break;
    }

    DownloadItem item(Uuid::make(), request.url, entry.name, entry.folder, request.headers,
                      request.sourcePage);
    item.createdAt = Date::fromWall(m_executor.wallNow());
    // Listed before its size and final name are known, so the user sees it during the probe. No
    // markDirty() here: addProbed() asks for the save once the outcome is merged.
    item.state = DownloadState::probing;
    const Uuid id = item.id;
    m_list.append(std::move(item));
    notify(Field::items);

    // A batch probes through its own view of the network in front of ours.
    std::shared_ptr<LinkProber> prober = std::exchange(request.prober, nullptr);
    // The exchange above also empties the field, so the request stored in the callback does not
    // keep the batch's prober alive.
    if (!prober) {
        prober = m_prober;
    }
    // Copied before the request moves into the callback.
    const Url url = request.url;
    const Headers headers = request.headers;
    prober->probeRobust(
        url, headers,
        m_lifetime.guard([this, id, request = std::move(request),
                          done = std::move(done)](LinkProber::Outcome outcome) mutable {
            addProbed(id, request, std::move(outcome), std::move(done));
        }));
}

// Second half of add(), run when the probe answers. The item may have moved or been removed in the
// meantime, so it is looked up by id, and a missing one is answered as cancelled.
void DownloadManager::addProbed(const Uuid& id, const AddRequest& request,
                                LinkProber::Outcome outcome, Completion done) {
    const auto i = index(id);
    if (!i) {
        finishAdd(std::move(done), AddResult::failed(L("Đã huỷ")));
        return;
    }
    AddAdmission::Probed probed = AddAdmission::probed(
        request, m_list[*i], outcome, m_settings, m_conditions.networkUp, AddAdmission::realDisk());
    switch (probed.kind) {
        case AddAdmission::Probed::Kind::failed:
            // A failed probe keeps its entry in the list, showing the failure, while the refused
            // and duplicate cases below take theirs out.
            m_list.replace(*i, std::move(probed.item));
            markDirty();
            notify(Field::items);
            finishAdd(std::move(done), AddResult::failed(probed.message));
            return;
        case AddAdmission::Probed::Kind::refused:
            // A save meanwhile may hold it as probing.
            m_list.erase(*i);
            markDirty();
            notify(Field::items);
            finishAdd(std::move(done), AddResult::failed(probed.message));
            return;
        case AddAdmission::Probed::Kind::duplicate:
            m_list.erase(*i);
            markDirty();
            notify(Field::items);
            finishAdd(std::move(done), AddResult::duplicate(std::nullopt, probed.message));
            return;
        case AddAdmission::Probed::Kind::accepted:
            break;
    }
    DownloadItem& item = probed.item;
    // The name is settled only now, since the list and the claimed partial files may have changed
    // during the probe. It must be free before the item goes back into the list and schedule() can
    // start it. The owner is this item because its probing entry is already listed.
    item.fileName =
        NameRequest{
            .folder = item.directory, .name = item.fileName, .owner = id, .ownFileOnDisk = false}
            .freeName(m_list, partialClaims());
    m_list.replace(*i, std::move(item));
    markDirty();
    notify(Field::items);
    schedule();
    finishAdd(std::move(done), AddResult::added(id));
}

// ---------------------------------------------------------------------------
// Link replacement

void DownloadManager::replaceLink(const Uuid& id, const Url& url,
                                  const std::optional<Headers>& headers, ReplaceCompletion done) {
    // Shared by the early exit and the probe callback; like finishAdd(), it posts the answer
    // instead of calling it directly.
    const auto finish = [this](ReplaceCompletion completion,
                               std::expected<void, ReplaceError> result) {
        m_executor.post([completion = std::move(completion), result] { completion(result); });
    };
    const auto i = index(id);
    if (!i) {
        finish(std::move(done), std::unexpected(ReplaceError::notFound()));
        return;
    }
    // A copy, as the probe outlives this call. Its size is what the new link is measured against,
    // even if the item changes in the meantime.
    const DownloadItem before = m_list[*i];
    // An existing run goes on during the probe; the item is touched only after the new link has
    // passed. Without new headers the item's own are sent.
    m_prober->probeRobust(
        url, headers ? *headers : Headers(before.headers),
        m_lifetime.guard([this, id, url, before, finish,
                          done = std::move(done)](LinkProber::Outcome outcome) {
            if (!outcome) {
                finish(done, std::unexpected(ReplaceError::probe(
                                 describeError(outcome.error(), std::string(url.host())))));
                return;
            }
            const auto at = index(id);
            if (!at) {
                finish(done, std::unexpected(ReplaceError::notFound()));
                return;
            }
            const ProbeResult& probe = outcome->result;
            // Compared only when both sizes are known: 1000 against 1200 bytes is refused as a
            // different file, while 1000 against an unknown size is let through.
            if (before.totalBytes && probe.totalBytes && *before.totalBytes != *probe.totalBytes) {
                finish(done, std::unexpected(ReplaceError::differentFile(*before.totalBytes,
                                                                         *probe.totalBytes)));
                return;
            }
            // The role matters: late reports of the old run then give only file name and segments,
            // so they cannot put back the old link's tag or range support. The queued item waits
            // for that run to end, or for the wind-down limit, before it starts again.
            release(id, Run::Role::replaced);
            m_list.edit(*at, [&](DownloadItem& item) {
                item.url = url;
                item.headers = outcome->headers;
                item.etag = probe.etag;
                // Range support is only ever lowered here; a link that accepts ranges leaves the
                // stored value as it is.
                if (!probe.acceptsRanges) {
                    item.acceptsRanges = false;
                }
                item.state = DownloadState::queued;
                item.errorMessage.reset();
            });
            markDirty();
            notify(Field::items);
            schedule();
            count(UsageEvent::replaceLink);
            finish(done, {});
        }));
}

// ---------------------------------------------------------------------------
// Item operations

void DownloadManager::queueItem(size_t position) {
    // Changes the list and nothing else. Callers save, notify and schedule themselves, which lets
    // resumeAll() do so once for many items.
    m_list.edit(position, [](DownloadItem& item) {
        item.state = DownloadState::queued;
        item.errorMessage.reset();
    });
}

// Leaves saving, notifying and scheduling to the caller, like queueItem(). The result says whether
// a shown speed was dropped, so that pauseAll() can send one speeds notice for the whole batch.
bool DownloadManager::pauseItem(size_t position) {
    const Uuid id = m_list[position].id;
    release(id, Run::Role::pausing);
    const DownloadState state = m_list[position].state;
    // An item in another state, such as completed or failed, keeps it along with its error
    // message.
    if (state == DownloadState::queued || state.isActive()) {
        m_list.edit(position, [](DownloadItem& item) {
            item.state = DownloadState::paused;
            item.errorMessage.reset();
        });
    }
    return m_live.eraseSpeed(id);
}

void DownloadManager::resume(const Uuid& id, bool counted) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    const DownloadState state = m_list[*i].state;
    // Queued, active and completed items are left alone, and so is one in needsNewLink, which
    // resuming with the same link would not help.
    if (state != DownloadState::paused && state != DownloadState::failed) {
        return;
    }
    // Callers inside the manager pass false, so that one user action is not counted twice. The
    // state was read before queueItem() overwrites it, which is what tells a retry from a resume.
    if (counted) {
        count(state == DownloadState::failed ? UsageEvent::retry : UsageEvent::resume);
    }
    queueItem(*i);
    markDirty();
    notify(Field::items);
    schedule();
}

void DownloadManager::pause(const Uuid& id, bool counted) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    if (counted) {
        count(UsageEvent::pause);
    }
    if (pauseItem(*i)) {
        notify(Field::speeds);
    }
    markDirty();
    notify(Field::items);
    schedule();
}

void DownloadManager::pauseAll(bool counted) {
    if (counted) {
        count(UsageEvent::pauseAll);
    }
    bool paused = false;
    bool speedsChanged = false;
    // No schedule() inside the loop: a slot freed by the first pause would go to the next queued
    // item, only for that one to be paused a step later.
    for (size_t i = 0; i < m_list.size(); ++i) {
        const DownloadState state = m_list[i].state;
        if (state == DownloadState::queued || state.isActive()) {
            speedsChanged |= pauseItem(i);
            paused = true;
        }
    }
    if (!paused) {
        return;
    }
    if (speedsChanged) {
        notify(Field::speeds);
    }
    markDirty();
    notify(Field::items);
    schedule();
}

void DownloadManager::resumeAll(bool counted) {
    if (counted) {
        count(UsageEvent::resumeAll);
    }
    bool resumed = false;
    for (size_t i = 0; i < m_list.size(); ++i) {
        const DownloadItem& item = m_list[i];
        // Of the failed items only those that failed through the network are taken, the same
        // choice conditionsChanged() makes when the network returns. Others have to be resumed one
        // by one.
        if (item.state == DownloadState::paused ||
            (item.state == DownloadState::failed && item.networkFailure)) {
            queueItem(i);
            resumed = true;
        }
    }
    if (!resumed) {
        return;
    }
    markDirty();
    notify(Field::items);
    schedule();
}

// Returns true only if the finished file was moved to the trash, not merely because the item was
// removed.
bool DownloadManager::remove(const Uuid& id, bool deleteFile) {
    const auto i = index(id);
    if (!i) {
        return false;
    }
    count(UsageEvent::remove);
    // Reports that still come from this run find no listed item and end in runEndedUnlisted(),
    // which frees the item's place and schedules again.
    release(id, Run::Role::removed);
    const DownloadItem item = m_list.erase(*i);
    eraseSpeed(id);
    notify(Field::items);
    // The parameter hides the method of the same name, hence the explicit this. The partial file
    // goes whatever the flag says; the flag concerns only a completed file.
    this->deleteFile(item.partPath());
    bool trashed = false;
    if (deleteFile && item.state == DownloadState::completed) {
        trashed = m_services.trash(item.destinationURL());
    }
    markDirty();
    schedule();
    return trashed;
}

// Takes an item out so that the removal can still be undone. The entry in m_detached holds its
// partial path and, if the run ends meanwhile, the final report. It stays until restore() or
// discardDetached() is called for the item.
std::optional<DetachedItem> DownloadManager::detach(const Uuid& id) {
    const auto found = index(id);
    if (!found) {
        return std::nullopt;
    }
    count(UsageEvent::remove);
    // Held from now on: another item must not take its name or partial file.
    m_detached[id].partial = m_list[*found].partPath();
    const DownloadState state = m_list[*found].state;
    const bool wasActive = state == DownloadState::queued || state.isActive();
    if (wasActive) {
        // pause() notifies and schedules, so the position found above may be stale and is looked
        // up again. The item handed back is therefore paused, and wasActive remembers that it was
        // queued or active.
        pause(id, false);
    }
    const auto i = index(id);
    if (!i) {
        return std::nullopt;
    }
    DetachedItem detached{m_list.erase(*i), *i, wasActive};
    eraseSpeed(id);
    markDirty();
    notify(Field::items);
    schedule();
    return detached;
}

void DownloadManager::restore(const DownloadItem& item, int64_t position, bool resume) {
    // Already listed, so a second restore must not insert it twice.
    if (index(item.id)) {
        return;
    }
    // The list may have shrunk since: position 5 in a list of 3 becomes 3, which appends.
    const int64_t clamped = std::clamp<int64_t>(position, 0, static_cast<int64_t>(m_list.size()));
    // Handed back from outside the list: held to the rule a stored list is.
    DownloadItem restored = item;
    FileNames::readBack(restored.fileName);
    m_list.insert(static_cast<size_t>(clamped), std::move(restored));
    markDirty();
    // Extracting also gives up the hold on the partial path, now that the item is listed again. If
    // the run has not ended yet, its last report will find the item and be merged the usual way.
    if (auto detached = m_detached.extract(item.id); detached && detached.mapped().end) {
        // Its run ended while it was out of the list.
        const DetachedEnd& end = *detached.mapped().end;
        mergeWindingDown(end.run, static_cast<size_t>(clamped), end.reported, true);
    }
    // After the merge above, because the run's final report may have changed the file name.
    settleRestoredName(item.id);
    notify(Field::items);
    // Without resume, an item that was paused by detach() comes back paused. The parameter hides
    // the method here too.
    if (resume) {
        this->resume(item.id, false);
    } else {
        schedule();
    }
}

void DownloadManager::discardDetached(const DownloadItem& item) {
    // The hold ends first, as it protects the very path that may be deleted below. An item that is
    // back in the list keeps its partial file.
    m_detached.erase(item.id);
    if (index(item.id)) {
        return;
    }
    // The same link may have been added again meanwhile under the same name;
    // its live partial file is not this item's to delete.
    deletePartialIfUnused(item.partPath());
}

void DownloadManager::prioritize(const Uuid& id) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    count(UsageEvent::prioritize);
    m_list.moveToFront(*i);
    const DownloadState state = m_list[0].state;
    notify(Field::items);
    if (state == DownloadState::failed || state == DownloadState::paused) {
        // This may already start the item if a slot is free. It is then no longer queued, and the
        // check below spares the other downloads.
        resume(id, false);
    }
    if (!m_list.empty() && m_list[0].state == DownloadState::queued) {
        // Only an item with a running downloader can give up a slot: a
        // probing item holds none, and pausing it would let its probe result
        // overwrite the pause later. A run waiting out a back-off holds none
        // either.
        std::vector<QueuePolicy::Running> running;
        for (const auto& [runningId, runId] : m_current) {
            if (m_runs.at(runId).wait != RunReport::Wait::none) {
                continue;
            }
            if (const auto at = index(runningId)) {
                running.push_back({runningId, *at, m_list[*at].state.isActive()});
            }
        }
        if (const auto candidate = QueuePolicy::preemptee(running, id, m_settings.maxConcurrent)) {
            // Put back in the queue rather than paused, so it continues by itself when a slot
            // frees up. Releasing it removes it from m_current, which is what lets schedule()
            // below see a free slot.
            m_list.edit(*index(*candidate),
                        [](DownloadItem& item) { item.state = DownloadState::queued; });
            release(*candidate, Run::Role::preempted);
            notify(Field::items);
        }
    }
    markDirty();
    schedule();
}

void DownloadManager::setSpeedLimit(const Uuid& id, std::optional<int64_t> kbps) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    count(UsageEvent::itemLimit);
    // Anything below 1 means no limit of its own, so 0 and -5 are both stored as none.
    const std::optional<int64_t> limit = (!kbps || *kbps < 1) ? std::nullopt : kbps;
    m_list.edit(*i, [&](DownloadItem& item) { item.speedLimitKBps = limit; });
    // A current run is told at once; later runs are made from the item and its stored limit.
    if (Run* run = currentRun(id)) {
        run->downloader->setOwnLimit(limit);
    }
    markDirty();
    notify(Field::items);
}

// Returns an id only when a new item was made, which happens for a completed one. An unfinished
// item is reset in place under its own id.
std::optional<Uuid> DownloadManager::restart(const Uuid& id) {
    const auto i = index(id);
    if (!i) {
        return std::nullopt;
    }
    count(UsageEvent::restart);
    if (m_list[*i].state == DownloadState::completed) {
        DownloadItem copy = m_list[*i];
        copy.id = Uuid::make();
        copy.createdAt = Date::fromWall(m_executor.wallNow());
        copy.completedAt.reset();
        // The finished item keeps its name, and another listed item may
        // already hold the next numbered one.
        copy.fileName = NameRequest{.folder = copy.directory,
                                    .name = copy.fileName,
                                    .owner = std::nullopt,
                                    .ownFileOnDisk = false}
                            .freeName(m_list, partialClaims());
        copy.segments.clear();
        copy.state = DownloadState::queued;
        copy.errorMessage.reset();
        copy.etag.reset();
        const Uuid copyId = copy.id;
        // Inserted at the finished item's position, so the copy stands directly before it and the
        // finished one moves down by one.
        m_list.insert(*i, std::move(copy));
        markDirty();
        notify(Field::items);
        schedule();
        return copyId;
    }
    // With this role, late progress of the old run is ignored and cannot bring back the segments
    // cleared below. A report that it completed after all is still merged.
    release(id, Run::Role::restarted);
    deleteFile(m_list[*i].partPath());
    m_list.edit(*i, [](DownloadItem& item) {
        item.segments.clear();
        item.state = DownloadState::queued;
        item.errorMessage.reset();
        item.completedAt.reset();
    });
    markDirty();
    notify(Field::items);
    schedule();
    return std::nullopt;
}

// Removes list entries only; the downloaded files stay. Completed items hold no slot, so there is
// nothing to schedule, and the whole sweep counts as one removal.
void DownloadManager::clearCompleted() {
    const size_t removed = m_list.eraseIf(
        [](const DownloadItem& item) { return item.state == DownloadState::completed; });
    if (removed == 0) {
        return;
    }
    count(UsageEvent::remove);
    markDirty();
    notify(Field::items);
}

}  // namespace kesto
