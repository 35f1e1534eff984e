#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/after_download_steps.h"
#include "app/model/desktop_services.h"
#include "app/model/model_parts.h"
#include "core/engine/download_manager.h"
#include "core/model/download_item.h"
#include "core/model/usage_counter.h"
#include "core/support/lifetime_guard.h"
#include "core/support/uuid.h"

namespace kesto {

class AfterDownload;
class BackgroundWork;
class ClipboardWatcher;
class CrashWatch;
class Executor;
class InterfaceState;
class Intake;
class ItemStore;
class Toasts;
class Undo;
class UserDefaults;
class VisibleList;

// The application model between everything the user sees or triggers and
// the download queue: the owner of the download manager and the composition
// of parts with one job each, which boot hands to the views (parts()) and
// views read and act through:
//   list()           the visible list with its filter, search, order, counts;
//   ui()             the interface state (selection, inspector, sheets...);
//   toasts()         the in-window message;
//   intake()         every way links come in;
//   afterDownload()  notifications, naming and unpacking after a download;
//   undo()           removals with a way back.
// What is left here is launch wiring and the item actions that span parts.
// None keeps a copy of the list. Lives on the main thread; every member is
// called there.
class AppModel : public QObject {
    Q_OBJECT

  public:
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
        AfterDownloadSteps::SuggestName suggestName;
        AfterDownloadSteps::Extract extract;
        // Writes the browsers' host manifests; the names of those connected.
        std::function<std::vector<std::string>()> installHosts;
    };

    // `store` may be null for the default item list; `services` are the
    // manager's (tests pass scripted ones). `background` outlives the model.
    AppModel(Executor& main, BackgroundWork& background, DesktopServices& desktop,
             std::unique_ptr<ItemStore> store, KestoSettings settings,
             DownloadManager::Services services, bool watchConditions, QObject* parent = nullptr);
    ~AppModel() override;

    DownloadManager& manager() { return *m_manager; }
    const DownloadManager& manager() const { return *m_manager; }
    Executor& executor() { return m_executor; }
    // Where views run their slow work.
    BackgroundWork& background() { return m_background; }
    DesktopServices& desktop() { return m_desktop; }
    ClipboardWatcher* clipboard() { return m_clipboard.get(); }
    // Counts one user action now.
    void count(UsageEvent event);
    void setViewHooks(ViewHooks hooks) { m_hooks = std::move(hooks); }
    void setHelpers(Helpers helpers);
    // The unclean-exit watch started by start(); the shell tells it of a
    // clean exit at quit.
    CrashWatch& crashWatch() { return *m_crashWatch; }

    // --- the parts -----------------------------------------------------------
    // Every part at once, as views are handed them.
    ModelParts parts();
    VisibleList& list() { return *m_list; }
    const VisibleList& list() const { return *m_list; }
    InterfaceState& ui() { return *m_ui; }
    const InterfaceState& ui() const { return *m_ui; }
    Toasts& toasts() { return *m_toasts; }
    const Toasts& toasts() const { return *m_toasts; }
    Intake& intake() { return *m_intake; }
    AfterDownload& afterDownload() { return *m_afterDownload; }
    Undo& undo() { return *m_undo; }

    // The listed item with this identifier; null when none.
    const DownloadItem* item(const Uuid& id) const;

    // --- operations ----------------------------------------------------------
    // Launch wiring, once per launch.
    void start();
    void openSchedule();
    // The desktop's answer to one of the notifications.
    void handleNotification(const DesktopServices::NotificationAnswer& answer);

    // Item actions.
    void open(const DownloadItem& item);
    void reveal(const DownloadItem& item);
    void removeAndTrash(const Uuid& id);
    void restart(const Uuid& id);

  Q_SIGNALS:
    // A field of the manager changed (items, speeds, pause reason...); the
    // visible list has followed it already.
    void managerChanged(kesto::DownloadManager::Field field);

  private:
    // Offers to download a file again that is no longer where it was put.
    void fileMissing(const DownloadItem& item);
    void managerNotified(DownloadManager::Field field);
    // Tells of a list or settings that cannot be saved, once per spell of
    // failures.
    void savingChanged();
    std::string formatBytes(int64_t count) const;

    Executor& m_executor;
    BackgroundWork& m_background;
    DesktopServices& m_desktop;
    UsageCounter* m_usage = nullptr;
    UserDefaults* m_defaults = nullptr;
    std::unique_ptr<CrashWatch> m_ownCrashWatch;
    CrashWatch* m_crashWatch = nullptr;
    std::function<std::vector<std::string>()> m_installHosts;
    std::unique_ptr<ItemStore> m_store;
    std::unique_ptr<DownloadManager> m_manager;
    ViewHooks m_hooks;
    size_t m_observer = 0;
    bool m_saveFailing = false;

    // The parts, after the manager they read: they go first.
    std::unique_ptr<VisibleList> m_list;
    std::unique_ptr<InterfaceState> m_ui;
    std::unique_ptr<Toasts> m_toasts;
    std::unique_ptr<Intake> m_intake;
    std::unique_ptr<AfterDownload> m_afterDownload;
    std::unique_ptr<Undo> m_undo;
    std::unique_ptr<ClipboardWatcher> m_clipboard;

    // Callbacks handed to timers and the manager check this before they touch
    // the model.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
