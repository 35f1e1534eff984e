#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/model/desktop_services.h"
#include "app/model/sidebar_item.h"
#include "app/model/toast.h"
#include "core/engine/download_manager.h"
#include "core/engine/post_actions.h"
#include "core/intake/bridge.h"
#include "core/model/download_item.h"
#include "core/support/executor.h"
#include "core/support/url.h"
#include "core/support/uuid.h"

namespace kesto {

class ClipboardWatcher;
class CrashWatch;
class ItemStore;
class UserDefaults;

// The one application model between everything the user sees or triggers
// and the download queue. Views read its fields and the manager through it
// and act through its operations; none keeps a copy of the list. Lives on the
// main thread; every member is called there.
//
// Observed fields notify through their signal only when a new value differs;
// `addSheet` always notifies.
class AppModel : public QObject {
    Q_OBJECT

  public:
    // One opening of the add-links sheet.
    struct AddRequest {
        Uuid id;  // fresh for every request, so the sheet opens anew
        std::string text;
        bool fromClipboard = false;
    };

    // Counts of the whole list by state and category, kept up to date from
    // the manager's change hints (not recounted per read).
    struct Counts {
        std::array<int, 7> byState{};     // indexed by DownloadState
        std::array<int, 7> byCategory{};  // indexed by FileCategory
        int total = 0;
        int of(DownloadState state) const { return byState[static_cast<size_t>(state)]; }
        int of(FileCategory category) const { return byCategory[static_cast<size_t>(category)]; }
        // Entries of the sidebar.
        int of(const SidebarItem& entry) const;
        bool operator==(const Counts&) const = default;
    };

    // What the shell wires in from the views at launch, so that the model
    // never depends on window code.
    struct ViewHooks {
        std::function<void()> startNotchProgress;
        std::function<void()> toggleDropBasket;
        // The interface's size text ("1.5 MB") for notifications.
        std::function<std::string(int64_t)> formatBytes;
    };

    // The slow steps after a download and at launch. Each member left empty
    // gets the real thing; tests script them.
    struct Helpers {
        // A better name for a badly named file (none: keep it), from the
        // local language model; `done` runs on the main executor.
        std::function<void(const DownloadItem& item, const std::filesystem::path& file,
                           std::function<void(std::optional<std::string>)> done)>
            suggestName;
        // Unpacks an archive; `done` runs on the main executor.
        std::function<void(const std::filesystem::path& archive,
                           std::function<void(PostActions::ExtractResult)> done)>
            extract;
        // Writes the browsers' host manifests; the names of those connected.
        std::function<std::vector<std::string>()> installHosts;
    };

    // `store` may be null for the default item list; `services` are the
    // manager's (tests pass scripted ones).
    AppModel(Executor& main, DesktopServices& desktop, std::unique_ptr<ItemStore> store,
             KestoSettings settings, DownloadManager::Services services, bool watchConditions,
             QObject* parent = nullptr);
    ~AppModel() override;

    DownloadManager& manager() { return *m_manager; }
    const DownloadManager& manager() const { return *m_manager; }
    Executor& executor() { return m_executor; }
    DesktopServices& desktop() { return m_desktop; }
    ClipboardWatcher* clipboard() { return m_clipboard.get(); }
    UsageCounter& usage() { return *m_usage; }
    // Counts one user action now.
    void count(UsageEvent event);
    void setViewHooks(ViewHooks hooks) { m_hooks = std::move(hooks); }
    void setHelpers(Helpers helpers);
    // The unclean-exit watch started by start(); the shell tells it of a
    // clean exit at quit.
    CrashWatch& crashWatch() { return *m_crashWatch; }

    // --- observed fields -------------------------------------------------
    const SidebarItem& sidebar() const { return m_sidebar; }
    void setSidebar(SidebarItem value);
    const std::optional<Uuid>& selection() const { return m_selection; }
    void setSelection(std::optional<Uuid> value);
    const std::string& search() const { return m_search; }
    void setSearch(std::string value);
    bool showInspector() const { return m_showInspector; }
    void setShowInspector(bool value);
    const std::optional<AddRequest>& addSheet() const { return m_addSheet; }
    void setAddSheet(std::optional<AddRequest> value);
    const std::optional<Uuid>& newLinkFor() const { return m_newLinkFor; }
    void setNewLinkFor(std::optional<Uuid> value);
    bool showOnboarding() const { return m_showOnboarding; }
    void setShowOnboarding(bool value);
    bool showSchedule() const { return m_showSchedule; }
    void setShowSchedule(bool value);
    bool showGrabber() const { return m_showGrabber; }
    void setShowGrabber(bool value);
    // Total speed in bytes per second, one sample a second, oldest first.
    const std::vector<double>& speedHistory() const { return m_speedHistory; }
    void setSpeedHistory(std::vector<double> value);
    const std::optional<Toast>& toast() const { return m_toast; }
    void setToast(std::optional<Toast> value);
    const std::vector<std::string>& connectedBrowsers() const { return m_connectedBrowsers; }
    void setConnectedBrowsers(std::vector<std::string> value);

