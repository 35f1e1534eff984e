#pragma once

#include <QStyledItemDelegate>

namespace kesto {

class DownloadListView;

// Paints every download row from its RowLayout; no widget per row.
class DownloadRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit DownloadRowDelegate(DownloadListView& view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  private:
    DownloadListView& m_view;
};

}  // namespace kesto
