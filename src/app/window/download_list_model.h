#pragma once

#include <QAbstractListModel>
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
// tick announce only the rows whose speed changed.
class DownloadListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { IdRole = Qt::UserRole + 1, SpeedRole };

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
