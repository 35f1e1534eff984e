#include "app/model/app_model.h"

#include <QString>
#include <algorithm>
#include <chrono>

#include "app/kit/display_locale.h"
#include "app/model/clipboard_watcher.h"
#include "core/engine/smart_namer.h"
#include "core/intake/host_installer.h"
#include "core/model/crash_watch.h"
#include "core/model/item_store.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string foldForSearch(std::string_view text) {
    // Most names and links are plain ASCII, where folding is lowering.
    if (isAscii(text)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
        return out;
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toCaseFolded()
        .toStdString();
}

bool containsFolded(std::string_view text, std::string_view folded,
                    std::optional<std::string>& foldedText) {
    // Plain ASCII is lowered into one reused buffer: keeping a folded copy
    // of every name and link would make the first keystroke of a search
    // allocate for the whole list.
    if (!foldedText && isAscii(text)) {
        static thread_local std::string lowered;
        lowered.resize(text.size());
        std::transform(text.begin(), text.end(), lowered.begin(), lowerAscii);
        return lowered.find(folded) != std::string::npos;
    }
    if (!foldedText) {
        foldedText = foldForSearch(text);
    }
    return foldedText->find(folded) != std::string::npos;
}

int AppModel::Counts::of(const SidebarItem& entry) const {
    switch (entry.kind()) {
        case SidebarItem::Kind::all:
            return total;
        case SidebarItem::Kind::active:
            return of(DownloadState::probing) + of(DownloadState::downloading) +
                   of(DownloadState::queued) + of(DownloadState::paused);
        case SidebarItem::Kind::done:
            return of(DownloadState::completed);
        case SidebarItem::Kind::problems:
            return of(DownloadState::failed) + of(DownloadState::needsNewLink);
        case SidebarItem::Kind::category:
            return of(entry.category());
    }
    return 0;
}

AppModel::AppModel(Executor& main, DesktopServices& desktop, std::unique_ptr<ItemStore> store,
                   KestoSettings settings, DownloadManager::Services services, bool watchConditions,
                   QObject* parent)
    : QObject(parent),
      m_executor(main),
      m_desktop(desktop),
      m_usage(services.usage ? services.usage : &UsageCounter::shared()),
      m_defaults(services.defaults ? services.defaults : &UserDefaults::standard()),
      m_store(store ? std::move(store) : std::make_unique<ItemStore>()),
      m_self(std::make_shared<AppModel*>(this)) {
    // The process-wide watch belongs to the standard defaults; a model on
    // private ones (tests) gets its own.
    if (!services.defaults && !services.usage) {
        m_crashWatch = &CrashWatch::shared();
    } else {
        m_ownCrashWatch = std::make_unique<CrashWatch>(*m_defaults, *m_usage);
        m_crashWatch = m_ownCrashWatch.get();
    }
    setHelpers({});
    m_manager = std::make_unique<DownloadManager>(main, *m_store, std::move(settings),
                                                  watchConditions, std::move(services));
    m_observer =
        m_manager->addObserver([this](DownloadManager::Field field) { managerNotified(field); });
    rebuildAll();
}

AppModel::~AppModel() {
    *m_self = nullptr;
    // Stops and waits for the workers while everything they report to exists.
    m_workers.clear();
    m_toastTask.cancel();
    m_detached.clear();
    if (m_manager) {
        m_manager->removeObserver(m_observer);
        m_manager->setOnFinished({});
    }
    m_clipboard.reset();
    m_manager.reset();
}

// ---------------------------------------------------------------------------
// Observed fields

namespace {

template <typename T, typename Signal>
void assign(AppModel* model, T& field, T value, Signal signal) {
    if (field == value) {
        return;
    }
    field = std::move(value);
    Q_EMIT(model->*signal)();
}

}  // namespace

void AppModel::setSidebar(SidebarItem value) {
    if (m_sidebar == value) {
        return;
    }
    m_sidebar = value;
    rebuildVisible();
    Q_EMIT sidebarChanged();
}

void AppModel::setSelection(std::optional<Uuid> value) {
    assign(this, m_selection, std::move(value), &AppModel::selectionChanged);
}

void AppModel::setSearch(std::string value) {
    if (m_search == value) {
        return;
    }
    m_search = std::move(value);
    m_foldedSearch = foldForSearch(m_search);
    rebuildVisible();
    Q_EMIT searchChanged();
}

