#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/add_request.h"
#include "core/engine/conditions_monitor.h"
#include "core/engine/downloader.h"
#include "core/engine/finish_journal.h"
#include "core/engine/item_list.h"
#include "core/engine/link_prober.h"
#include "core/engine/list_saves.h"
#include "core/engine/live_figures.h"
#include "core/engine/name_request.h"
#include "core/engine/partial_marks.h"
#include "core/engine/queue_policy.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/speed_window.h"
#include "core/engine/startup_recovery.h"
#include "core/engine/startup_sweep.h"
#include "core/model/download_item.h"
#include "core/model/kesto_settings.h"
#include "core/model/usage_counter.h"
#include "core/support/background_work.h"
#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"
#include "core/support/uuid.h"

namespace kesto {

class ItemStore;
class UserDefaults;

// The outcome of adding a link, with the message the user sees.
struct AddResult {
    enum class Kind { added, duplicate, failed };
    Kind kind = Kind::failed;
    // added: the new or resumed item; duplicate: the listed item that
    // matches, absent when the match is a file on disk.
    std::optional<Uuid> id;
    std::string message;

    static AddResult added(Uuid id) { return {Kind::added, id, {}}; }
    static AddResult duplicate(std::optional<Uuid> id, std::string message) {
        return {Kind::duplicate, id, std::move(message)};
    }
    static AddResult failed(std::string message) {
        return {Kind::failed, std::nullopt, std::move(message)};
    }

    bool operator==(const AddResult&) const = default;
};

// Why a link replacement failed; the item is left as it was.
struct ReplaceError {
    enum class Kind { differentFile, probe, notFound };
    Kind kind = Kind::notFound;
    int64_t itemSize = 0;  // differentFile
    int64_t newSize = 0;   // differentFile
    std::string probeMessage;

    static ReplaceError differentFile(int64_t itemSize, int64_t newSize) {
        return {Kind::differentFile, itemSize, newSize, {}};
    }
    static ReplaceError probe(std::string message) {
        return {Kind::probe, 0, 0, std::move(message)};
    }
    static ReplaceError notFound() { return {}; }

    std::string errorDescription() const;

    bool operator==(const ReplaceError&) const = default;
};

// An item taken out of the list for a while so that its removal can be undone.
struct DetachedItem {
    DownloadItem item;
    size_t index = 0;
    // It was queued, probing or downloading and was paused for the removal.
    bool wasActive = false;
};

// The one download queue: owns the item list, the running downloaders (one
// Run record each), the global rate limiter, the conditions watch, the live
// figures of the running items, today's bytes and the saving of the list.
// Lives on the main executor's thread; every method must be called there.
// What a crash left is settled at start by the decisions of StartupRecovery.
// On a thread of the program's pool (StartupSweep), started by the
// constructor, the files of items whose stored names were cleaned at load
// are moved to the clean names, no download starting before that is done;
// then the download folders are read for partial files left by a crash.
// What it did and found is taken, and orphans removed or kept, on the main
// thread while the manager lives.
class DownloadManager {
  public:
    using Headers = std::map<std::string, std::string>;
    using Snapshot = ConditionsSource::Snapshot;

    // What the manager is built with besides the store and the settings. Any
    // member left empty gets the real thing.
    struct Services {
        // Required: makes the downloader of each run.
        std::shared_ptr<DownloaderFactory> downloaders;
        // Default: the downloaders' factory's, else a ProbeSession of its own,
        // completing on the main executor.
        std::shared_ptr<LinkProber> prober;
        // Default: a ConditionsMonitor.
        std::unique_ptr<ConditionsSource> conditions;
        // Default: the standard user defaults (settings, today's bytes).
        UserDefaults* defaults = nullptr;
        // Default: the shared usage counter.
        UsageCounter* usage = nullptr;
        // The program's pool for slow work off the main thread, its main
        // executor the manager's; outlives the manager. Default: a pool of
        // the manager's own (the host tool, tests).
        BackgroundWork* work = nullptr;
        // Moves a finished file to the trash; false when it stayed where it
        // was. Default: the freedesktop trash.
        std::function<bool(const std::filesystem::path&)> trash;
        // Marks a finished file as downloaded from the web.
        std::function<void(const std::filesystem::path& file, const Url& link,
                           const std::optional<Url>& page)>
            quarantine;
    };

