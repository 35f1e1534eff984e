/*
 * Builds the download manager and the parts around it, wires them at launch and takes them down
 * before the manager they use. The constructor comes first, then the view hooks and helpers, then
 * start(), which reads both. A change in the manager arrives at managerNotified(), which brings
 * the visible list up to date before the views hear of it. The item actions check the disk or the
 * manager, act through the desktop or the manager, and report failures in a toast.
 */
#include "app/model/app_model.h"

#include <algorithm>
#include <chrono>

#include "app/base/display_locale.h"
#include "app/model/after_download.h"
#include "app/model/clipboard_watcher.h"
#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/short_name.h"
#include "app/model/toasts.h"
#include "app/model/undo.h"
#include "app/model/visible_list.h"
#include "core/intake/host_installer.h"
#include "core/model/crash_watch.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"
#include "core/support/log.h"
#include "core/support/user_defaults.h"

namespace kesto {

// The usage and defaults pointers are read out of services here, before the body moves it into the
// manager. The body then builds in order of need: manager, list, interface state and toasts exist
// before the parts that are handed them.
AppModel::AppModel(Executor& main, BackgroundWork& background, DesktopServices& desktop,
                   std::unique_ptr<ItemStore> store, KestoSettings settings,
                   DownloadManager::Services services, bool watchConditions, QObject* parent)
    : QObject(parent),
      m_executor(main),
      m_background(background),
      m_desktop(desktop),
      m_usage(services.usage ? services.usage : &UsageCounter::shared()),
      m_defaults(services.defaults ? services.defaults : &UserDefaults::standard()),
      m_store(store ? std::move(store) : std::make_unique<ItemStore>(std::nullopt, &background)) {
    // The process-wide watch belongs to the standard defaults; a model on
    // private ones (tests) gets its own.
    if (!services.defaults && !services.usage) {
        m_crashWatch = &CrashWatch::shared();
    } else {
        // Injecting just one of the two is enough to come here: the watch then works on that one
        // and the shared other.
        m_ownCrashWatch = std::make_unique<CrashWatch>(*m_defaults, *m_usage);
        m_crashWatch = m_ownCrashWatch.get();
    }
    // One pool for the program: the manager's slow work shares it.
    if (!services.work)
        services.work = &background;
    m_manager = std::make_unique<DownloadManager>(main, *m_store, std::move(settings),
                                                  watchConditions, std::move(services));
    // Looks for the hook at each call, so a formatter set later through setViewHooks() still
    // reaches the parts given this function now.
    const auto bytes = [this](int64_t count) { return formatBytes(count); };
    m_list = std::make_unique<VisibleList>(m_manager->itemList());
    m_ui = std::make_unique<InterfaceState>();
    m_toasts = std::make_unique<Toasts>(main);
    m_intake = std::make_unique<Intake>(main, background, desktop, *m_manager, *m_usage, *m_toasts,
                                        *m_ui, bytes);
    m_afterDownload = std::make_unique<AfterDownload>(main, background, desktop, *m_manager,
                                                      *m_list, *m_usage, *m_toasts, bytes);
    m_undo = std::make_unique<Undo>(main, *m_manager, *m_toasts, *m_ui);
    setHelpers({});
    // Registered last: managerNotified() uses the list and the toasts, which must exist by the
    // first notice.
    m_observer =
        m_manager->addObserver([this](DownloadManager::Field field) { managerNotified(field); });
}

AppModel::~AppModel() {
    m_lifetime.end();
    // The parts go before the manager they act on; the after-download work
    // first: no result of naming or extraction reaches it from then on.
    m_afterDownload.reset();
    m_undo.reset();
    m_intake.reset();
    m_toasts.reset();
    if (m_manager) {
        // Both callbacks lead into parts that are gone by now, so they are unhooked before the
        // manager is destroyed.
        m_manager->removeObserver(m_observer);
        m_manager->setOnFinished({});
    }
    m_clipboard.reset();
    m_list.reset();
    m_manager.reset();
}

ModelParts AppModel::parts() {
    return ModelParts{.model = *this,
                      .manager = *m_manager,
                      .executor = m_executor,
                      .background = m_background,
                      .desktop = m_desktop,
                      .list = *m_list,
                      .ui = *m_ui,
                      .toasts = *m_toasts,
                      .intake = *m_intake,
                      .afterDownload = *m_afterDownload,
                      .undo = *m_undo};
}

const DownloadItem* AppModel::item(const Uuid& id) const {
    return m_manager->find(id);
}

// Each call replaces all three steps: one left empty goes back to the real thing even if an
// earlier call had set it. start() runs m_installHosts, so a replacement must be in place before
// it.
void AppModel::setHelpers(Helpers helpers) {
    m_afterDownload->setHelpers(std::move(helpers.suggestName), std::move(helpers.extract));
    m_installHosts = std::move(helpers.installHosts);
    if (!m_installHosts) {
        m_installHosts = [] { return HostInstaller::installAll(); };
    }
}

std::string AppModel::formatBytes(int64_t count) const {
    if (m_hooks.formatBytes) {
        return m_hooks.formatBytes(count);
    }
    return DisplayLocale::bytes(count);
}

void AppModel::openSchedule() {
    m_ui->setShowSchedule(true);
    count(UsageEvent::scheduleOpen);
}

void AppModel::count(UsageEvent event) {
    m_usage->hit(event, m_executor);
}

void AppModel::managerNotified(DownloadManager::Field field) {
    if (field == DownloadManager::Field::items) {
        // This must precede the signal below: a view reading the rows in its slot would otherwise
        // see them as they were before the change.
        m_list->follow(m_manager->itemChanges());
    }
    if (field == DownloadManager::Field::saveError) {
        savingChanged();
    }
    Q_EMIT managerChanged(field);
}

void AppModel::savingChanged() {
    // The manager tries again every tick and its reason may change meanwhile:
    // the user hears of the failure when it starts, not at every try.
    const auto& error = m_manager->saveError();
    // A save that works ends the spell. With failures at ticks 1, 2 and 3, a success at 4 and a
    // failure at 5, the user is told at 1 and at 5.
    if (!error) {
        m_saveFailing = false;
        return;
    }
    if (m_saveFailing) {
        return;
    }
    m_saveFailing = true;
    KESTO_LOG(store, warning, *error);
    m_toasts->say(Toast::Kind::error, *error);
}

void AppModel::start() {
    const KestoSettings& settings = m_manager->settings();
    m_usage->setEnabled(settings.shareUsage);
    m_usage->markDay(Date::fromWall(m_executor.wallNow()));
    m_crashWatch->start();
    m_manager->setOnFinished(
        m_lifetime.guard([this](const DownloadItem& item) { m_afterDownload->finished(item); }));
    // The scheduler's timer is the shell's, started beside this call.
    if (m_hooks.startNotchProgress) {
        m_hooks.startNotchProgress();
    }
    // An obsolete record: the settings window keeps its tab in memory only.
    m_defaults->remove("QKSettingsTab");
    // Told once, at the start that found the damage; the damaged bytes stay
    // beside the list for whoever wants to look.
    if (m_store->recovered()) {
        m_toasts->say(Toast::Kind::error,
                      L("Danh sách tải bị hỏng: đã khôi phục những mục còn đọc được, bản hỏng "
                        "được giữ lại bên cạnh."));
    }
    // No stored value counts as closed. The hook toggles, so a second start() would flip the
    // basket back, and a hook set after this call comes too late.
    if (m_defaults->boolean("dropBasket").value_or(false) && m_hooks.toggleDropBasket) {
        m_hooks.toggleDropBasket();
    }
    // Desktop notifications need no permission here; their answers come
    // back through the desktop seam.
    m_desktop.setAnswerHandler(m_lifetime.guard(
        [this](const DesktopServices::NotificationAnswer& a) { handleNotification(a); }));
    // Made here and not in the constructor, so clipboard() gives null until start() has run.
    m_clipboard = std::make_unique<ClipboardWatcher>(
        m_executor, m_desktop,
        m_lifetime.guard([this](const Url& u) { m_intake->clipboardFound(u); }));
    m_clipboard->setEnabled(settings.watchClipboard);
    m_afterDownload->updateDockBadge();
    m_ui->setConnectedBrowsers(m_installHosts());
    // The inbox comes last: its links may start downloads, and the finished callback and the
    // notification answers are in place by now.
    m_intake->processInbox();
}

// Two actions have a button of their own and leave the window as it is; any other answer raises
// the window. The values are plain text, so a missing one, or an identifier that does not parse,
// is passed over without a message.
void AppModel::handleNotification(const DesktopServices::NotificationAnswer& answer) {
    const auto value = [&](const char* key) -> std::optional<std::string> {
        const auto found = answer.userInfo.find(key);
        if (found == answer.userInfo.end()) {
            return std::nullopt;
        }
        return found->second;
    };
    if (answer.action == "kesto.download") {
        if (const auto text = value("url")) {
            if (const auto link = Url::parse(*text)) {
                count(UsageEvent::addClipboard);
                m_intake->addOne(*link);
            }
        }
        return;
    }
    if (answer.action == "kesto.reveal") {
        if (const auto text = value("id")) {
            if (const auto id = Uuid::parse(*text)) {
                if (const DownloadItem* found = m_manager->find(*id)) {
                    m_desktop.reveal(found->directory / found->fileName);
                }
            }
        }
        return;
    }
    m_desktop.raiseWindow();
    if (const auto text = value("id")) {
        if (const auto id = Uuid::parse(*text)) {
            m_ui->setSelection(*id);
        }
    }
    if (const auto text = value("url")) {
        m_ui->setAddSheet(InterfaceState::AddRequest{Uuid::make(), *text, false});
    }
}

namespace fs = std::filesystem;

namespace {

// The error-code form does not throw: a path that cannot be examined counts as absent.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

void AppModel::open(const DownloadItem& item) {
    const fs::path file = item.directory / item.fileName;
    if (!present(file)) {
        fileMissing(item);
        return;
    }
    count(UsageEvent::fileOpen);
    m_desktop.openFile(file);
}

// A completed item shows its file, any other its folder or, failing that, the folder above: an
// unfinished item bound for Downloads/Films shows Downloads while Films does not exist. Unlike
// open(), this counts the request even when the file turns out to be missing.
void AppModel::reveal(const DownloadItem& item) {
    count(UsageEvent::fileReveal);
    const bool completed = item.state == DownloadState::completed;
    fs::path target = completed ? item.directory / item.fileName : item.directory.path();
    if (!present(target)) {
        if (completed) {
            fileMissing(item);
            return;
        }
        target = item.directory.parent_path();
    }
    m_desktop.reveal(target);
}

// Link and folder are copied, as the item may have left the list when the button is pressed. The
// add is posted and guarded a second time, since the model may go between the press and the posted
// call.
void AppModel::fileMissing(const DownloadItem& item) {
    m_toasts->offer(
        Toast::Kind::error,
        L("Không thấy tệp %@ — có thể đã bị xoá hoặc chuyển chỗ.", shortName(item.fileName, 32)),
        L("Tải lại"), std::nullopt,
        m_lifetime.guard([this, url = item.url, directory = item.directory] {
            m_executor.post(m_lifetime.guard(
                [this, url, directory] { m_intake->add({url}, directory, true); }));
        }));
}

void AppModel::removeAndTrash(const Uuid& id) {
    const DownloadItem* found = m_manager->find(id);
    if (!found) {
        return;
    }
    // State and name are taken now, because found must not be read once remove() has taken the
    // item out.
    const bool completed = found->state == DownloadState::completed;
    const std::string name = shortName(found->fileName, 32);
    if (m_ui->selection() == id) {
        m_ui->setSelection(std::nullopt);
    }
    const bool trashed = m_manager->remove(id, true);
    // The trashing result matters only for a completed item; otherwise the message speaks of the
    // list alone.
    if (!completed) {
        m_toasts->say(Toast::Kind::ok, L("Đã bỏ %@ khỏi danh sách.", name));
    } else if (trashed) {
        m_toasts->say(Toast::Kind::ok, L("Đã chuyển %@ vào Thùng rác.", name));
    } else {
        m_toasts->say(Toast::Kind::error, L("Không chuyển được %@ vào Thùng rác.", name));
    }
}

void AppModel::restart(const Uuid& id) {
    const auto fresh = m_manager->restart(id);
    if (!fresh) {
        return;
    }
    // Looked up by the new identifier, so the selection and the message belong to the copy, not to
    // the old item.
    if (const DownloadItem* copy = m_manager->find(*fresh)) {
        m_ui->setSelection(copy->id);
        m_toasts->say(Toast::Kind::info, L("Đang tải lại thành bản mới %@ — tệp cũ vẫn giữ nguyên.",
                                           shortName(copy->fileName, 32)));
    }
}

}  // namespace kesto