void AppModel::setShowInspector(bool value) {
    assign(this, m_showInspector, value, &AppModel::showInspectorChanged);
}

void AppModel::setAddSheet(std::optional<AddRequest> value) {
    // A request has no equality: every assignment is news.
    m_addSheet = std::move(value);
    Q_EMIT addSheetChanged();
}

void AppModel::setNewLinkFor(std::optional<Uuid> value) {
    assign(this, m_newLinkFor, std::move(value), &AppModel::newLinkForChanged);
}

void AppModel::setShowOnboarding(bool value) {
    assign(this, m_showOnboarding, value, &AppModel::showOnboardingChanged);
}

void AppModel::setShowSchedule(bool value) {
    assign(this, m_showSchedule, value, &AppModel::showScheduleChanged);
}

void AppModel::setShowGrabber(bool value) {
    assign(this, m_showGrabber, value, &AppModel::showGrabberChanged);
}

void AppModel::setSpeedHistory(std::vector<double> value) {
    assign(this, m_speedHistory, std::move(value), &AppModel::speedHistoryChanged);
}

void AppModel::setToast(std::optional<Toast> value) {
    assign(this, m_toast, std::move(value), &AppModel::toastChanged);
}

void AppModel::setConnectedBrowsers(std::vector<std::string> value) {
    assign(this, m_connectedBrowsers, std::move(value), &AppModel::connectedBrowsersChanged);
}

void AppModel::setHelpers(Helpers helpers) {
    m_helpers = std::move(helpers);
    if (!m_helpers.suggestName) {
        m_helpers.suggestName = [this](const DownloadItem& item, const std::filesystem::path& file,
                                       std::function<void(std::optional<std::string>)> done) {
            // Whether a model answers is asked on the worker too: even that
            // is a network round trip the interface must not wait for.
            const uint64_t key = m_nextWorker++;
            m_workers.emplace(
                key,
                SmartNamer::suggest(
                    item.fileName, item.url, item.sourcePage, SmartNamer::preview(file), m_executor,
                    [self = weakSelf(), key, done](std::optional<std::string> name) {
                        if (auto alive = self.lock(); alive && *alive) {
                            (*alive)->m_workers.erase(key);
                            done(std::move(name));
                        }
                    }));
        };
    }
    if (!m_helpers.extract) {
        m_helpers.extract = [this](const std::filesystem::path& archive,
                                   std::function<void(PostActions::ExtractResult)> done) {
            const uint64_t key = m_nextWorker++;
            m_workers.emplace(
                key, PostActions::extract(
                         archive, m_executor,
                         [self = weakSelf(), key, done](PostActions::ExtractResult result) {
                             if (auto alive = self.lock(); alive && *alive) {
                                 (*alive)->m_workers.erase(key);
                                 done(std::move(result));
                             }
                         }));
        };
    }
    if (!m_helpers.installHosts) {
        m_helpers.installHosts = [] { return HostInstaller::installAll(); };
    }
}

std::string AppModel::formatBytes(int64_t count) const {
    if (m_hooks.formatBytes) {
        return m_hooks.formatBytes(count);
    }
    return DisplayLocale::bytes(count);
}

void AppModel::openSchedule() {
    setShowSchedule(true);
    count(UsageEvent::scheduleOpen);
}

void AppModel::count(UsageEvent event) {
    m_usage->hit(event, 1, Date::fromWall(m_executor.wallNow()));
}

// ---------------------------------------------------------------------------
// Toasts

void AppModel::say(Toast::Kind kind, std::string text) {
    setToast(Toast{kind, std::move(text), std::nullopt, std::nullopt});
    m_toastHandler.reset();
    m_pendingForce.clear();
    m_toastTask.cancel();
    const auto wait =
        kind == Toast::Kind::error ? std::chrono::seconds(10) : std::chrono::seconds(6);
    m_toastTask = m_executor.after(wait, [self = std::weak_ptr<AppModel*>(m_self)] {
        if (auto alive = self.lock(); alive && *alive) {
            (*alive)->setToast(std::nullopt);
        }
    });
}

