#pragma once

#include <QObject>
#include <set>
#include <string>
#include <vector>

#include "app/model/once_per_turn.h"
#include "core/model/download_item.h"

class QAction;
class QMenu;

namespace kesto {

class DownloadManager;
class DesktopServices;
class Intake;
class ItemList;
class VisibleList;
struct ModelParts;

// Fills the tray icon's menu and keeps it up to date: the total speed, the
// pause reason, the first running or waiting downloads and the commands. The
// menu holds plain text only, since desktops that draw tray menus themselves
// drop embedded widgets. It follows the model once per turn of the main
// executor, however many changes the turn brought, and at most once a frame;
// a menu about to show reads the model at once. Main thread only.
class TrayMenu : public QObject {
    Q_OBJECT

  public:
    // How many downloads the menu lists at most.
    static constexpr size_t shownItems = 6;

    TrayMenu(const ModelParts& parts, QMenu& menu);

    // The line of one download: "name — 45 %", or "name — …" while its size
    // is not known.
    static std::string itemLine(const DownloadItem& item);
    // The downloads listed: running, probing or waiting, in list order.
    // `active` holds the list's running and probing items: with the queue's
    // own order, the few listed are found without a walk over a long list
    // behind them (once a frame while a batch comes in).
    static std::vector<const DownloadItem*> listed(const ItemList& list,
                                                   const std::set<Uuid>& active);

    // Reads the model again (asked for once per turn by the changes it hears
    // of).
    void refresh();

  private:
    DownloadManager& m_manager;
    const VisibleList& m_visible;
    DesktopServices& m_desktop;
    Intake& m_intake;
    QMenu& m_menu;
    QAction* m_header = nullptr;
    QAction* m_reason = nullptr;
    std::vector<QAction*> m_items;
    QAction* m_nothing = nullptr;
    OncePerTurn m_refreshSoon;
};

}  // namespace kesto