    // The observed fields. Observers hear of a field when a new value differs
    // from the old one, and always after a change in place.
    enum class Field {
        items,
        speeds,
        pausedReason,
        conditions,
        settings,
        bytesToday,
        idleTicks,
        saveError,
        retrying
    };
    using Observer = std::function<void(Field)>;
    using ItemChanges = kesto::ItemChanges;

    using Completion = std::function<void(AddResult)>;
    using ReplaceCompletion = std::function<void(std::expected<void, ReplaceError>)>;

    DownloadManager(Executor& main, ItemStore& store, KestoSettings settings, bool watchConditions,
                    Services services);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Observers run on the main thread; the id removes one again.
    size_t addObserver(Observer observer);
    void removeObserver(size_t id);

    const std::vector<DownloadItem>& items() const { return m_list.items(); }
    // The first item with this identifier, found without walking the list.
    const DownloadItem* find(const Uuid& id) const { return m_list.find(id); }
    std::optional<size_t> indexOf(const Uuid& id) const { return m_list.indexOf(id); }
    // The list itself, for readers that need only its lookups.
    const ItemList& itemList() const { return m_list; }
    // What changed in the list since observers last heard Field::items;
    // valid while they run.
    const ItemChanges& itemChanges() const { return m_itemChanges; }
    // The speed, idle ticks and back-off of every running item, as last
    // published: Field::speeds, Field::idleTicks and Field::retrying tell
    // which part changed.
    const LiveFigures::View& live() const { return m_live.view(); }
    const std::optional<std::string>& pausedReason() const { return m_pausedReason; }
    const Snapshot& conditions() const { return m_conditions; }
    const KestoSettings& settings() const { return m_settings; }
    int64_t bytesToday() const { return m_bytesToday; }
    // Why the list or the settings could not be written, as the user reads
    // it; none while saving works. Saving is tried again every tick.
    const std::optional<std::string>& saveError() const { return m_saveError; }
    // The store the settings are kept in, for the other user defaults that
    // belong beside them.
    UserDefaults& defaults() const { return m_defaults; }

    // Assigning runs the consequences every time (usage, saving, proxy, rate,
    // scheduling), also for an equal record.
    void setSettings(KestoSettings settings);
    // Changes one field in place, with the same consequences.
    void updateSettings(const std::function<void(KestoSettings&)>& change);

    // Told when an item ends completed, failed or needsNewLink.
    void setOnFinished(std::function<void(const DownloadItem&)> onFinished);

    // Bytes per second of every running item together, measured over one
    // window shared by all of them.
    double totalSpeed() const { return m_live.totalSpeed(); }
    bool yieldingForCall() const;
    // Saves now and waits until it is written; a list the file already holds
    // as it stands is not written again.
    void flush();
    // Runs `done` on the main executor once the list as it stands now is on
    // disk, without waiting here: what a caller confirms to another program
    // survives a crash. Calls made together share one write; while saving
    // fails, `done` waits for the write that succeeds.
    void whenSaved(std::function<void()> done);
    // Runs `step` on the store's writer thread once a list holding every
    // change made before this call is on disk, and before any later list is
    // written: what may only go once its items are listed for good (a
    // browser request's file) goes in that order. Dropped when that save
    // fails, so that it stays.
    void afterListWritten(std::function<void()> step);
    // Renames a completed file; the name given on disk, or none.
    std::optional<std::string> rename(const Uuid& id, const std::string& name);
    void addToday(int64_t bytes);

    // Adds a link as the request says, by the rules of AddAdmission. `done`
    // runs later on the main executor.
    void add(AddRequest request, Completion done);

    // Gives an item a new link. `done` runs later on the main executor.
    void replaceLink(const Uuid& id, const Url& url, const std::optional<Headers>& headers,
                     ReplaceCompletion done);