void AppModel::offer(Toast::Kind kind, std::string text, std::string action,
                     std::optional<double> seconds, std::function<void()> handler) {
    const Uuid actionID = Uuid::make();
    m_toastTask.cancel();
    m_pendingForce.clear();
    setToast(Toast{kind, std::move(text), std::move(action), actionID});
    m_toastHandler = std::make_pair(actionID, std::move(handler));
    if (seconds) {
        const auto wait = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(std::max(0.0, *seconds)));
        m_toastTask = m_executor.after(wait, [self = std::weak_ptr<AppModel*>(m_self), actionID] {
            auto alive = self.lock();
            if (!alive || !*alive) {
                return;
            }
            AppModel& model = **alive;
            if (model.m_toast && model.m_toast->actionID == actionID) {
                model.setToast(std::nullopt);
            }
        });
    }
}

void AppModel::toastAction() {
    auto handler = std::move(m_toastHandler);
    m_toastHandler.reset();
    if (handler && m_toast && m_toast->actionID == handler->first) {
        setToast(std::nullopt);
        m_toastTask.cancel();
        if (handler->second) {
            handler->second();
        }
        return;
    }
    std::vector<Url> links = std::move(m_pendingForce);
    m_pendingForce.clear();
    setToast(std::nullopt);
    if (!links.empty()) {
        m_executor.post(
            [self = std::weak_ptr<AppModel*>(m_self), links = std::move(links)]() mutable {
                if (auto alive = self.lock(); alive && *alive) {
                    (*alive)->add(std::move(links), std::nullopt, true);
                }
            });
    }
}

// ---------------------------------------------------------------------------
// The visible list

const DownloadItem* AppModel::item(const Uuid& id) const {
    return m_manager->find(id);
}

const DownloadItem* AppModel::visibleItem(int row) const {
    if (row < 0 || row >= visibleCount()) {
        return nullptr;
    }
    return m_manager->find(m_visible[static_cast<size_t>(row)]);
}

