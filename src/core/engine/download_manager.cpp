#include "core/engine/download_manager.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include "core/engine/final_move.h"
#include "core/engine/kesto_net.h"
#include "core/engine/part_claims.h"
#include "core/engine/partial_marks.h"
#include "core/engine/probe_session.h"
#include "core/engine/quarantine.h"
#include "core/engine/queue_policy.h"
#include "core/model/file_category.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"
#include "core/support/log.h"
#include "core/support/paths.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBytesTodayKey = "QKBytesToday";
constexpr const char* kBytesTodayDayKey = "QKBytesTodayDay";

bool trashWithGio(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool moved = g_file_trash(file, nullptr, &error) != FALSE;
    if (error) {
        g_error_free(error);
    }
    g_object_unref(file);
    return moved;
}

}  // namespace

std::string ReplaceError::errorDescription() const {
    switch (kind) {
        case Kind::differentFile:
            return L("Link mới là tệp khác (dung lượng %@ thay vì %@)", newSize, itemSize);
        case Kind::probe:
            return probeMessage;
        case Kind::notFound:
            break;
    }
    return L("Không còn mục này");
}

// ---------------------------------------------------------------------------
// Construction, observers, settings

DownloadManager::DownloadManager(Executor& main, ItemStore& store, KestoSettings settings,
                                 bool watchConditions, Services services)
    : m_executor(main),
      m_store(store),
      m_services(std::move(services)),
      m_ownWork(m_services.work != nullptr ? nullptr : std::make_unique<BackgroundWork>(main)),
      m_work(m_services.work != nullptr ? *m_services.work : *m_ownWork),
      m_defaults(m_services.defaults != nullptr ? *m_services.defaults : UserDefaults::standard()),
      m_usage(m_services.usage != nullptr ? *m_services.usage : UsageCounter::shared()),
      m_settings(std::move(settings)),
      m_limiter(std::make_shared<RateLimiter>()) {
    m_settings.downloadFolder = paths::absoluteFromHere(m_settings.downloadFolder);
    m_monitor = m_services.conditions ? std::move(m_services.conditions)
                                      : std::make_unique<ConditionsMonitor>();
    m_prober = m_services.prober;
    if (!m_prober && m_services.downloaders) {
        m_prober = m_services.downloaders->makeProber(main);
    }
    if (!m_prober) {
        m_prober = std::make_shared<ProbeSession>(main);
    }
    if (!m_services.trash) {
        m_services.trash = trashWithGio;
    }
    if (!m_services.quarantine) {
        m_services.quarantine = [](const fs::path& file, const Url& link,
                                   const std::optional<Url>& page) {
            KestoNet::quarantine(file, link, page);
        };
    }

    m_partialOwner = paths::absoluteFromHere(m_store.fileURL()).string();
    if (m_services.downloaders) {
        m_services.downloaders->setPartialOwner(m_partialOwner);
    }
    fs::path journalFile = m_store.fileURL();
    journalFile += ".finishing";
    m_journal = std::make_shared<FinishJournal>(std::move(journalFile));

    ItemStore::Loaded loaded = m_store.loadEncoded();
    // A damaged or missing list file is written anew by the first tick, even
    // if nothing changes: left as it is, it would be found damaged, and the
    // user told so, at every start.
    m_saves.loaded(loaded.asStored, m_store.rewriteDue());
    m_list.reset(std::move(loaded.items), std::move(loaded.texts));
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (m_list[i].state.isActive()) {
            m_list.edit(i, [](DownloadItem& item) { item.state = DownloadState::queued; });
        }
    }
    recoverFinishing();
    sweepOrphanPartials(StartupRecovery::nameMoves(m_list, loaded.renamed));
    (void)m_list.takeChanges();  // nobody has heard of the list yet
    applySettings();
    loadToday();

    if (watchConditions) {
        Executor* executor = &m_executor;
        m_monitor->setOnChange(
            [this, alive = m_lifetime.watch(), executor](const Snapshot& snapshot) {
                executor->post([this, alive, snapshot] {
                    if (alive) {
                        conditionsChanged(snapshot);
                    }
                });
            });
        m_monitor->start();
    }
    m_tick = m_executor.every(std::chrono::seconds(1), m_lifetime.guard([this] { onTick(); }));
    schedule();
}

DownloadManager::~DownloadManager() {
    // Late reports and snapshots find the guard ended and do nothing.
    m_lifetime.end();
    m_tick.cancel();
}

