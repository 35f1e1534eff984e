#pragma once

#include <QFont>
#include <QStyledItemDelegate>

#include "app/kit/text_cache.h"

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
    struct Fonts {
        QFont name;
        QFont host;
        QFont status;
        QFont percent;
        QFont button;
    };

    DownloadListView& m_view;
    const Fonts m_fonts;
    // Painting draws the same texts frame after frame.
    mutable TextCache m_texts;
};

}  // namespace kesto
