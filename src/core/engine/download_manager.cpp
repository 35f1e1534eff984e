#include "core/engine/download_manager.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include "core/engine/final_move.h"
#include "core/engine/kesto_net.h"
#include "core/engine/probe_session.h"
#include "core/engine/quarantine.h"
#include "core/model/file_category.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/model/transfer_error.h"
#include "core/support/file_extension.h"
#include "core/support/unicode.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBytesTodayKey = "QKBytesToday";
constexpr const char* kBytesTodayDayKey = "QKBytesTodayDay";

bool isStreamingExtension(const Url& url) {
    const std::string extension = unicode::lowercased(url.pathExtension());
    return extension == "m3u8" || extension == "mpd";
}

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

void copyProgress(DownloadItem& into, const DownloadItem& from) {
    into.fileName = from.fileName;
    into.segments = from.segments;
    into.acceptsRanges = from.acceptsRanges;
    into.totalBytes = from.totalBytes;
    into.etag = from.etag;
}

// A folder given relative to the working folder (a command line's "--dir
// out") is kept as the absolute folder it means now: items are stored as
// file URLs and must find their files again after a restart from elsewhere.
fs::path absoluteFolder(const fs::path& folder) {
    if (folder.empty() || folder.is_absolute()) {
        return folder;
    }
    std::error_code error;
    fs::path resolved = fs::absolute(folder, error);
    return error ? folder : resolved;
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
      m_self(std::make_shared<DownloadManager*>(this)),
      m_settings(std::move(settings)),
      m_limiter(std::make_shared<RateLimiter>()) {
    m_settings.downloadFolder = absoluteFolder(m_settings.downloadFolder);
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

    ItemStore::Loaded loaded = m_store.loadEncoded();
    m_list.reset(std::move(loaded.items), std::move(loaded.texts));
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (m_list[i].state.isActive()) {
            m_list.edit(i, [](DownloadItem& item) { item.state = DownloadState::queued; });
        }
    }
    (void)m_list.takeChanges();  // nobody has heard of the list yet
    applySettings();
    loadToday();

    std::weak_ptr<DownloadManager*> weak = m_self;
    if (watchConditions) {
        Executor* executor = &m_executor;
        m_monitor->setOnChange([weak, executor](const Snapshot& snapshot) {
            executor->post([weak, snapshot] {
                if (auto self = weak.lock()) {
                    (*self)->conditionsChanged(snapshot);
                }
            });
        });
        m_monitor->start();
    }
    m_tick = m_executor.every(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) {
            (*self)->onTick();
        }
    });
    schedule();
}

DownloadManager::~DownloadManager() {
    // Late reports and snapshots find the weak handle empty and do nothing.
    m_self.reset();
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
    std::weak_ptr<DownloadManager*> weak = m_self;
    m_executor.post([weak] {
        if (auto self = weak.lock()) {
            DownloadManager& manager = **self;
            manager.m_itemsNoticeDue = false;
            // A notification meanwhile may have told it all already.
            if (manager.m_list.hasChanges()) {
                manager.notify(Field::items);
            }
        }
    });
}

void DownloadManager::count(UsageEvent event) {
    m_usage.hit(event, 1, Date::fromWall(m_executor.wallNow()));
}

void DownloadManager::setOnFinished(std::function<void(const DownloadItem&)> onFinished) {
    m_onFinished = std::move(onFinished);
}

void DownloadManager::setSettings(KestoSettings settings) {
    const KestoSettings old = m_settings;
    m_settings = std::move(settings);
    m_settings.downloadFolder = absoluteFolder(m_settings.downloadFolder);
    if (!(m_settings == old)) {
        notify(Field::settings);
    }
    settingsAssigned(old);
}