size_t DownloadManager::addObserver(Observer observer) {
    const size_t id = m_nextObserver++;
    m_observers.emplace(id, std::move(observer));
    return id;
}

void DownloadManager::removeObserver(size_t id) {
    m_observers.erase(id);
}

void DownloadManager::notify(Field field) {
    // An observer may change the list again: the inner notification tells
    // everyone of that change, and the rest of this one goes on with its own.
    ItemChanges outer;
    if (field == Field::items) {
        outer = std::exchange(m_itemChanges, m_list.takeChanges());
    }
    // A copy: an observer may add or remove observers.
    const auto observers = m_observers;
    for (const auto& [id, observer] : observers) {
        observer(field);
    }
    if (field == Field::items) {
        m_itemChanges = std::move(outer);
    }
}

void DownloadManager::notifyItemsSoon() {
    if (m_itemsNoticeDue) {
        return;
    }
    m_itemsNoticeDue = true;
    m_executor.post(m_lifetime.guard([this] {
        m_itemsNoticeDue = false;
        // A notification meanwhile may have told it all already.
        if (m_list.hasChanges()) {
            notify(Field::items);
        }
    }));
}

void DownloadManager::count(UsageEvent event) {
    m_usage.hit(event, m_executor);
}

void DownloadManager::setOnFinished(std::function<void(const DownloadItem&)> onFinished) {
    m_onFinished = std::move(onFinished);
}

void DownloadManager::setSettings(KestoSettings settings) {
    const KestoSettings old = m_settings;
    m_settings = std::move(settings);
    m_settings.downloadFolder = paths::absoluteFromHere(m_settings.downloadFolder);
    if (!(m_settings == old)) {
        notify(Field::settings);
    }
    settingsAssigned(old);
}

void DownloadManager::updateSettings(const std::function<void(KestoSettings&)>& change) {
    const KestoSettings old = m_settings;
    change(m_settings);
    m_settings.downloadFolder = paths::absoluteFromHere(m_settings.downloadFolder);
    notify(Field::settings);
    settingsAssigned(old);
}

void DownloadManager::settingsAssigned(const KestoSettings& old) {
    trackSettings(old);
    m_settings.save(m_defaults);
    applySettings();
    schedule();
}

void DownloadManager::trackSettings(const KestoSettings& old) {
    const KestoSettings& now = m_settings;
    m_usage.setEnabled(now.shareUsage);
    if (old.maxConcurrent != now.maxConcurrent ||
        old.connectionsPerFile != now.connectionsPerFile || old.proxyOn != now.proxyOn) {
        count(UsageEvent::setNetwork);
    }
    if (old.watchClipboard != now.watchClipboard) {
        count(UsageEvent::setClipboard);
    }
    if (old.downloadFolder != now.downloadFolder || old.sortIntoFolders != now.sortIntoFolders ||
        old.autoExtract != now.autoExtract || old.smartNames != now.smartNames) {
        count(UsageEvent::setFiles);
    }
    if (old.speedLimitKBps != now.speedLimitKBps) {
        count(UsageEvent::speedLimit);
    }
    if (old.whenDone != now.whenDone && now.whenDone != "none") {
        count(UsageEvent::afterSet);
    }
    if (old.shareUsage && !now.shareUsage) {
        m_usage.reset();
    }
}

void DownloadManager::applySettings() {
    std::optional<KestoNet::Proxy> wanted;
    if (m_settings.proxyOn && m_settings.proxy.isValid()) {
        wanted = m_settings.proxy;
    }
    // Every request takes the proxy as it is set up: probes included.
    if (wanted != KestoNet::proxy()) {
        KestoNet::setProxy(wanted);
    }
    int64_t kbps = m_settings.speedLimitKBps;
    if (m_settings.yieldDuringCalls && m_conditions.micInUse) {
        kbps = m_settings.speedLimitKBps < 1
                   ? m_settings.callLimitKBps
                   : std::min(m_settings.callLimitKBps, m_settings.speedLimitKBps);
    }
    m_limiter->setRate(static_cast<double>(kbps) * 1024.0);
}

bool DownloadManager::yieldingForCall() const {
    return m_settings.yieldDuringCalls && m_conditions.micInUse;
}

// ---------------------------------------------------------------------------
// Tick, today's bytes, saving

