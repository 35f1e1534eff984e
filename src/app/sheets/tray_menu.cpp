/*
 * Creates all entries of the tray menu once and afterwards changes just their texts and
 * visibility. Manager changes ask m_refreshSoon for a refresh(), which reads the speed and pause
 * reason, picks the downloads through listed() and words each with itemLine(). Opening the menu
 * runs the refresh directly. The command entries call the manager, the intake or the desktop
 * services.
 */
#include "app/sheets/tray_menu.h"

#include <QMenu>
#include <algorithm>
#include <cmath>

#include "app/kit/fmt.h"
#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/intake.h"
#include "app/model/model_parts.h"
#include "app/model/short_name.h"
#include "app/model/visible_list.h"
#include "core/engine/download_manager.h"
#include "core/engine/item_list.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Gathers candidate positions from the active ids and the queue, then walks them in list order.
// With active items at 7 and 2 and waiting ones at 3 and 4, the result is 2, 3, 4, 7. The pointers
// refer into `list` and hold until it changes.
std::vector<const DownloadItem*> TrayMenu::listed(const ItemList& list,
                                                  const std::set<Uuid>& active) {
    std::vector<size_t> positions;
    positions.reserve(active.size() + shownItems);
    for (const Uuid& id : active) {
        // An id the list does not hold is skipped.
        if (const auto at = list.indexOf(id)) {
            positions.push_back(*at);
        }
    }
    // Six waiting items already fill the menu, so no more are asked for.
    for (const Uuid& id : list.firstQueued(shownItems)) {
        if (const auto at = list.indexOf(id)) {
            positions.push_back(*at);
        }
    }
    // unique() removes just neighbouring equals, so the sort must come first; it also restores
    // list order. An item named by both sources would otherwise take two lines.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<const DownloadItem*> shown;
    for (const size_t at : positions) {
        const DownloadItem& item = list[at];
        // The item's present state decides, so an id in `active` whose item has since stopped or
        // finished takes up no line.
        if (!item.state.isActive() && item.state != DownloadState::queued) {
            continue;
        }
        shown.push_back(&item);
        if (shown.size() == shownItems) {
            break;
        }
    }
    return shown;
}

std::string TrayMenu::itemLine(const DownloadItem& item) {
    const std::string name = shortName(item.fileName, 40);
    const std::optional<double> progress = item.progress();
    if (!progress || item.state == DownloadState::probing) {
        return name + " — …";
    }
    // Rounds down so that 100 % appears only at full progress: 0.999 gives 99. The clamp keeps a
    // value such as 1.2 at 100.
    const int percent = static_cast<int>(std::floor(std::clamp(*progress, 0.0, 1.0) * 100));
    return name + " — " + std::to_string(percent) + " %";
}

// Being a child of the menu, this object is deleted with it, and connections made with `this` as
// context end then.
TrayMenu::TrayMenu(const ModelParts& parts, QMenu& menu)
    : QObject(&menu),
      m_manager(parts.manager),
      m_visible(parts.list),
      m_desktop(parts.desktop),
      m_intake(parts.intake),
      m_menu(menu),
      m_refreshSoon(
          parts.executor, [this] { refresh(); }, OncePerTurn::frame()) {
    menu.clear();
    // The status lines stay enabled so that they read as text rather than
    // greyed out; choosing one opens the window, where they are shown in full.
    auto statusLine = [this, &menu] {
        QAction* line = menu.addAction(QString());
        connect(line, &QAction::triggered, this, [this] { m_desktop.raiseWindow(); });
        return line;
    };
    m_header = statusLine();
    m_reason = statusLine();
    // All six lines are made up front, so a refresh neither adds nor removes actions.
    for (size_t i = 0; i < shownItems; ++i) {
        m_items.push_back(statusLine());
    }
    // In the secondary colour: the one line that says there is nothing.
    m_nothing = menu.addAction(qs(L("Không có gì đang tải")));
    m_nothing->setEnabled(false);
    menu.addSeparator();
    connect(menu.addAction(qs(L("Dán link và tải"))), &QAction::triggered, this,
            [this] { m_intake.addFromClipboard(); });
    connect(menu.addAction(qs(L("Mở cửa sổ"))), &QAction::triggered, this,
            [this] { m_desktop.raiseWindow(); });
    menu.addSeparator();
    connect(menu.addAction(qs(L("Tạm dừng hết"))), &QAction::triggered, this,
            [this] { m_manager.pauseAll(true); });
    connect(menu.addAction(qs(L("Tiếp tục hết"))), &QAction::triggered, this,
            [this] { m_manager.resumeAll(true); });
    menu.addSeparator();
    connect(menu.addAction(qs(L("Thoát"))), &QAction::triggered, this,
            [this] { m_desktop.quit(); });

    // Just these three fields feed the texts refresh() writes; other changes are ignored.
    connect(&parts.model, &AppModel::managerChanged, this, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::items || field == DownloadManager::Field::speeds ||
            field == DownloadManager::Field::pausedReason) {
            m_refreshSoon.request();
        }
    });
    connect(&menu, &QMenu::aboutToShow, this, [this] { m_refreshSoon.runNow(); });
    // Fills the lines once now, as they would stay blank until the first change or opening.
    refresh();
}

void TrayMenu::refresh() {
    const DownloadManager& manager = m_manager;
    m_header->setText(qs(L("Mirelund") + "  ·  " + Fmt::speed(manager.totalSpeed())));
    const auto& reason = manager.pausedReason();
    m_reason->setVisible(reason.has_value());
    m_reason->setText(reason ? qs(*reason) : QString());
    // The pointers are used up within this call, before the list can change.
    const auto shown = listed(manager.itemList(), m_visible.activeIds());
    for (size_t i = 0; i < m_items.size(); ++i) {
        const bool used = i < shown.size();
        m_items[i]->setVisible(used);
        m_items[i]->setText(used ? qs(itemLine(*shown[i])) : QString());
    }
    m_nothing->setVisible(shown.empty());
}

}  // namespace kesto
