#pragma once

#include <QAbstractListModel>
#include <QMetaType>
#include <map>
#include <optional>
#include <vector>

#include "core/model/download_item.h"
#include "core/support/uuid.h"

namespace kesto {

class AppModel;

// The visible downloads as a Qt list model. It keeps no copy of the list:
// rows are read from the application model's cached visible list, and its
// change signals map one to one onto the model's (inserted, removed, changed
// rows, a reset only when the whole list changes). Speeds that change at a
// tick announce only the rows whose speed changed. Main thread.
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

    explicit DownloadListModel(AppModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The item at a row; null out of range.
    const DownloadItem* item(int row) const;
    std::optional<double> speed(const Uuid& id) const;
    AppModel& appModel() const { return m_model; }

  private:
    void speedsChanged();
    void announce(std::vector<int> rows);

    AppModel& m_model;
    // The speeds last announced, to find the rows whose speed changed.
    std::map<Uuid, double> m_speeds;
};

}  // namespace kesto

Q_DECLARE_METATYPE(kesto::DownloadListModel::RowData)