    // --- the visible list --------------------------------------------------
    // The items the main window lists: the sidebar's filter, then the search
    // (file name, else link; case-insensitive), newest first, stable. Cached
    // and kept in step with the manager's change hints.
    const std::vector<Uuid>& visibleIds() const { return m_visible; }
    int visibleCount() const { return static_cast<int>(m_visible.size()); }
    // The item shown at a row; null out of range.
    const DownloadItem* visibleItem(int row) const;
    std::optional<int> visibleRow(const Uuid& id) const;
    // A copy of the visible items (tests and small callers).
    std::vector<DownloadItem> visibleItems() const;
    const Counts& counts() const { return m_counts; }
    // The items probing or downloading, kept with the counts: what shows
    // running downloads reads these few instead of walking the whole list.
    const std::set<Uuid>& activeIds() const { return m_active; }
    // The listed item with this identifier; null when none.
    const DownloadItem* item(const Uuid& id) const;

    // --- operations ----------------------------------------------------------
    // Launch wiring, once per launch.
    void start();
    void openSchedule();

    // Toasts.
    void say(Toast::Kind kind, std::string text);
    void offer(Toast::Kind kind, std::string text, std::string action,
               std::optional<double> seconds, std::function<void()> handler);
    void toastAction();
    // The toast bar's close button: hides the toast, leaves its handler.
    void closeToast() { setToast(std::nullopt); }

    // Adding links and incoming URLs.
    void showAdd(std::optional<std::string> prefill = std::nullopt);
    void addFromClipboard();
    // Adds the links in order and tells the outcome in one toast; `done`
    // runs after that (tests, sheets that wait).
    void add(std::vector<Url> links, std::optional<std::filesystem::path> directory, bool force,
             std::function<void()> done = {});
    void clipboardFound(const Url& link);
    void handleIncoming(const Url& url);
    // The same for a text as handed over (an argument, a dropped link): file
    // URLs and exact letter case are kept, which a parsed Url does not.
    void handleIncoming(std::string_view text);

    // Finished downloads.
    void finished(const DownloadItem& item);
    void postProcess(const DownloadItem& item);
    void updateDockBadge();
    void handleNotification(const DesktopServices::NotificationAnswer& answer);

    // Item actions.
    void open(const DownloadItem& item);
    void reveal(const DownloadItem& item);
    void fileMissing(const DownloadItem& item);
    void removeFromList(const Uuid& id);
    void removeAndTrash(const Uuid& id);
    void restart(const Uuid& id);
    // Calls `done` with an error text, or none on success.
    void replaceLink(const Uuid& id, const std::string& text,
                     std::function<void(std::optional<std::string>)> done);
    void discardDetachedNow();
    static std::string shortName(const std::string& name, size_t max);

    // Browser requests.
    void processInbox();
    void handleSafari(const Url& url);
    void handle(const Bridge::Request& request);
    void requestRefresh(const DownloadItem& item);
    // Files of inbox requests still being acted on.
    const std::set<std::filesystem::path>& inboxInFlight() const { return m_inboxInFlight; }

  Q_SIGNALS:
    void sidebarChanged();
    void selectionChanged();
    void searchChanged();
    void showInspectorChanged();
    void addSheetChanged();
    void newLinkForChanged();
    void showOnboardingChanged();
    void showScheduleChanged();
    void showGrabberChanged();
    void speedHistoryChanged();
    void toastChanged();
    void connectedBrowsersChanged();

    // A field of the manager changed (items, speeds, pause reason...).
    void managerChanged(kesto::DownloadManager::Field field);
    // The sidebar and badge counts changed (only when states or categories do).
    void countsChanged();

