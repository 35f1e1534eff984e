#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QStyledItemDelegate>

#include "app/kit/text_cache.h"

namespace kesto {

class RowAnimations;

// Paints a download row from its index alone: the row's data
// (DownloadListModel::RowRole) and the option's state (selected, under the
// pointer), its geometry from RowLayout. No widget per row, and no view of
// its own: it paints in any view over the list model.
//
// Main thread, like the views it paints for.
class DownloadRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit DownloadRowDelegate(QObject* parent = nullptr);

    // Lets rows move: the hover highlight fades, bars ease and the stripe of
    // an unmeasured bar runs, on `clock`; painting also tells `animations`
    // which rows show a stripe. Without it a row is painted at rest. Both
    // must outlive the delegate's use.
    void setMotion(RowAnimations* animations, const QElapsedTimer* clock);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The row's natural height at the option's width (else the view's).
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

    const Fonts m_fonts;
    // Painting draws the same texts frame after frame.
    mutable TextCache m_texts;
    RowAnimations* m_animations = nullptr;
    const QElapsedTimer* m_clock = nullptr;
};

}  // namespace kesto
