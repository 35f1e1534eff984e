#include "app/model/app_model.h"
#include "app/model/clipboard_watcher.h"
#include "core/model/crash_watch.h"
#include "core/support/user_defaults.h"

namespace kesto {

void AppModel::start() {
    const KestoSettings& settings = m_manager->settings();
    m_usage->setEnabled(settings.shareUsage);
    m_usage->markDay(Date::fromWall(m_executor.wallNow()));
    m_crashWatch->start();
    m_manager->setOnFinished([self = weakSelf()](const DownloadItem& item) {
        if (auto alive = self.lock(); alive && *alive) {
            (*alive)->finished(item);
        }
    });
    // The scheduler's timer is the shell's, started beside this call.
    if (m_hooks.startNotchProgress) {
        m_hooks.startNotchProgress();
    }
    // An obsolete record: the settings window keeps its tab in memory only.
    m_defaults->remove("QKSettingsTab");
    if (m_defaults->boolean("dropBasket").value_or(false) && m_hooks.toggleDropBasket) {
        m_hooks.toggleDropBasket();
    }
    // Desktop notifications need no permission here; their answers come
    // back through the desktop seam.
    m_desktop.setAnswerHandler([self = weakSelf()](const DesktopServices::NotificationAnswer& a) {
        if (auto alive = self.lock(); alive && *alive) {
            (*alive)->handleNotification(a);
        }
    });
    m_clipboard = std::make_unique<ClipboardWatcher>(
        m_executor, m_desktop, [self = weakSelf()](const Url& u) {
            if (auto alive = self.lock(); alive && *alive) {
                (*alive)->clipboardFound(u);
            }
        });
    m_clipboard->setEnabled(settings.watchClipboard);
    updateDockBadge();
    setConnectedBrowsers(m_helpers.installHosts());
    processInbox();
}

}  // namespace kesto