    // The visible list, in the order a list model needs them.
    void visibleAboutToReset();
    void visibleReset();
    void visibleAboutToInsert(int row);
    void visibleInserted(int row);
    void visibleAboutToRemove(int row);
    void visibleRemoved(int row);
    // Rows whose item changed in place, ascending.
    void visibleRowsChanged(const std::vector<int>& rows);

  private:
    // An item out of the list while its undo window is open, with the timer
    // that discards it: undoing cancels the timer of that removal alone.
    struct Removal {
        DetachedItem detached;
        TimerHandle discard;
    };

    // `acted` runs once the request's work is over (its file may then go).
    void handleRequest(const Bridge::Request& request, std::function<void()> acted);
    void addBrowserLinks(std::vector<Bridge::Link> links, std::function<void()> acted);
    void notifyBrowserFailure(const std::string& name, const std::string& message);
    void handleSafariText(std::string_view text);
    void addOne(const Url& link);
    std::string formatBytes(int64_t count) const;
    // A failed link replacement in words, sizes in the interface's format.
    std::string replaceMessage(const ReplaceError& error) const;
    std::weak_ptr<AppModel*> weakSelf() const { return m_self; }

    struct Entry {
        DownloadState state = DownloadState::queued;
        FileCategory category;
        // Case-folded name and link for the search, for text beyond ASCII;
        // filled on first need.
        std::optional<std::string> foldedName;
        std::optional<std::string> foldedLink;
        bool visible = false;
    };

    void managerNotified(DownloadManager::Field field);
    void itemsChanged(const DownloadManager::ItemChanges& changes);
    void rebuildAll();
    void rebuildVisible();
    bool passes(const DownloadItem& item, Entry& entry) const;
    bool before(const Uuid& a, const Uuid& b) const;
    void insertVisible(const Uuid& id);
    void removeVisible(const Uuid& id);
    void countEntry(const Uuid& id, const Entry& entry, int by);
    const std::unordered_map<Uuid, int>& rows() const;

    Executor& m_executor;
    DesktopServices& m_desktop;
    UsageCounter* m_usage = nullptr;
    UserDefaults* m_defaults = nullptr;
    std::unique_ptr<CrashWatch> m_ownCrashWatch;
    CrashWatch* m_crashWatch = nullptr;
    Helpers m_helpers;
    // Naming and extraction threads, each let go once its result is in;
    // whatever still runs is stopped with the model.
    std::map<uint64_t, std::jthread> m_workers;
    uint64_t m_nextWorker = 0;
    std::unique_ptr<ItemStore> m_store;
    std::unique_ptr<DownloadManager> m_manager;
    std::unique_ptr<ClipboardWatcher> m_clipboard;
    ViewHooks m_hooks;
    size_t m_observer = 0;

    SidebarItem m_sidebar = SidebarItem::all();
    std::optional<Uuid> m_selection;
    std::string m_search;
    std::string m_foldedSearch;
    bool m_showInspector = true;
    std::optional<AddRequest> m_addSheet;
    std::optional<Uuid> m_newLinkFor;
    bool m_showOnboarding = false;
    bool m_showSchedule = false;
    bool m_showGrabber = false;
    std::vector<double> m_speedHistory = std::vector<double>(90, 0.0);
    std::optional<Toast> m_toast;
    std::vector<std::string> m_connectedBrowsers;

    // Toast bookkeeping.
    TimerHandle m_toastTask;
    std::optional<std::pair<Uuid, std::function<void()>>> m_toastHandler;
    std::vector<Url> m_pendingForce;

    // Items taken out of the list whose undo window is still open.
    std::unordered_map<Uuid, Removal> m_detached;
    std::set<std::filesystem::path> m_inboxInFlight;

    std::unordered_map<Uuid, Entry> m_entries;
    std::vector<Uuid> m_visible;
    mutable std::unordered_map<Uuid, int> m_rows;
    mutable bool m_rowsStale = true;
    Counts m_counts;
    std::set<Uuid> m_active;

    // Callbacks handed to timers and the manager check this before they touch
    // the model.
    std::shared_ptr<AppModel*> m_self;
};

// Case-folds text for the list's search (UTF-8 in, UTF-8 out).
std::string foldForSearch(std::string_view text);
// Whether `text` holds `folded` (already folded) once folded itself. Text
// that needs more than lowering is folded once into `foldedText`.
bool containsFolded(std::string_view text, std::string_view folded,
                    std::optional<std::string>& foldedText);

}  // namespace kesto