void DownloadManager::updateSettings(const std::function<void(KestoSettings&)>& change) {
    const KestoSettings old = m_settings;
    change(m_settings);
    m_settings.downloadFolder = absoluteFolder(m_settings.downloadFolder);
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
        total += speed;
    }
    return total;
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
    for (const Uuid& id : ids) {
        const auto windowIt = m_bytesWindow.find(id);
        const double window =
            windowIt == m_bytesWindow.end() ? 0.0 : static_cast<double>(windowIt->second);
        const auto speedIt = m_speeds.find(id);
        if (m_downloaders.contains(id)) {
            if (window != 0) {
                idleChanged |= m_idleTicks.erase(id) > 0;
                const double old = speedIt == m_speeds.end() ? window : speedIt->second;
                m_speeds[id] = 0.5 * window + 0.5 * old;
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
    // A paused item loses its speed entry at once, so the walk above never
    // sees it again; its idle count must not outlive its downloader.
    idleChanged |= std::erase_if(m_idleTicks, [this](const auto& entry) {
                       return !m_downloaders.contains(entry.first);
                   }) > 0;
    if (speedsChanged) {
        notify(Field::speeds);
    }
    if (idleChanged) {
        notify(Field::idleTicks);
    }
    checkSaving();
    if (m_dirty && !m_store.saveWouldCrowd()) {
        m_dirty = false;
        m_store.saveEncoded(m_list.encoded());
    }
}

void DownloadManager::checkSaving() {
    // Saves run on other threads; what they report is read here, and a
    // failed one is tried again now rather than at the next change.
    std::optional<std::string> error;
    if (auto failed = m_store.lastSaveError()) {
        error = m_store.fileURL().filename().string() + ": " + *failed;
        m_dirty = true;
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
    m_store.saveEncoded(m_list.encoded());
    m_store.flush();
    m_defaults.flush();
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
        wanted += "." + extension;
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
    if (!m_conditions.networkUp) {
        return L("Mất mạng — sẽ tự tải tiếp khi có mạng");
    }
    if (m_settings.pauseOnExpensiveNetwork &&
        (m_conditions.expensive || m_conditions.constrained)) {
        return L("Đang dùng mạng tính phí (4G/điểm phát) — tạm dừng để tiết kiệm dung lượng");
    }
    if (m_settings.pauseOnLowBattery && m_conditions.onBattery && m_conditions.batteryPercent &&
        *m_conditions.batteryPercent < m_settings.lowBatteryPercent) {
        return L("Pin còn %@%% — tạm dừng tới khi cắm sạc", *m_conditions.batteryPercent);
    }
    return std::nullopt;
}

void DownloadManager::schedule() {
    setPausedReason(autoPauseReason());
    if (m_pausedReason) {
        if (m_downloaders.empty()) {
            return;
        }
        for (const auto& [id, downloader] : m_downloaders) {
            downloader->pause();
            if (const auto i = index(id)) {
                m_list.edit(*i, [](DownloadItem& item) { item.state = DownloadState::queued; });
            }
        }
        m_downloaders.clear();
        notify(Field::items);
        if (!m_speeds.empty()) {
            m_speeds.clear();
            notify(Field::speeds);
        }
        return;
    }
    const int64_t running = static_cast<int64_t>(m_downloaders.size());
    if (running >= m_settings.maxConcurrent) {
        return;
    }
    // Chosen before any starts: a start may tell observers, who may change
    // the list. A start that declines still takes its slot in this pass.
    for (const Uuid& id :
         m_list.firstQueued(static_cast<size_t>(m_settings.maxConcurrent - running))) {
        start(id);
    }
}

void DownloadManager::start(const Uuid& id) {
    const auto i = index(id);
    if (!i || m_downloaders.contains(id) || m_stopping.contains(id)) {
        return;
    }
    m_list.edit(*i, [](DownloadItem& item) { item.state = DownloadState::downloading; });
    notify(Field::items);
    // Observers may have moved the item.
    const auto at = index(id);
    if (!at) {
        return;
    }
    std::shared_ptr<Downloader> downloader = m_services.downloaders->make(
        m_list[*at], static_cast<int>(std::max<int64_t>(m_settings.connectionsPerFile, 1)),
        m_limiter);
    std::weak_ptr<DownloadManager*> weakSelf = m_self;
    std::weak_ptr<Downloader> weakDownloader = downloader;
    Executor* executor = &m_executor;
    downloader->setOnUpdate(
        [weakSelf, weakDownloader, executor](const DownloadItem& item, int64_t delta) {
            executor->post([weakSelf, weakDownloader, item, delta] {
                auto self = weakSelf.lock();
                auto reporter = weakDownloader.lock();
                if (self && reporter) {
                    (*self)->update(item, delta, reporter);
                }
            });
        });
    m_downloaders[id] = downloader;
    // A new run owns the item now: a report of the paused one would be ignored.
    m_pausing.erase(id);
    downloader->start();
}

void DownloadManager::update(const DownloadItem& reported, int64_t delta,
                             const std::shared_ptr<Downloader>& from) {
    const Uuid id = reported.id;
    if (!reported.state.isActive()) {
        if (auto it = m_pausing.find(id); it != m_pausing.end() && it->second == from) {
            m_pausing.erase(it);
        }
    }
    const auto i = index(id);
    if (!i) {
        // The item is gone, but the maps must not keep the downloader: a
        // stale `stopping` entry would keep a restored item from ever
        // starting again, and a `downloaders` entry would hold a slot.
        if (!reported.state.isActive()) {
            if (auto it = m_stopping.find(id); it != m_stopping.end() && it->second == from) {
                m_stopping.erase(it);
                schedule();
            }
            if (auto it = m_downloaders.find(id); it != m_downloaders.end() && it->second == from) {
                m_downloaders.erase(it);
                from->invalidate();
                eraseSpeed(id);
                schedule();
            }
        }
        return;
    }

    const auto current = m_downloaders.find(id);
    if (current != m_downloaders.end() && current->second == from) {
        // The item's current downloader.
        m_list.replace(*i, reported);
        m_bytesWindow[id] += std::max<int64_t>(delta, 0);
        if (reported.state.isActive()) {
            notifyItemsSoon();
            markDirty();
            return;
        }
        notify(Field::items);
        if (reported.state == DownloadState::completed && m_settings.quarantineFiles) {
            m_services.quarantine(reported.directory / reported.fileName, reported.url,
                                  reported.sourcePage);
        }
        m_downloaders.erase(current);
        from->invalidate();
        eraseSpeed(id);
        if (reported.state == DownloadState::failed && receivedBytes(reported) == 0) {
            deleteFile(reported.partURL());
        }
        if (isFinishing(reported.state) && m_onFinished) {
            m_onFinished(reported);
        }
        schedule();
        markDirty();
        return;
    }

    const auto stopping = m_stopping.find(id);
    if (stopping != m_stopping.end() && stopping->second == from && !reported.state.isActive()) {
        // A pre-empted downloader's last word.
        m_stopping.erase(stopping);
        if (reported.state == DownloadState::completed) {
            m_list.replace(*i, reported);
            markDirty();
            notify(Field::items);
            if (m_onFinished) {
                m_onFinished(reported);
            }
        } else {
            m_list.edit(*i, [&](DownloadItem& item) { copyProgress(item, reported); });
            markDirty();
            notify(Field::items);
        }
        schedule();
        return;
    }

    // A released downloader, or a pre-empted one still running.
    if (reported.state == DownloadState::completed) {
        if (auto running = m_downloaders.find(id); running != m_downloaders.end()) {
            // The newer run is not needed any more. Its partial file is the
            // listed item's, taken before the merge renames the item; it is
            // deleted once that run has had time to close it, unless some
            // download uses the path by then.
            const fs::path partial = m_list[*i].partURL();
            std::shared_ptr<Downloader> newer = running->second;
            m_downloaders.erase(running);
            newer->pause();
            eraseSpeed(id);
            std::weak_ptr<DownloadManager*> weak = m_self;
            m_executor
                .after(std::chrono::seconds(1),
                       [weak, partial] {
                           if (auto self = weak.lock()) {
                               (*self)->deletePartialIfUnused(partial);
                           }
                       })
                .detach();
        }
        m_list.replace(*i, reported);
        markDirty();
        notify(Field::items);
        if (m_onFinished) {
            m_onFinished(reported);
        }
        schedule();
        return;
    }
    if (m_downloaders.contains(id) || m_list[*i].state == DownloadState::completed) {
        return;
    }
    m_list.edit(*i, [&](DownloadItem& item) { copyProgress(item, reported); });
    // Written to disk today like any other report's bytes.
    m_bytesWindow[id] += std::max<int64_t>(delta, 0);
    markDirty();
    notify(Field::items);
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

bool DownloadManager::partialInUse(const fs::path& path) const {
    return m_list.partialInUse(path) || m_services.downloaders->partialFileClaimed(path);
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

// ---------------------------------------------------------------------------
// Adding links

void DownloadManager::finishAdd(Completion done, AddResult result) {
    m_executor.post([done = std::move(done), result = std::move(result)] { done(result); });
}

void DownloadManager::add(const Url& url, const Headers& headers,
                          const std::optional<Url>& sourcePage,
                          const std::optional<std::string>& fileName,
                          const std::optional<fs::path>& givenDirectory, bool force,
                          Completion done, std::shared_ptr<LinkProber> prober) {
    std::optional<fs::path> directory = givenDirectory;
    if (directory) {
        directory = absoluteFolder(*directory);
    }
    if (!url.isHttp() || url.host().empty()) {
        finishAdd(std::move(done), AddResult::failed(L("Chỉ tải được link http/https.")));
        return;
    }
    const std::vector<size_t> sameLink = m_list.positionsOf(url);
    if (m_settings.skipDuplicates && !force) {
        for (const size_t position : sameLink) {
            const DownloadItem& item = m_list[position];
            if (item.state != DownloadState::failed) {
                finishAdd(
                    std::move(done),
                    AddResult::duplicate(
                        item.id, item.state == DownloadState::completed
                                     ? L("Tệp này đã tải xong trước đó: %@", item.fileName)
                                     : L("Link này đang có trong danh sách: %@", item.fileName)));
                return;
            }
        }
    }
    for (const size_t i : sameLink) {
        const DownloadItem& item = m_list[i];
        if (item.state != DownloadState::failed || (directory && item.directory != *directory)) {
            continue;
        }
        m_list.edit(i, [&](DownloadItem& failed) {
            if (!headers.empty()) {
                failed.headers = headers;
            }
            if (sourcePage) {
                failed.sourcePage = sourcePage;
            }
        });
        if (item.totalBytes) {
            const Uuid id = item.id;
            notify(Field::items);
            resume(id, false);
            finishAdd(std::move(done), AddResult::added(id));
            return;
        }
        // Without a size nothing already received can be trusted; the link
        // starts over as a new item. Its partial file goes too, unless the
        // new item ends up with the same one.
        const fs::path oldPartial = item.partURL();
        m_list.erase(i);
        markDirty();
        notify(Field::items);
        std::weak_ptr<DownloadManager*> weak = m_self;
        add(
            url, headers, sourcePage, fileName, directory, force,
            [weak, oldPartial, done = std::move(done)](AddResult result) {
                if (auto self = weak.lock()) {
                    (*self)->deletePartialIfUnused(oldPartial);
                }
                done(result);
            },
            std::move(prober));
        return;
    }

    const std::string name = fileName ? *fileName : FileNames::sanitize(url.lastPathComponent());
    DownloadItem item(Uuid::make(), url, name, directory ? *directory : m_settings.downloadFolder,
                      headers, sourcePage);
    item.createdAt = Date::fromWall(m_executor.wallNow());
    if (isStreamingExtension(url)) {
        finishAdd(std::move(done),
                  AddResult::failed(
                      L("Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải.")));
        return;
    }
    item.state = DownloadState::probing;
    const Uuid id = item.id;
    m_list.append(std::move(item));
    notify(Field::items);

    std::weak_ptr<DownloadManager*> weak = m_self;
    const bool nameGiven = fileName.has_value();
    // A batch probes through its own view of the network in front of ours.
    const auto& selected = prober ? prober : m_prober;
    selected->probeRobust(url, headers,
                          [weak, id, url, nameGiven, directory, force,
                           done = std::move(done)](LinkProber::Outcome outcome) mutable {
                              if (auto self = weak.lock()) {
                                  (*self)->addProbed(id, url, nameGiven, directory, force,
                                                     std::move(outcome), std::move(done));
                              }
                          });
}

void DownloadManager::addProbed(const Uuid& id, const Url& url, bool nameGiven,
                                const std::optional<fs::path>& directory, bool force,
                                LinkProber::Outcome outcome, Completion done) {
    const auto i = index(id);
    if (!i) {
        finishAdd(std::move(done), AddResult::failed(L("Đã huỷ")));
        return;
    }
    if (!outcome) {
        const TransferError& error = outcome.error();
        const std::string message = describeError(error, url.host());
        const bool lookupFailure =
            error.is(UrlError::cannotFindHost) || error.is(UrlError::dnsLookupFailed);
        const bool networkFailure = error.domain == TransferError::Domain::urlLoading &&
                                    !isPermanentLinkError(error) &&
                                    (!lookupFailure || !m_conditions.networkUp);
        m_list.edit(*i, [&](DownloadItem& item) {
            item.state = DownloadState::failed;
            item.errorMessage = message;
            item.networkFailure = networkFailure;
        });
        markDirty();
        notify(Field::items);
        finishAdd(std::move(done), AddResult::failed(message));
        return;
    }
    const ProbeResult& probe = outcome->result;
    const std::string mime = unicode::lowercased(probe.mime.value_or(""));
    if (mime.find("mpegurl") != std::string::npos || mime.find("dash+xml") != std::string::npos) {
        m_list.erase(*i);
        notify(Field::items);
        finishAdd(std::move(done),
                  AddResult::failed(
                      L("Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải.")));
        return;
    }
    DownloadItem item = m_list[*i];
    item.headers = outcome->headers;
    item.totalBytes = probe.totalBytes;
    item.acceptsRanges = probe.acceptsRanges;
    item.etag = probe.etag;
    item.mime = probe.mime;
    if (!nameGiven) {
        item.fileName = probe.suggestedName;
    }
    if (fileExtension(item.fileName).empty()) {
        std::string extension(fileExtension(probe.suggestedName));
        if (extension.empty()) {
            extension = url.pathExtension();
        }
        if (extension.empty()) {
            extension = FileNames::extensionFor(probe.mime).value_or("");
        }
        if (!extension.empty()) {
            item.fileName += "." + extension;
        }
    }
    item.category = FileCategory::from(item.fileName, probe.mime);
    if (m_settings.sortIntoFolders && !directory) {
        item.directory = item.category.folder(m_settings.downloadFolder);
    }
    if (m_settings.skipDuplicates && !force && item.totalBytes) {
        std::error_code error;
        const fs::path existing = item.directory / item.fileName;
        const auto size = fs::file_size(existing, error);
        if (!error && fs::is_regular_file(existing, error) &&
            static_cast<int64_t>(size) == *item.totalBytes) {
            m_list.erase(*i);
            notify(Field::items);
            finishAdd(std::move(done),
                      AddResult::duplicate(
                          std::nullopt,
                          L("Máy đã có tệp “%@” cùng dung lượng — không tải lại.", item.fileName)));
            return;
        }
    }
    // Names of the other unfinished downloads in the folder are taken too.
    const fs::path folder = item.directory;
    item.fileName = FileNames::unique(item.fileName, folder, [&](const std::string& name) {
        return m_list.nameTaken(folder, name, id);
    });
    item.state = DownloadState::queued;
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
    const auto finish = [this](ReplaceCompletion completion,
                               std::expected<void, ReplaceError> result) {
        m_executor.post([completion = std::move(completion), result] { completion(result); });
    };
    const auto i = index(id);
    if (!i) {
        finish(std::move(done), std::unexpected(ReplaceError::notFound()));
        return;
    }
    const DownloadItem before = m_list[*i];
    std::weak_ptr<DownloadManager*> weak = m_self;
    m_prober->probeRobust(
        url, headers ? *headers : before.headers,
        [weak, id, url, before, finish, done = std::move(done)](LinkProber::Outcome outcome) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            DownloadManager& manager = **self;
            if (!outcome) {
                finish(done, std::unexpected(
                                 ReplaceError::probe(describeError(outcome.error(), url.host()))));
                return;
            }
            const auto at = manager.index(id);
            if (!at) {
                finish(done, std::unexpected(ReplaceError::notFound()));
                return;
            }
            const ProbeResult& probe = outcome->result;
            if (before.totalBytes && probe.totalBytes && *before.totalBytes != *probe.totalBytes) {
                finish(done, std::unexpected(ReplaceError::differentFile(*before.totalBytes,
                                                                         *probe.totalBytes)));
                return;
            }
            if (auto running = manager.m_downloaders.find(id);
                running != manager.m_downloaders.end()) {
                std::shared_ptr<Downloader> downloader = running->second;
                manager.m_downloaders.erase(running);
                downloader->pause();
            }
            manager.m_list.edit(*at, [&](DownloadItem& item) {
                item.url = url;
                item.headers = outcome->headers;
                item.etag = probe.etag;
                if (!probe.acceptsRanges) {
                    item.acceptsRanges = false;
                }
                item.state = DownloadState::queued;
                item.errorMessage.reset();
            });
            manager.markDirty();
            manager.notify(Field::items);
            manager.schedule();
            manager.count(UsageEvent::replaceLink);
            finish(done, {});
        });
}

// ---------------------------------------------------------------------------
// Item operations

void DownloadManager::queueItem(size_t position) {
    m_list.edit(position, [](DownloadItem& item) {
        item.state = DownloadState::queued;
        item.errorMessage.reset();
    });
}

bool DownloadManager::pauseItem(size_t position) {
    const Uuid id = m_list[position].id;
    if (auto running = m_downloaders.find(id); running != m_downloaders.end()) {
        std::shared_ptr<Downloader> downloader = running->second;
        m_downloaders.erase(running);
        m_pausing[id] = downloader;
        downloader->pause();
    }
    const DownloadState state = m_list[position].state;
    if (state == DownloadState::queued || state.isActive()) {
        m_list.edit(position, [](DownloadItem& item) {
            item.state = DownloadState::paused;
            item.errorMessage.reset();
        });
    }
    return m_speeds.erase(id) > 0;
}

void DownloadManager::resume(const Uuid& id, bool counted) {
    const auto i = index(id);
    if (!i) {
        return;
    }
    const DownloadState state = m_list[*i].state;
    if (state != DownloadState::paused && state != DownloadState::failed) {
        return;
    }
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

bool DownloadManager::remove(const Uuid& id, bool deleteFile) {
    const auto i = index(id);
    if (!i) {
        return false;
    }
    count(UsageEvent::remove);
    if (auto running = m_downloaders.find(id); running != m_downloaders.end()) {
        std::shared_ptr<Downloader> downloader = running->second;
        m_downloaders.erase(running);
        downloader->pause();
    }
    const DownloadItem item = m_list.erase(*i);
    eraseSpeed(id);
    notify(Field::items);
    this->deleteFile(item.partURL());
    bool trashed = false;
    if (deleteFile && item.state == DownloadState::completed) {
        trashed = m_services.trash(item.destinationURL());
    }
    markDirty();
    schedule();
    return trashed;
}

std::optional<DetachedItem> DownloadManager::detach(const Uuid& id) {
    const auto found = index(id);
    if (!found) {
        return std::nullopt;
    }
    count(UsageEvent::remove);
    const DownloadState state = m_list[*found].state;
    const bool wasActive = state == DownloadState::queued || state.isActive();
    if (wasActive) {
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
    if (index(item.id)) {
        return;
    }
    const int64_t clamped = std::clamp<int64_t>(position, 0, static_cast<int64_t>(m_list.size()));
    m_list.insert(static_cast<size_t>(clamped), item);
    markDirty();
    notify(Field::items);
    if (resume) {
        this->resume(item.id, false);
    } else {
        schedule();
    }
}

void DownloadManager::discardDetached(const DownloadItem& item) {
    if (index(item.id)) {
        return;
    }
    // The same link may have been added again meanwhile under the same name;
    // its live partial file is not this item's to delete.
    deletePartialIfUnused(item.partURL());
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
        resume(id, false);
    }
    if (!m_list.empty() && m_list[0].state == DownloadState::queued &&
        static_cast<int64_t>(m_downloaders.size()) >= m_settings.maxConcurrent) {
        // Only an item with a running downloader can give up a slot: a
        // probing item holds none, and pausing it would let its probe result
        // overwrite the pause later. The one furthest down the list gives
        // way.
        std::optional<size_t> last;
        for (const auto& [runningId, downloader] : m_downloaders) {
            const auto at = index(runningId);
            if (runningId != id && at && m_list[*at].state.isActive() && (!last || *at > *last)) {
                last = at;
            }
        }
        if (last) {
            const Uuid candidate = m_list[*last].id;
            auto running = m_downloaders.find(candidate);
            std::shared_ptr<Downloader> downloader = running->second;
            m_downloaders.erase(running);
            m_stopping[candidate] = downloader;
            downloader->pause();
            m_list.edit(*last, [](DownloadItem& item) { item.state = DownloadState::queued; });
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
    const std::optional<int64_t> limit = (!kbps || *kbps < 1) ? std::nullopt : kbps;
    m_list.edit(*i, [&](DownloadItem& item) { item.speedLimitKBps = limit; });
    if (auto running = m_downloaders.find(id); running != m_downloaders.end()) {
        running->second->setOwnLimit(limit);
    }
    markDirty();
    notify(Field::items);
}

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
        copy.fileName = FileNames::unique(copy.fileName, copy.directory);
        copy.segments.clear();
        copy.state = DownloadState::queued;
        copy.errorMessage.reset();
        copy.etag.reset();
        const Uuid copyId = copy.id;
        m_list.insert(*i, std::move(copy));
        markDirty();
        notify(Field::items);
        schedule();
        return copyId;
    }
    if (auto running = m_downloaders.find(id); running != m_downloaders.end()) {
        std::shared_ptr<Downloader> downloader = running->second;
        m_downloaders.erase(running);
        downloader->pause();
    }
    deleteFile(m_list[*i].partURL());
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