void DownloadManager::onTick() {
    LiveFigures::Changes changes;
    const int64_t total = m_live.tick(
        [this](const Uuid& id) {
            const Run* run = currentRun(id);
            return run != nullptr ? &run->speed : nullptr;
        },
        changes);
    if (total > 0) {
        addToday(total);
    } else if (m_bytesToday > 0) {
        loadToday();
    }
    if (changes.speeds) {
        notify(Field::speeds);
    }
    if (changes.idleTicks) {
        notify(Field::idleTicks);
    }
    checkSaving();
    if (m_saves.dueAtTick(m_store.saveWouldCrowd())) {
        save();
    }
}

void DownloadManager::afterListWritten(std::function<void()> step) {
    m_saves.afterWritten(std::move(step));
}

void DownloadManager::save() {
    ListSaves::Handover handover = m_saves.handOver();
    // Runs on the store's writer; the executor outlives the manager.
    std::function<void()> written =
        [&executor = m_executor, journal = m_journal, ids = std::move(handover.completed),
         after = std::move(handover.afterWritten),
         told = m_lifetime.guard([this, number = handover.number] { saved(number); })] {
            if (!ids.empty()) {
                journal->forget(ids);
            }
            for (const auto& step : after) {
                step();
            }
            executor.post(told);
        };
    m_store.saveEncoded(m_list.encoded(), std::move(written), std::move(handover.syncFirst));
}

bool DownloadManager::listOnDisk() const {
    return m_saves.onDisk(m_list.encodedCurrent(), m_store.lastSaveError().has_value());
}

void DownloadManager::whenSaved(std::function<void()> done) {
    // Callers of one turn (a burst of links handed over) share one write.
    if (m_saves.addWaiter(std::move(done))) {
        m_executor.post(m_lifetime.guard([this] {
            m_saves.waiterTurnRan();
            saveForWaiters();
        }));
    }
}

void DownloadManager::saveForWaiters() {
    if (m_saves.waiterWriteDue()) {
        m_saves.clearDirty();
        save();
    }
}

void DownloadManager::saved(uint64_t number) {
    std::vector<std::function<void()>> ready = m_saves.written(number);
    saveForWaiters();
    for (auto& done : ready) {
        done();
    }
}

void DownloadManager::checkSaving() {
    // Saves run on other threads; what they report is read here, and a
    // failed one is tried again now rather than at the next change.
    std::optional<std::string> error;
    if (auto failed = m_store.lastSaveError()) {
        error = m_store.fileURL().filename().string() + ": " + *failed;
        markDirty();
        // A list that cannot be written keeps no caller waiting for good:
        // the failure is told to the user as for every other change.
        saved(m_saves.asked());
    }
    if (auto failed = m_defaults.lastWriteError()) {
        if (!error) {
            error = m_defaults.file().filename().string() + ": " + *failed;
        }
        m_defaults.retryWrite();
    }
    if (error) {
        error = L("Không lưu được: %@", *error);
    }
    if (error != m_saveError) {
        m_saveError = std::move(error);
        notify(Field::saveError);
    }
}

std::string DownloadManager::dayStamp(WallTime wall) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return "0-0-0";
    }
    return std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday);
}

void DownloadManager::loadToday() {
    const auto day = m_defaults.string(kBytesTodayDayKey);
    int64_t bytes = 0;
    if (day && *day == dayStamp(m_executor.wallNow())) {
        bytes = m_defaults.integer(kBytesTodayKey).value_or(0);
    }
    setBytesToday(bytes);
}

void DownloadManager::addToday(int64_t bytes) {
    const std::string today = dayStamp(m_executor.wallNow());
    const auto day = m_defaults.string(kBytesTodayDayKey);
    if (!day || *day != today) {
        setBytesToday(0);
        m_defaults.setDeferred(kBytesTodayDayKey, today);
    }
    setBytesToday(m_bytesToday + bytes);
    // Every second while downloading: written off this thread, coalesced.
    m_defaults.setDeferred(kBytesTodayKey, m_bytesToday);
}

void DownloadManager::flush() {
    // Quitting with a long list that did not change must not write all of
    // it again.
    m_store.flush();
    if (!listOnDisk()) {
        save();
    }
    m_store.flush();
    m_defaults.flush();
    // What the last writes left is known now, not at the next tick; those
    // waiting for the list to be written hear of it before a quit.
    checkSaving();
    saved(m_saves.asked());
}

