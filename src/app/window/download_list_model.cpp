/*
 * Turns the visible list's signals into Qt model notifications and answers a view's questions
 * straight from that list and the manager. Changes to rows arrive as signals, while speeds come
 * through speedsChanged(), which has to be called and compares the manager's live figures with
 * those kept from the call before. Both kinds of row change end in announce().
 */
#include "app/window/download_list_model.h"

#include <algorithm>

#include "app/model/visible_list.h"
#include "app/window/download_row.h"
#include "core/engine/download_manager.h"

namespace kesto {

DownloadListModel::DownloadListModel(const VisibleList& list, const DownloadManager& manager,
                                     QObject* parent)
    : QAbstractListModel(parent), m_visible(list), m_manager(manager), m_shown(manager.live()) {
    // Each begin call has to reach the views before the list changes and each end call after,
    // because rowCount() and item() read the list itself and would otherwise disagree with what
    // the views were told.
    connect(&list, &VisibleList::visibleAboutToReset, this, [this] { beginResetModel(); });
    connect(&list, &VisibleList::visibleReset, this, [this] { endResetModel(); });
    connect(&list, &VisibleList::visibleAboutToInsert, this,
            [this](int row) { beginInsertRows({}, row, row); });
    connect(&list, &VisibleList::visibleInserted, this, [this](int) { endInsertRows(); });
    connect(&list, &VisibleList::visibleAboutToRemove, this,
            [this](int first, int last) { beginRemoveRows({}, first, last); });
    connect(&list, &VisibleList::visibleRemoved, this, [this](int, int) { endRemoveRows(); });
    connect(&list, &VisibleList::visibleRowsChanged, this,
            [this](const std::vector<int>& rows) { announce(rows); });
}

int DownloadListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : m_visible.size();
}

const DownloadItem* DownloadListModel::item(int row) const {
    return m_visible.at(row);
}

std::optional<double> DownloadListModel::speed(const Uuid& id) const {
    const auto& live = m_manager.live();
    const auto found = live.find(id);
    // None both for a download without live figures and for one whose figures carry no speed.
    if (found == live.end()) {
        return std::nullopt;
    }
    return found->second.speed;
}

QVariant DownloadListModel::data(const QModelIndex& index, int role) const {
    const DownloadItem* found = item(index.row());
    if (!found || index.parent().isValid()) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return QString::fromStdString(found->fileName);
        case Qt::AccessibleDescriptionRole:
            return QString::fromStdString(
                DownloadRow(*found, speed(found->id)).spokenDescription());
        case IdRole:
            return QString::fromStdString(found->id.string());
        case SpeedRole:
            if (auto s = speed(found->id)) {
                return *s;
            }
            // An empty value keeps an unknown speed apart from a speed of 0.
            return {};
        case RowRole:
            return QVariant::fromValue(RowData{found, speed(found->id)});
        default:
            return {};
    }
}

void DownloadListModel::speedsChanged() {
    const auto& now = m_manager.live();
    std::vector<int> rows;
    // Both views are ordered by id: one merge pass finds the speeds that
    // differ. An item shown without a speed (only waiting) shows none.
    auto a = m_shown.begin();
    auto b = now.begin();
    // Downloads hidden by the filter or search have no row and are skipped.
    auto mark = [&](const Uuid& id) {
        if (const auto row = m_visible.row(id)) {
            rows.push_back(*row);
        }
    };
    while (a != m_shown.end() || b != now.end()) {
        // With A at 5 and B at 3 before, and B at 3 and C at 7 now, A is marked as gone, B is
        // passed over as equal and C is marked as new.
        if (b == now.end() || (a != m_shown.end() && a->first < b->first)) {
            if (a->second.speed) {
                mark(a->first);
            }
            ++a;
        } else if (a == m_shown.end() || b->first < a->first) {
            if (b->second.speed) {
                mark(b->first);
            }
            ++b;
        } else {
            if (a->second.speed != b->second.speed) {
                mark(a->first);
            }
            ++a;
            ++b;
        }
    }
    // Replaced only after the merge, which was still walking the old figures.
    m_shown = now;
    // The merge runs in id order, not row order; announce() joins only neighbours that stand in
    // ascending order.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    announce(std::move(rows));
}

void DownloadListModel::announce(std::vector<int> rows) {
    // Consecutive rows go out as one range.
    size_t i = 0;
    while (i < rows.size()) {
        size_t j = i;
        // Rows 2, 3, 4 and 7 go out as 2 to 4 and then 7 alone. With no rows nothing is emitted.
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) {
            ++j;
        }
        Q_EMIT dataChanged(index(rows[i]), index(rows[j]));
        i = j + 1;
    }
}

}  // namespace kesto