std::optional<int> AppModel::visibleRow(const Uuid& id) const {
    const auto& map = rows();
    const auto found = map.find(id);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<DownloadItem> AppModel::visibleItems() const {
    std::vector<DownloadItem> out;
    out.reserve(m_visible.size());
    for (const Uuid& id : m_visible) {
        if (const DownloadItem* found = m_manager->find(id)) {
            out.push_back(*found);
        }
    }
    return out;
}

const std::unordered_map<Uuid, int>& AppModel::rows() const {
    if (m_rowsStale) {
        m_rows.clear();
        m_rows.reserve(m_visible.size());
        for (size_t i = 0; i < m_visible.size(); ++i) {
            m_rows.emplace(m_visible[i], static_cast<int>(i));
        }
        m_rowsStale = false;
    }
    return m_rows;
}

bool AppModel::passes(const DownloadItem& item, Entry& entry) const {
    if (!m_sidebar.matches(entry.state, entry.category)) {
        return false;
    }
    if (m_search.empty()) {
        return true;
    }
    return containsFolded(item.fileName, m_foldedSearch, entry.foldedName) ||
           containsFolded(item.url.string(), m_foldedSearch, entry.foldedLink);
}

// Newest first; equal dates keep the list's order.
bool AppModel::before(const Uuid& a, const Uuid& b) const {
    const DownloadItem* x = m_manager->find(a);
    const DownloadItem* y = m_manager->find(b);
    if (!x || !y) {
        return x != nullptr;
    }
    if (x->createdAt != y->createdAt) {
        return y->createdAt < x->createdAt;
    }
    return m_manager->indexOf(a) < m_manager->indexOf(b);
}

void AppModel::countEntry(const Uuid& id, const Entry& entry, int by) {
    if (entry.state.isActive()) {
        if (by > 0) {
            m_active.insert(id);
        } else {
            m_active.erase(id);
        }
    }
    m_counts.byState[static_cast<size_t>(entry.state)] += by;
    m_counts.byCategory[static_cast<size_t>(static_cast<FileCategory::Value>(entry.category))] +=
        by;
    m_counts.total += by;
}

void AppModel::rebuildAll() {
    m_entries.clear();
    m_entries.reserve(m_manager->items().size());
    const Counts old = m_counts;
    m_counts = Counts{};
    m_active.clear();
    for (const DownloadItem& item : m_manager->items()) {
        Entry entry;
        entry.state = item.state;
        entry.category = item.category;
        countEntry(item.id, entry, 1);
        m_entries.emplace(item.id, std::move(entry));
    }
    rebuildVisible();
    if (!(old == m_counts)) {
        Q_EMIT countsChanged();
    }
}

void AppModel::rebuildVisible() {
    Q_EMIT visibleAboutToReset();
    const auto& items = m_manager->items();
    // Keeps the list order with each item's date beside it, so the sort reads
    // no item twice.
    std::vector<std::pair<Date, Uuid>> kept;
    kept.reserve(items.size());
    for (const DownloadItem& item : items) {
        auto found = m_entries.find(item.id);
        if (found == m_entries.end()) {
            continue;
        }
        Entry& entry = found->second;
        entry.visible = passes(item, entry);
        if (entry.visible) {
            kept.emplace_back(item.createdAt, item.id);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return b.first < a.first; });
    m_visible.clear();
    m_visible.reserve(kept.size());
    for (auto& [date, id] : kept) {
        m_visible.push_back(id);
    }
    m_rowsStale = true;
    Q_EMIT visibleReset();
}

void AppModel::insertVisible(const Uuid& id) {
    const auto at = std::upper_bound(m_visible.begin(), m_visible.end(), id,
                                     [this](const Uuid& a, const Uuid& b) { return before(a, b); });
    const int row = static_cast<int>(at - m_visible.begin());
    Q_EMIT visibleAboutToInsert(row);
    m_visible.insert(at, id);
    m_rowsStale = true;
    Q_EMIT visibleInserted(row);
}

void AppModel::removeVisible(const Uuid& id) {
    const auto row = visibleRow(id);
    if (!row) {
        return;
    }
    Q_EMIT visibleAboutToRemove(*row);
    m_visible.erase(m_visible.begin() + *row);
    m_rowsStale = true;
    Q_EMIT visibleRemoved(*row);
}

void AppModel::itemsChanged(const DownloadManager::ItemChanges& changes) {
    if (changes.reordered) {
        rebuildAll();
        return;
    }
    const Counts old = m_counts;
    for (const Uuid& id : changes.removed) {
        auto found = m_entries.find(id);
        if (found == m_entries.end()) {
            continue;
        }
        countEntry(id, found->second, -1);
        const bool wasVisible = found->second.visible;
        m_entries.erase(found);
        if (wasVisible) {
            removeVisible(id);
        }
    }
    std::vector<Uuid> inPlace;
    auto admit = [&](const Uuid& id) {
        const DownloadItem* item = m_manager->find(id);
        if (!item) {
            return;
        }
        auto [found, fresh] = m_entries.try_emplace(id);
        Entry& entry = found->second;
        const bool wasVisible = !fresh && entry.visible;
        if (!fresh) {
            countEntry(id, entry, -1);
        }
        entry.state = item->state;
        entry.category = item->category;
        // The name or link may have changed with the rest.
        entry.foldedName.reset();
        entry.foldedLink.reset();
        countEntry(id, entry, 1);
        entry.visible = passes(*item, entry);
        if (entry.visible && !wasVisible) {
            insertVisible(id);
        } else if (!entry.visible && wasVisible) {
            removeVisible(id);
        } else if (entry.visible) {
            inPlace.push_back(id);
        }
    };
    for (const Uuid& id : changes.added) {
        admit(id);
    }
    for (const Uuid& id : changes.changed) {
        admit(id);
    }
    if (!inPlace.empty()) {
        std::vector<int> changedRows;
        changedRows.reserve(inPlace.size());
        for (const Uuid& id : inPlace) {
            if (const auto row = visibleRow(id)) {
                changedRows.push_back(*row);
            }
        }
        std::sort(changedRows.begin(), changedRows.end());
        changedRows.erase(std::unique(changedRows.begin(), changedRows.end()), changedRows.end());
        if (!changedRows.empty()) {
            Q_EMIT visibleRowsChanged(changedRows);
        }
    }
    if (!(old == m_counts)) {
        Q_EMIT countsChanged();
    }
}

void AppModel::managerNotified(DownloadManager::Field field) {
    if (field == DownloadManager::Field::items) {
        itemsChanged(m_manager->itemChanges());
    }
    Q_EMIT managerChanged(field);
}

}  // namespace kesto