std::optional<std::string> DownloadManager::rename(const Uuid& id, const std::string& name) {
    const auto i = index(id);
    if (!i || m_list[*i].state != DownloadState::completed) {
        return std::nullopt;
    }
    const DownloadItem& item = m_list[*i];
    const std::string extension(fileExtension(item.fileName));
    std::string wanted = FileNames::sanitize(name);
    if (!extension.empty()) {
        // Cleaned again as a whole: the extension must still fit beside a
        // long name.
        wanted = FileNames::sanitize(wanted + "." + extension);
    }
    if (wanted == item.fileName) {
        return wanted;
    }
    // Takes the first free name and never replaces a file that appears
    // meanwhile.
    const auto moved = moveIntoPlace(item.directory / item.fileName, item.directory, wanted);
    if (!moved) {
        return std::nullopt;
    }
    m_list.edit(*i, [&](DownloadItem& renamed) { renamed.fileName = *moved; });
    markDirty();
    notify(Field::items);
    return *moved;
}

// ---------------------------------------------------------------------------
// Observed setters

void DownloadManager::setPausedReason(std::optional<std::string> reason) {
    if (reason != m_pausedReason) {
        m_pausedReason = std::move(reason);
        notify(Field::pausedReason);
    }
}

void DownloadManager::setConditions(const Snapshot& snapshot) {
    if (!(snapshot == m_conditions)) {
        m_conditions = snapshot;
        notify(Field::conditions);
    }
}

void DownloadManager::setBytesToday(int64_t bytes) {
    if (bytes != m_bytesToday) {
        m_bytesToday = bytes;
        notify(Field::bytesToday);
    }
}

void DownloadManager::eraseSpeed(const Uuid& id) {
    if (m_live.eraseSpeed(id)) {
        notify(Field::speeds);
    }
}

// ---------------------------------------------------------------------------
// Partial files

void DownloadManager::recoverFinishing() {
    std::vector<Uuid> settled;
    for (const FinishJournal::Entry& entry : m_journal->load()) {
        settled.push_back(entry.id);
        std::optional<size_t> i = index(entry.id);
        StartupRecovery::Finishing decision = StartupRecovery::finishing(
            entry, i ? &m_list[*i] : nullptr, StartupRecovery::look(entry), finalNameFree(entry),
            m_settings.downloadFolder);
        using Kind = StartupRecovery::Finishing::Kind;
        if (decision.kind == Kind::untrusted) {
            KESTO_LOG(queue, warning, "a note of a finishing download names another folder");
            continue;
        }
        if (decision.relist) {
            m_list.append(std::move(*decision.relist));
            i = m_list.size() - 1;
        }
        if (decision.kind == Kind::none) {
            continue;
        }
        KESTO_LOG(queue, info,
                  decision.kind == Kind::completed
                      ? "a download that finished as the program ended is completed"
                      : "a download that was being finished keeps all its bytes");
        m_list.edit(*i, [&](DownloadItem& item) {
            StartupRecovery::settle(decision.kind, entry, item,
                                    Date::fromWall(m_executor.wallNow()));
        });
        if (decision.kind == Kind::completed && m_settings.quarantineFiles) {
            const DownloadItem& item = m_list[*i];
            m_services.quarantine(entry.directory / entry.finalName, item.url, item.sourcePage);
        }
        markDirty();
    }
    // Gone from the note once a list that knows of them is on disk.
    m_saves.completed(settled);
}

void DownloadManager::sweepOrphanPartials(StartupRecovery::NameMoves nameMoves) {
    // Before any download of this run starts, no file of this list is being
    // written: a partial file that carries its mark and that no item claims
    // was left by a crash, or belonged to an item a damaged list lost.
    // Files of other lists, other users or other programs carry no such mark.
    std::set<fs::path> folders{m_settings.downloadFolder};
    for (const FileCategory category : FileCategory::allCases()) {
        folders.insert(category.folder(m_settings.downloadFolder));
    }
    for (const DownloadItem& item : m_list.items()) {
        folders.insert(item.directory);
    }
    // The notes read at start are waiting in here until a save holds them;
    // taken now, before a save can take them.
    std::set<Uuid> noted(m_saves.completedUnsaved().begin(), m_saves.completedUnsaved().end());
    // Downloads that start meanwhile never take over a partial file on disk
    // (see PartClaims), and each found file is weighed against the list as
    // it is when the answer comes.
    // A download started before its file moved would begin again from
    // nothing beside its own bytes: none starts until the moves are done.
    m_oldNamesMoving = !nameMoves.moves.empty();
    m_sweep.scan(m_work, std::vector<fs::path>(folders.begin(), folders.end()), m_partialOwner,
                 std::move(nameMoves),
                 m_lifetime.guard([this](const std::vector<StartupSweep::NameMoved>& moved) {
                     oldNamesMoved(moved);
                 }),
                 m_lifetime.guard([this, reading = m_store.reading(), noted = std::move(noted)](
                                      const std::vector<PartialMarks::Found>& found) {
                     StartupSweep::carryOut(StartupRecovery::orphans(
                         reading, m_list, noted, found,
                         [this](const fs::path& path) { return partialHeldUnlisted(path); }));
                     m_orphansSwept = true;
                 }));
}

