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

// How long a run that was let go may take to send its final report before a
// new run of its item may start anyway (the new run then waits for the
// partial file itself, by the downloader's own start rules).
constexpr auto kWindDownLimit = std::chrono::seconds(15);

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

int64_t receivedBytes(const DownloadItem& item) {
    return item.downloadedBytes();
}

bool isFinishing(DownloadState state) {
    return state == DownloadState::completed || state == DownloadState::failed ||
           state == DownloadState::needsNewLink;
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
      m_defaults(m_services.defaults != nullptr ? *m_services.defaults : UserDefaults::standard()),
      m_usage(m_services.usage != nullptr ? *m_services.usage : UsageCounter::shared()),
      m_settings(std::move(settings)),
      m_limiter(std::make_shared<RateLimiter>()) {
    m_settings.downloadFolder = paths::absoluteFromHere(m_settings.downloadFolder);
    m_monitor = m_services.conditions ? std::move(m_services.conditions)
                                      : std::make_unique<ConditionsMonitor>();
    m_prober = m_services.prober ? m_services.prober : std::make_shared<ProbeSession>(main);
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
    sweepOrphanPartials();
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

double DownloadManager::totalSpeed() const {
    double total = 0;
    for (const auto& [id, speed] : m_speeds) {
        const auto share = m_totalShares.find(id);
        total += share == m_totalShares.end() ? speed : share->second;
    }
    return total;
}

void DownloadManager::shareTotal(const std::vector<Uuid>& brought) {
    // The total is read over one window shared by the runs that brought
    // bytes: runs started at different moments under one cap would each count
    // the time they had the cap to themselves, and add up to more than it.
    std::optional<SteadyTime> latest;
    std::optional<SteadyTime> oldest;
    for (const Uuid& id : brought) {
        if (const auto run = m_runSpeeds.find(id);
            run != m_runSpeeds.end() && !run->second.window.empty()) {
            const SpeedWindow& window = run->second.window;
            latest = std::max(latest.value_or(window.last()), window.last());
            oldest = std::min(oldest.value_or(window.opened()), window.opened());
        }
    }
    m_totalShares.clear();
    if (!latest) {
        return;
    }
    const SteadyTime from = std::max(*latest - SpeedWindow::kSpan, *oldest);
    for (const Uuid& id : brought) {
        const auto run = m_runSpeeds.find(id);
        if (run == m_runSpeeds.end() || run->second.window.empty()) {
            continue;
        }
        if (const auto share = run->second.window.rateSince(from)) {
            m_totalShares[id] = *share;
        }
    }
}

bool DownloadManager::yieldingForCall() const {
    return m_settings.yieldDuringCalls && m_conditions.micInUse;
}

// ---------------------------------------------------------------------------
// Tick, today's bytes, saving

void DownloadManager::onTick() {
    int64_t total = 0;
    for (const auto& [id, bytes] : m_bytesWindow) {
        total += std::max<int64_t>(bytes, 0);
    }
    if (total > 0) {
        addToday(total);
    } else if (m_bytesToday > 0) {
        loadToday();
    }

    std::set<Uuid> ids;
    for (const auto& [id, bytes] : m_bytesWindow) {
        ids.insert(id);
    }
    for (const auto& [id, speed] : m_speeds) {
        ids.insert(id);
    }
    bool speedsChanged = false;
    bool idleChanged = false;
    std::vector<Uuid> brought;  // runs that brought bytes this tick
    for (const Uuid& id : ids) {
        const auto windowIt = m_bytesWindow.find(id);
        const double window =
            windowIt == m_bytesWindow.end() ? 0.0 : static_cast<double>(windowIt->second);
        const auto speedIt = m_speeds.find(id);
        if (m_current.contains(id)) {
            if (window != 0) {
                idleChanged |= m_idleTicks.erase(id) > 0;
                // Until its reports span enough time, a run's speed is what
                // this tick saw.
                const auto measured = m_runSpeeds.find(id);
                m_speeds[id] = measured == m_runSpeeds.end()
                                   ? window
                                   : measured->second.window.rate().value_or(window);
                brought.push_back(id);
            } else {
                const int idle = ++m_idleTicks[id];
                idleChanged = true;
                const double old = speedIt == m_speeds.end() ? 0.0 : speedIt->second;
                m_speeds[id] = idle == 1 ? old / 2 : 0.0;
            }
            speedsChanged = true;
        } else {
            speedsChanged |= m_speeds.erase(id) > 0;
            idleChanged |= m_idleTicks.erase(id) > 0;
        }
    }
    m_bytesWindow.clear();
    std::erase_if(m_runSpeeds,
                  [this](const auto& entry) { return !m_current.contains(entry.first); });
    shareTotal(brought);
    // A paused item loses its speed entry at once, so the walk above never
    // sees it again; its idle count must not outlive its downloader.
    idleChanged |= std::erase_if(m_idleTicks, [this](const auto& entry) {
                       return !m_current.contains(entry.first);
                   }) > 0;
    if (speedsChanged) {
        notify(Field::speeds);
    }
    if (idleChanged) {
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
    if (m_speeds.erase(id) > 0) {
        notify(Field::speeds);
    }
}

// ---------------------------------------------------------------------------
// The queue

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
        if (!m_speeds.empty()) {
            m_speeds.clear();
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
    if (now != m_retrying) {
        m_retrying = std::move(now);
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
    m_runs.emplace(runId, Run{runId, id, downloader, Run::Role::running, true});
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
    m_bytesWindow[reported.id] += std::max<int64_t>(reported.delta, 0);
    const bool ended = !reported.state.isActive();
    // A run waiting out a back-off gives its slot to the next queued item;
    // one whose wait is over asks for a slot back.
    const bool waitChanged =
        !ended && found->second.role == Run::Role::running && found->second.wait != reported.wait;
    if (waitChanged) {
        found->second.wait = reported.wait;
    }
    const Run run = found->second;
    if (run.role == Run::Role::running && !ended) {
        RunSpeed& speed = m_runSpeeds[run.item];
        if (speed.run != run.id) {
            speed = RunSpeed{run.id, {}};
        }
        speed.window.add(reported.at.value_or(m_executor.now()), reported.delta);
    }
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

// ---------------------------------------------------------------------------
// Partial files

std::optional<size_t> DownloadManager::relistFinished(const FinishJournal::Entry& entry,
                                                      const fs::path& finalFile,
                                                      const fs::path& partial) {
    // Only the note knows of it when it was added and finished between two
    // saves; it comes back only with all its bytes on disk: the whole
    // partial file, or the moved file with no other item owning that name.
    const auto hasSize = [&](const fs::path& file) {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        return !error && static_cast<int64_t>(size) == entry.size;
    };
    std::error_code error;
    const bool moved = hasSize(finalFile) && !fs::exists(partial, error) && finalNameFree(entry);
    if (entry.item.empty() || (!moved && !hasSize(partial))) {
        return std::nullopt;
    }
    auto decoded = ItemStore::decode("[" + entry.item + "]");
    if (!decoded || decoded->items.size() != 1 || decoded->items[0].id != entry.id ||
        decoded->items[0].directory != entry.directory) {
        return std::nullopt;
    }
    DownloadItem item = std::move(decoded->items[0]);
    item.state = DownloadState::queued;
    m_list.append(std::move(item));
    return m_list.size() - 1;
}

void DownloadManager::recoverFinishing() {
    std::vector<Uuid> settled;
    for (const FinishJournal::Entry& entry : m_journal->load()) {
        settled.push_back(entry.id);
        const fs::path finalFile = entry.directory / entry.finalName;
        const fs::path partial = DownloadItem::partPath(entry.directory, entry.fileName);
        std::optional<size_t> i = index(entry.id);
        const auto listedFolder = i ? std::optional(m_list[*i].directory) : std::nullopt;
        if (!FinishJournal::trustworthy(entry, listedFolder, m_settings.downloadFolder)) {
            KESTO_LOG(queue, warning, "a note of a finishing download names another folder");
            continue;
        }
        if (!i) {
            i = relistFinished(entry, finalFile, partial);
        }
        if (!i || m_list[*i].state == DownloadState::completed ||
            m_list[*i].directory != entry.directory) {
            continue;
        }
        std::error_code error;
        const auto sizeOf = [&](const fs::path& file) -> std::optional<int64_t> {
            std::error_code ignored;
            if (!fs::is_regular_file(file, ignored)) {
                return std::nullopt;
            }
            const auto size = fs::file_size(file, ignored);
            return ignored ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(size));
        };
        // The note is written after the data was synced and before the move;
        // the move never replaces a file, so a file of the noted name and
        // size with no partial file beside it is this download's.
        const auto full = [&](DownloadItem& item) {
            item.totalBytes = entry.size;
            item.segments.clear();
            if (entry.size > 0) {
                item.segments.push_back(Segment{0, entry.size - 1, entry.size});
            }
        };
        if (sizeOf(finalFile) == entry.size && !fs::exists(partial, error) &&
            finalNameFree(entry)) {
            KESTO_LOG(queue, info, "a download that finished as the program ended is completed");
            m_list.edit(*i, [&](DownloadItem& item) {
                full(item);
                item.fileName = entry.finalName;
                item.state = DownloadState::completed;
                item.completedAt = Date::fromWall(m_executor.wallNow());
                item.errorMessage.reset();
                item.networkFailure = false;
            });
            if (m_settings.quarantineFiles) {
                const DownloadItem& item = m_list[*i];
                m_services.quarantine(finalFile, item.url, item.sourcePage);
            }
            markDirty();
        } else if (sizeOf(partial) == entry.size) {
            // Stopped between the note and the move: every byte is on disk,
            // whatever the last saved list claimed. The next run only moves
            // the file.
            KESTO_LOG(queue, info, "a download that was being finished keeps all its bytes");
            m_list.edit(*i, [&](DownloadItem& item) {
                full(item);
                item.fileName = entry.fileName;
            });
            markDirty();
        }
    }
    // Gone from the note once a list that knows of them is on disk.
    m_saves.completed(settled);
}

void DownloadManager::sweepOrphanPartials() {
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
    m_sweep.scan(m_executor, std::vector<fs::path>(folders.begin(), folders.end()),
                 m_partialOwner,
                 m_lifetime.guard([this, reading = m_store.reading(), noted = std::move(noted)](
                                      const std::vector<PartialMarks::Found>& found) {
                     StartupSweep::carryOut(StartupSweep::plan(
                         reading, m_list, noted, found,
                         [this](const fs::path& path) { return partialHeldUnlisted(path); }));
                     m_orphansSwept = true;
                 }));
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
    if (!i || m_list[*i].state == DownloadState::completed) {
        return;  // a finished file is on disk under its own name
    }
    const DownloadItem& item = m_list[*i];
    const fs::path partial = item.partPath();
    const auto ownRun =
        std::ranges::find_if(m_runs, [&](const auto& entry) { return entry.second.item == id; });
    // The item's own run, still stopping, holds its partial file.
    const auto heldByOther = [&](const fs::path& path) {
        return !(ownRun != m_runs.end() && path == partial) && partialHeldUnlisted(path);
    };
    const NameRequest request{
        .folder = item.directory, .name = item.fileName, .owner = id, .ownFileOnDisk = true};
    if (request.isFree(m_list, heldByOther)) {
        return;
    }
    const std::string name = request.freeName(m_list, heldByOther);
    // Another unfinished item of that name, or another download holding the
    // file, may have written into it: its bytes are not trusted then.
    const bool shared =
        heldByOther(partial) || std::ranges::any_of(m_list.items(), [&](const DownloadItem& other) {
            return other.id != id && other.state != DownloadState::completed &&
                   other.directory == item.directory && other.fileName == item.fileName;
        });
    bool carried = false;
    if (!shared && ownRun == m_runs.end()) {
        carried = moveNoReplace(partial, DownloadItem::partPath(item.directory, name)) == 0;
    }
    if (ownRun != m_runs.end()) {
        // Its last report names the old file: it must not bring it back.
        ownRun->second.role = Run::Role::restarted;
    }
    KESTO_LOG(queue, info,
              std::string("a restored download's name was taken meanwhile; it moves to a free "
                          "name ") +
                  (carried ? "with its partial file" : "and starts again"));
    m_list.edit(*i, [&](DownloadItem& restored) {
        restored.fileName = name;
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
