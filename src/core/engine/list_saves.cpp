#include "core/engine/list_saves.h"

#include <algorithm>

namespace kesto {

void ListSaves::loaded(bool asStored, bool rewrite) {
    m_handedOver = asStored && !rewrite;
    if (rewrite) {
        m_dirty = true;
    }
}

bool ListSaves::dueAtTick(bool crowded) {
    if (!m_dirty || crowded) {
        return false;
    }
    m_dirty = false;
    return true;
}

void ListSaves::completed(const std::vector<Uuid>& ids) {
    m_completedUnsaved.insert(m_completedUnsaved.end(), ids.begin(), ids.end());
}

void ListSaves::afterWritten(std::function<void()> step) {
    m_afterWritten.push_back(std::move(step));
    m_dirty = true;
}

ListSaves::Handover ListSaves::handOver() {
    Handover handover{
        ++m_savesAsked, std::exchange(m_completedUnsaved, {}), std::exchange(m_afterWritten, {}),
        std::vector<std::filesystem::path>(m_unsyncedParts.begin(), m_unsyncedParts.end())};
    m_unsyncedParts.clear();
    m_handedOver = true;
    return handover;
}

bool ListSaves::onDisk(bool listUnchanged, bool writeFailed) const {
    // A failed write is known only once it is done, hence after earlier
    // writes; a change since the last save shows in the list's runs.
    return m_handedOver && !m_dirty && listUnchanged && m_completedUnsaved.empty() &&
           m_afterWritten.empty() && m_unsyncedParts.empty() && m_waiters.empty() && !writeFailed;
}

bool ListSaves::addWaiter(std::function<void()> done) {
    // Any save handed over from now on holds the list as it stands.
    m_waiters.emplace_back(m_savesAsked + 1, std::move(done));
    return !std::exchange(m_waiterTurnPosted, true);
}

bool ListSaves::waiterWriteDue() const {
    // One write at a time: those who come meanwhile are served by the next,
    // asked for when this one is on disk. A write that failed is tried
    // again by the tick, and its success serves them.
    return !m_waiters.empty() && m_savesAsked <= m_savesWritten;
}

std::vector<std::function<void()>> ListSaves::written(uint64_t number) {
    m_savesWritten = std::max(m_savesWritten, number);
    std::vector<std::function<void()>> ready;
    std::erase_if(m_waiters, [&](auto& waiter) {
        if (waiter.first > m_savesWritten) {
            return false;
        }
        ready.push_back(std::move(waiter.second));
        return true;
    });
    return ready;
}

}  // namespace kesto