    void resume(const Uuid& id, bool counted);
    void pause(const Uuid& id, bool counted);
    void pauseAll(bool counted);
    void resumeAll(bool counted);
    // Takes the item out of the list; with `deleteFile` a partial file is
    // deleted and a finished one moved to the trash. True only when a
    // finished file really went to the trash.
    bool remove(const Uuid& id, bool deleteFile);
    std::optional<DetachedItem> detach(const Uuid& id);
    void restore(const DownloadItem& item, int64_t index, bool resume);
    void discardDetached(const DownloadItem& item);
    void prioritize(const Uuid& id);
    void setSpeedLimit(const Uuid& id, std::optional<int64_t> kbps);
    std::optional<Uuid> restart(const Uuid& id);
    void clearCompleted();

    // The prober links are added through.
    const std::shared_ptr<LinkProber>& prober() const { return m_prober; }
    // Expires when the manager goes: work that outlives a call checks it,
    // on the main thread, before calling in again.
    LifetimeGuard::Watch lifetime() const { return m_lifetime.watch(); }
    // Whether the partial files a crash left have been looked for and the
    // orphans among them removed or kept (tests wait for it).
    bool orphansSwept() const { return m_orphansSwept; }

    // The global limiter every downloader shares.
    const std::shared_ptr<RateLimiter>& limiter() const { return m_limiter; }
    // The day stamp of a wall time in the local calendar: "2026-3-1".
    static std::string dayStamp(WallTime wall);

  private:
    std::optional<size_t> index(const Uuid& id) const { return m_list.indexOf(id); }
    void notify(Field field);
    // Field::items once the reports already waiting in the loop are merged:
    // progress of many downloads, or a backlog of one, is told once.
    void notifyItemsSoon();
    void markDirty() { m_saves.markDirty(); }
    // Whether the list file holds the list as it stands, nothing waiting on
    // a save: after every earlier write is done.
    bool listOnDisk() const;
    void count(UsageEvent event);

    void applySettings();
    void trackSettings(const KestoSettings& old);
    void settingsAssigned(const KestoSettings& old);
    void onTick();
    void loadToday();

    // One run of one item: its downloader and what the manager wants of it.
    // A run is kept from its start until its final report (any state that is
    // not active) has been merged, however it was let go, so that the bytes
    // written since its previous report reach the item.
    struct Run {
        enum class Role {
            running,    // the item's current download
            pausing,    // stopped by the user (pause, detach)
            preempted,  // gave its slot to a prioritised item
            released,   // the queue paused for a condition
            replaced,   // the item got a new link
            restarted,  // the item starts over from nothing
            removed,    // the item left the list
        };
        uint64_t id = 0;
        Uuid item;
        std::shared_ptr<Downloader> downloader;
        Role role = Role::running;
        // A run let go that has not reported its end within the wind-down
        // limit no longer keeps a new run of its item from starting.
        bool blocking = true;
        // A running run waiting out a back-off holds no slot; once its wait
        // is over it takes the next free one in list order.
        RunReport::Wait wait = RunReport::Wait::none;
        // What it reported lately while it was its item's current run.
        SpeedWindow speed;
    };
    static const char* roleName(Run::Role role);

    std::optional<std::string> autoPauseReason() const;
    void schedule();
    void start(const Uuid& id);
    // Lets a run that waited out its back-off go on in a free slot.
    void proceed(const Uuid& id);
    // The current runs that hold a slot, and those that wait without one.
    QueuePolicy::Runs currentRuns() const;
    void trackRetrying();
    // The item's current run, if any.
    Run* currentRun(const Uuid& id);
    const Run* currentRun(const Uuid& id) const;
    // Whether a run of the item that was let go still holds its partial file.
    bool windingDown(const Uuid& id) const;
    // Stops the item's current run (if any) and keeps it until its final
    // report, in the given role. Whether there was one.
    bool release(const Uuid& id, Run::Role role);
    void update(uint64_t runId, const RunReport& reported);
    void mergeCurrent(const Run& run, size_t position, const RunReport& reported, bool ended);
    void claimsMerged(const DownloadItem& listed, const RunReport& reported);
    void mergeWindingDown(const Run& run, size_t position, const RunReport& reported, bool ended);
    void mergeCompletion(const Run& run, size_t position, const RunReport& reported);
    void runEndedUnlisted(const Run& run, bool ended);
    void finished(size_t position);
    // Completes or fills in the items a crash caught while their files were
    // being moved into place.
    void recoverFinishing();
    // Off the main thread, moves the files of names cleaned at load, then
    // looks for the partial files of this list; removes or keeps those no
    // item claims as StartupRecovery decides.
    void sweepOrphanPartials(StartupRecovery::NameMoves nameMoves);
    // Takes the names the moved files got, and lets downloads start.
    void oldNamesMoved(const std::vector<StartupSweep::NameMoved>& moved);
    void conditionsChanged(const Snapshot& snapshot);

