#pragma once

#include <QAbstractListModel>
#include <QMetaType>
#include <map>
#include <optional>
#include <vector>

#include "core/engine/live_figures.h"
#include "core/model/download_item.h"
#include "core/support/uuid.h"

namespace kesto {

class DownloadManager;
class VisibleList;

// The visible downloads as a Qt list model. It keeps no copy of the list:
// rows are read from the visible list, and its change signals map one to
// one onto the model's (inserted rows, removed runs of rows, changed rows, a
// reset only when the whole list changes). Speeds come from the manager; when they change
// at a tick, only the rows whose speed changed are announced. Main thread
// only; the list and the manager outlive it.
class DownloadListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // RowRole carries a RowData: all a delegate needs to paint the row.
    enum Role { IdRole = Qt::UserRole + 1, SpeedRole, RowRole };

    // A row as it stands: the item and its speed. The item is the model's
    // own, not a copy (painting reads a dozen rows a frame): it holds only
    // until the list changes, so it is read at once and never kept.
    struct RowData {
        const DownloadItem* item = nullptr;
        std::optional<double> speed;
    };

    DownloadListModel(const VisibleList& list, const DownloadManager& manager,
                      QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The item at a row; null out of range.
    const DownloadItem* item(int row) const;
    std::optional<double> speed(const Uuid& id) const;
    // The manager's speeds changed: announces the rows whose speed did.
    void speedsChanged();

  private:
    void announce(std::vector<int> rows);

    const VisibleList& m_visible;
    const DownloadManager& m_manager;
    // The figures last announced, to find the rows whose speed changed.
    LiveFigures::View m_shown;
};

}  // namespace kesto

Q_DECLARE_METATYPE(kesto::DownloadListModel::RowData)
