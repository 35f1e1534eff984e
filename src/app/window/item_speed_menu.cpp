/*
 * Offers a fixed set of speed caps for one download. Nothing about the item is stored but its id:
 * each refresh() reads the limit from the manager and rebuilds the actions, and a click writes the
 * chosen value back to the manager.
 */
#include "app/window/item_speed_menu.h"

#include <QActionGroup>

#include "app/kit/fmt.h"
#include "app/kit/menu_style.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

std::vector<ItemSpeedMenu::Entry> ItemSpeedMenu::entries(std::optional<int64_t> itemLimit) {
    std::vector<Entry> made;
    made.reserve(presets.size());
    for (const int64_t kbps : presets) {
        Entry entry;
        entry.kbps = kbps;
        entry.title = kbps == 0 ? L("Theo cài đặt chung") : Fmt::limit(kbps);
        // No limit marks the 0 entry and a limit of 512 marks 512; a limit outside the presets,
        // such as 300, marks none.
        entry.checked = itemLimit ? *itemLimit == kbps : kbps == 0;
        made.push_back(std::move(entry));
    }
    return made;
}

ItemSpeedMenu::ItemSpeedMenu(DownloadManager& manager, const Uuid& id, QWidget* parent)
    : QMenu(QString::fromStdString(L("Giới hạn tốc độ tệp này")), parent),
      m_manager(manager),
      m_id(id) {
    setObjectName("itemSpeedMenu");
    // One choice in force: only its entry carries a mark, the others none.
    m_group = new QActionGroup(this);
    m_group->setExclusive(true);
    MenuStyle::apply(*this);
    connect(this, &QMenu::aboutToShow, this, &ItemSpeedMenu::refresh);
    // Fills the menu at once, so it has its entries even before the first aboutToShow.
    refresh();
}

void ItemSpeedMenu::refresh() {
    // Deletes the old actions, which the menu owns; that also takes them out of the group.
    clear();
    const DownloadItem* item = m_manager.find(m_id);
    // An item that is gone is shown like one without a limit.
    const std::optional<int64_t> limit = item ? item->speedLimitKBps : std::nullopt;
    for (const Entry& entry : entries(limit)) {
        QAction* action = addAction(QString::fromStdString(entry.title));
        action->setCheckable(true);
        action->setChecked(entry.checked);
        m_group->addAction(action);
        const int64_t kbps = entry.kbps;
        connect(action, &QAction::triggered, this,
                [this, kbps] { m_manager.setSpeedLimit(m_id, kbps); });
    }
}

}  // namespace kesto
