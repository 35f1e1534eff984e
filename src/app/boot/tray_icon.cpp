/*
 * Keeps a tray icon whose tooltip follows the model. Item and speed changes only request a
 * refresh, so a burst of them costs little, while a new badge count runs it directly; both paths
 * rebuild the text from the current state. A plain click calls the function handed to the
 * constructor.
 */
#include "app/boot/tray_icon.h"

#include <QIcon>

#include "app/base/app_identity.h"
#include "app/base/display_locale.h"
#include "app/model/app_model.h"
#include "app/model/visible_list.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

TrayIcon::TrayIcon(AppModel& model, std::function<void()> showWindow, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_showWindow(std::move(showWindow)),
      m_refreshSoon(
          model.executor(), [this] { refresh(); }, OncePerTurn::frame()) {
    m_icon.setIcon(QIcon::fromTheme(QStringLiteral("kesto"), QIcon(QStringLiteral(":/kesto.svg"))));
    m_icon.setContextMenu(&m_menu);
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && m_showWindow)
                    m_showWindow();
            });
    connect(&m_model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items || field == DownloadManager::Field::speeds)
            m_refreshSoon.request();
    });
    // Sets the tooltip before the icon appears, without waiting for a first change.
    refresh();
    m_icon.show();
}

TrayIcon::~TrayIcon() = default;

// With 3 active items and 2 retrying, 3 > 2 gives the speed; with 2 and 2 the program's name is
// shown.
QString TrayIcon::label() const {
    // Read on every change of the list: the running items are kept with its
    // counts, a walk would cross every finished one. Those only waiting out
    // a back-off before their next attempt download nothing.
    if (m_model.list().activeIds().size() >
        static_cast<size_t>(LiveFigures::retryingCount(m_model.manager().live())))
        return QStringLiteral("↓ ") +
               QString::fromStdString(DisplayLocale::speed(m_model.manager().totalSpeed()));
    return AppIdentity::visibleName();
}

void TrayIcon::setBadge(std::optional<int> count) {
    m_badge = count;
    m_refreshSoon.runNow();
}

// A count of 4 adds a second line; zero or no count adds none.
void TrayIcon::refresh() {
    QString text = label();
    if (m_badge && *m_badge > 0)
        text += QStringLiteral("\n") + QString::fromStdString(L("Hàng chờ: %@", *m_badge));
    // An unchanged text is not set again.
    if (text != m_icon.toolTip())
        m_icon.setToolTip(text);
}

}  // namespace kesto