void DownloadManager::oldNamesMoved(const std::vector<StartupSweep::NameMoved>& moved) {
    using Outcome = StartupSweep::NameMoved::Outcome;
    for (const StartupSweep::NameMoved& outcome : moved) {
        const auto i = index(outcome.item);
        if (outcome.outcome == Outcome::kept) {
            KESTO_LOG(
                queue, warning,
                "the file of item " + outcome.item.string() +
                    " stays under its stored name, which is not a plain name: " + outcome.why);
        }
        if (outcome.outcome != Outcome::moved) {
            continue;
        }
        KESTO_LOG(queue, info,
                  "the file of item " + outcome.item.string() + " is moved to the name \"" +
                      outcome.name + "\"");
        // Renamed meanwhile (nothing on disk under the name yet), the item
        // keeps its new name; the file stays claimed by its mark.
        if (!i || m_list[*i].fileName != outcome.planned) {
            continue;
        }
        if (outcome.name != outcome.planned) {
            m_list.edit(*i, [&](DownloadItem& item) { item.fileName = outcome.name; });
        }
        // Written even when the name did not change: until the list holds
        // the clean name, the next start would look for the file again.
        markDirty();
    }
    m_oldNamesMoving = false;
    if (m_list.hasChanges()) {
        notify(Field::items);
    }
    schedule();
}

bool DownloadManager::finalNameFree(const FinishJournal::Entry& entry) const {
    // The file under the name is the noted download's own; no other listed
    // item may claim it too.
    return NameRequest{.folder = entry.directory,
                       .name = entry.finalName,
                       .owner = entry.id,
                       .ownFileOnDisk = true}
        .isFree(m_list, partialClaims());
}

NameRequest::PartialClaimed DownloadManager::partialClaims() const {
    return [this](const fs::path& path) { return partialHeldUnlisted(path); };
}

bool DownloadManager::partialHeldUnlisted(const fs::path& path) const {
    // Few items wait for an undo at once: a walk is enough.
    return std::ranges::any_of(m_detached,
                               [&](const auto& entry) { return entry.second.partial == path; }) ||
           m_services.downloaders->partialFileClaimed(path);
}

bool DownloadManager::partialInUse(const fs::path& path) const {
    return m_list.partialInUse(path) || partialHeldUnlisted(path);
}

void DownloadManager::settleRestoredName(const Uuid& id) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    const DownloadItem& item = m_list[*i];
    const fs::path partial = item.partPath();
    const auto ownRun =
        std::ranges::find_if(m_runs, [&](const auto& entry) { return entry.second.item == id; });
    const bool ownRunStopping = ownRun != m_runs.end();
    // The item's own run, still stopping, holds its partial file.
    const auto heldByOther = [&](const fs::path& path) {
        return !(ownRunStopping && path == partial) && partialHeldUnlisted(path);
    };
    const auto settled = StartupRecovery::restoredName(m_list, item, ownRunStopping, heldByOther);
    if (!settled) {
        return;
    }
    const bool carried =
        settled->carry &&
        moveNoReplace(partial, DownloadItem::partPath(item.directory, settled->name)) == 0;
    if (ownRunStopping) {
        // Its last report names the old file: it must not bring it back.
        ownRun->second.role = Run::Role::restarted;
    }
    KESTO_LOG(queue, info,
              std::string("a restored download's name was taken meanwhile; it moves to a free "
                          "name ") +
                  (carried ? "with its partial file" : "and starts again"));
    m_list.edit(*i, [&](DownloadItem& restored) {
        restored.fileName = settled->name;
        if (!carried) {
            restored.segments.clear();
        }
    });
    markDirty();
}

void DownloadManager::deletePartialIfUnused(const fs::path& path) {
    if (!partialInUse(path)) {
        deleteFile(path);
    }
}

void DownloadManager::deleteFile(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace kesto