    void addProbed(const Uuid& id, const AddRequest& request, LinkProber::Outcome outcome,
                   Completion done);
    void finishAdd(Completion done, AddResult result);

    // Whether a noted finished file's name is its item's alone.
    bool finalNameFree(const FinishJournal::Entry& entry) const;
    // Asks the live downloaders and the items waiting for an undo whether
    // they hold a partial file.
    NameRequest::PartialClaimed partialClaims() const;
    bool partialHeldUnlisted(const std::filesystem::path& path) const;
    // A restored item whose name another item took meanwhile moves to the
    // next free name, with its partial file when no other download can
    // have written in it, else from nothing.
    void settleRestoredName(const Uuid& id);
    // Deletes a partial file unless a listed item that is not completed or
    // a live downloader uses that path.
    void deletePartialIfUnused(const std::filesystem::path& path);
    bool partialInUse(const std::filesystem::path& path) const;
    void deleteFile(const std::filesystem::path& path);
    // Lets the item's downloader go and pauses the item, without telling
    // anyone; whether a speed entry went with it.
    bool pauseItem(size_t position);
    // A paused or failed item queued again, without telling anyone.
    void queueItem(size_t position);

    void setPausedReason(std::optional<std::string> reason);
    void setConditions(const Snapshot& snapshot);
    void setBytesToday(int64_t bytes);
    void checkSaving();
    // Hands the list to the store now.
    void save();
    // A save this manager handed over is on disk: its callers are told.
    void saved(uint64_t save);
    // Writes for the callers of whenSaved() who wait, one write at a time.
    void saveForWaiters();
    void eraseSpeed(const Uuid& id);

    Executor& m_executor;
    ItemStore& m_store;
    Services m_services;
    std::unique_ptr<BackgroundWork> m_ownWork;
    BackgroundWork& m_work;
    UserDefaults& m_defaults;
    UsageCounter& m_usage;
    ItemList m_list;
    ItemChanges m_itemChanges;
    StartupSweep m_sweep;
    bool m_orphansSwept = false;
    // Files of names cleaned at load are being moved: nothing starts.
    bool m_oldNamesMoving = false;
    LiveFigures m_live;
    std::optional<std::string> m_pausedReason;
    Snapshot m_conditions;
    KestoSettings m_settings;
    std::function<void(const DownloadItem&)> m_onFinished;
    // Every run not yet ended, by run identifier; the current run of each
    // running item by item.
    std::map<uint64_t, Run> m_runs;
    std::unordered_map<Uuid, uint64_t> m_current;
    // Items detached and not yet restored or discarded: the partial file
    // each keeps, which no other item may take while its removal can be
    // undone, and its run's final report once it has come.
    struct DetachedEnd {
        Run run;
        RunReport reported;
    };
    struct Detached {
        std::filesystem::path partial;
        std::optional<DetachedEnd> end;
    };
    std::unordered_map<Uuid, Detached> m_detached;
    uint64_t m_nextRun = 1;
    std::shared_ptr<FinishJournal> m_journal;
    // When the list is saved and what goes with each save: the finishing
    // notes it settles, the partial files it syncs first, who waits for it.
    ListSaves m_saves;
    // The list the partial files of this manager's downloads are marked with.
    std::string m_partialOwner;
    std::shared_ptr<RateLimiter> m_limiter;
    std::unique_ptr<ConditionsSource> m_monitor;
    TimerHandle m_tick;
    bool m_itemsNoticeDue = false;
    std::shared_ptr<LinkProber> m_prober;
    int64_t m_bytesToday = 0;
    std::optional<std::string> m_saveError;

    std::map<size_t, Observer> m_observers;
    size_t m_nextObserver = 1;
    // Tasks posted by other threads and timers run only while the manager
    // is there. Last, so that it goes first.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
