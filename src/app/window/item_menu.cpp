/*
 * Builds the context menu of one download in two steps. entries() picks the entries from the
 * item's state and source page without touching any widget, and fill() turns that list into
 * actions on a QMenu. The actions keep the item's id rather than the item, and look it up through
 * the model at the moment of the click, so a menu left open while the download changes or
 * disappears still acts on current data.
 */
#include "app/window/item_menu.h"

#include <QMenu>

#include "app/kit/menu_style.h"
#include "app/model/app_model.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/undo.h"
#include "app/window/item_actions.h"
#include "app/window/item_speed_menu.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

// The order of the tests below is the order on screen. A paused item without a web page as its
// source gives resume, newLink, prioritize, restart, speedLimit, copyLink, divider, remove; a
// failed one gives the same list without prioritize.
std::vector<ItemMenu::Entry> ItemMenu::entries(const DownloadItem& item) {
    using S = DownloadState;
    const S s = item.state;
    const bool active = s == S::probing || s == S::downloading;
    std::vector<Entry> out;
    if (s == S::completed) {
        out.push_back(Entry::open);
        out.push_back(Entry::reveal);
    }
    if (s == S::queued || active) {
        out.push_back(Entry::pause);
    }
    if (s == S::failed || s == S::paused) {
        out.push_back(Entry::resume);
    }
    if (s == S::paused || s == S::failed || s == S::needsNewLink) {
        out.push_back(Entry::newLink);
    }
    if (s == S::queued || s == S::paused) {
        out.push_back(Entry::prioritize);
    }
    // Probing is the one state that cannot be restarted from this menu; a completed item can.
    if (s != S::probing) {
        out.push_back(Entry::restart);
    }
    // Only a web page is offered to the browser.
    if (ItemActions::sourcePageOpenable(item)) {
        out.push_back(Entry::sourcePage);
    }
    // A completed item has no transfer left to slow down.
    if (s != S::completed) {
        out.push_back(Entry::speedLimit);
    }
    out.push_back(Entry::copyLink);
    // Pushed for every state, and with copyLink always before it and remove always after it, the
    // separator never stands at an edge of the menu.
    out.push_back(Entry::divider);
    out.push_back(Entry::remove);
    if (s == S::completed) {
        out.push_back(Entry::trash);
    }
    return out;
}

// Appends to whatever `menu` already holds, so a menu used again must be cleared first. The
// actions copy `parts`, which refers to the model parts rather than owning them: those must live
// as long as the menu can be clicked.
void ItemMenu::fill(QMenu& menu, const ModelParts& parts, const DownloadItem& item) {
    // Copied because the actions run after fill() has returned, when the reference to `item` may
    // no longer be valid.
    const Uuid id = item.id;
    // Runs `act` with the item as listed when the entry is chosen.
    auto add = [&](const char* key, auto act) {
        QAction* action = menu.addAction(QString::fromStdString(L(key)));
        // With the menu as context the connection ends when the menu is destroyed. An item removed
        // while the menu was open is not found, and the click then does nothing.
        QObject::connect(action, &QAction::triggered, &menu, [parts, id, act] {
            if (const DownloadItem* now = parts.model.item(id)) {
                act(parts, *now);
            }
        });
        return action;
    };
    for (Entry entry : entries(item)) {
        // An Entry without a case here would be listed by entries() and yet add nothing to the
        // menu.
        switch (entry) {
            case Entry::open:
                add("Mở tệp", [](const ModelParts& a, const DownloadItem& i) { a.model.open(i); });
                break;
            case Entry::reveal:
                add("Hiện trong thư mục",
                    [](const ModelParts& a, const DownloadItem& i) { a.model.reveal(i); });
                break;
            case Entry::pause:
                add("Tạm dừng", [](const ModelParts& a, const DownloadItem& i) {
                    a.manager.pause(i.id, true);
                });
                break;
            case Entry::resume:
                add("Tiếp tục", [](const ModelParts& a, const DownloadItem& i) {
                    a.manager.resume(i.id, true);
                });
                break;
            case Entry::newLink:
                add("Lấy link mới…",
                    [](const ModelParts& a, const DownloadItem& i) { a.ui.setNewLinkFor(i.id); });
                break;
            case Entry::prioritize:
                add("Tải ngay (ưu tiên)",
                    [](const ModelParts& a, const DownloadItem& i) { a.manager.prioritize(i.id); });
                break;
            case Entry::restart:
                add("Tải lại từ đầu",
                    [](const ModelParts& a, const DownloadItem& i) { a.model.restart(i.id); });
                break;
            case Entry::sourcePage:
                add("Mở trang gốc", [](const ModelParts& a, const DownloadItem& i) {
                    ItemActions::openSourcePage(a, i);
                });
                break;
            case Entry::speedLimit: {
                // addMenu() does not take ownership, so the parent given here is what deletes the
                // submenu together with the menu. It gets the id and reads the limit from the
                // manager itself.
                auto* sub = new ItemSpeedMenu(parts.manager, id, &menu);
                sub->setTitle(QString::fromStdString(L("Giới hạn tốc độ tệp này")));
                menu.addMenu(sub);
                break;
            }
            case Entry::copyLink:
                add("Chép link", [](const ModelParts& a, const DownloadItem& i) {
                    ItemActions::copyLink(a, i);
                });
                break;
            case Entry::divider:
                menu.addSeparator();
                break;
            case Entry::remove:
                add("Xoá khỏi danh sách", [](const ModelParts& a, const DownloadItem& i) {
                    a.undo.removeFromList(i.id);
                });
                break;
            case Entry::trash: {
                // entries() puts trash last, so the menu is complete by the time the style is
                // applied to it.
                QAction* trash = add("Xoá cả tệp (vào Thùng rác)",
                                     [](const ModelParts& a, const DownloadItem& i) {
                                         a.model.removeAndTrash(i.id);
                                     });
                MenuStyle::setDestructive(*trash);
                MenuStyle::apply(menu);
                break;
            }
        }
    }
}

}  // namespace kesto
