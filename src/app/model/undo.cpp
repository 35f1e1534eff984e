/*
 * Moves an item from the manager into m_detached, where either the timer's discard or the toast's
 * putBack settles it. Whichever comes first erases the entry, and the other then finds nothing and
 * returns. A later removal replaces the toast, so the earlier item loses its button but still
 * waits out its own timer.
 */
#include "app/model/undo.h"

#include <chrono>

#include "app/model/interface_state.h"
#include "app/model/short_name.h"
#include "app/model/toasts.h"
#include "core/model/localization.h"

namespace kesto {

Undo::Undo(Executor& main, DownloadManager& manager, Toasts& toasts, InterfaceState& ui)
    : m_executor(main), m_manager(manager), m_toasts(toasts), m_ui(ui) {}

Undo::~Undo() {
    m_lifetime.end();
    // This drops the entries without telling the manager, so discardDetachedNow has to run earlier
    // for waiting items to be discarded.
    m_detached.clear();
}

void Undo::removeFromList(const Uuid& id) {
    auto detached = m_manager.detach(id);
    if (!detached) {
        return;
    }
    if (m_ui.selection() == id) {
        m_ui.setSelection(std::nullopt);
    }
    // State and name are read before the item is moved into the entry below.
    const bool completed = detached->item.state == DownloadState::completed;
    const std::string name = shortName(detached->item.fileName, 32);
    // The discard belongs to this removal alone: undoing cancels it, so a
    // later removal of the same item gets its own full window.
    Removal& removal = m_detached[id];
    removal.detached = std::move(*detached);
    // The toast goes after 10 s and the discard comes after 11 s, so a press at 9.9 s still finds
    // the entry.
    removal.discard = m_executor.after(std::chrono::seconds(11), whileHere(&Undo::discard, id));
    m_toasts.offer(Toast::Kind::info,
                   completed ? L("Đã bỏ %@ khỏi danh sách — tệp vẫn còn trên đĩa.", name)
                             : L("Đã bỏ %@ khỏi danh sách.", name),
                   L("Hoàn tác"), 10.0, whileHere(&Undo::putBack, id));
}

std::function<void()> Undo::whileHere(void (Undo::*act)(const Uuid&), const Uuid& id) {
    return m_lifetime.guard([this, act, id] { (this->*act)(id); });
}

void Undo::discard(const Uuid& id) {
    auto found = m_detached.find(id);
    if (found == m_detached.end()) {
        return;
    }
    const DownloadItem item = found->second.detached.item;
    found->second.discard.detach();  // this timer is running now
    m_detached.erase(found);
    m_manager.discardDetached(item);
}

void Undo::putBack(const Uuid& id) {
    auto found = m_detached.find(id);
    if (found == m_detached.end()) {
        return;
    }
    const DetachedItem back = std::move(found->second.detached);
    m_detached.erase(found);  // cancels its discard
    m_manager.restore(back.item, static_cast<int64_t>(back.index), back.wasActive);
    m_ui.setSelection(back.item.id);
}

void Undo::discardDetachedNow() {
    // The member is emptied first, so a discard or putBack arriving during the loop finds no entry
    // to settle twice.
    auto removals = std::move(m_detached);
    m_detached.clear();
    for (auto& [id, removal] : removals) {
        removal.discard.cancel();
        m_manager.discardDetached(removal.detached.item);
    }
}

}  // namespace kesto
