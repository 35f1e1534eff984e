#pragma once

#include <QRect>
#include <QStyledItemDelegate>

namespace kesto {

// Paints one found file: its tick, its kind's badge, its name and the page it
// was found on. A click anywhere on the row or Space on the current row
// flips the tick, as with a labelled checkbox.
class FoundFileDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kRowHeight = 30;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  private:
    // Where each part of a row goes; painting and tooltips share it.
    struct Layout {
        QRect check;
        QRectF badge;
        QRect name;
        QRect page;
        QString nameText;  // shortened to fit
        QString pageText;
        bool nameShortened = false;
    };
    static Layout layout(const QStyleOptionViewItem& option, const QModelIndex& index);
};

}  // namespace kesto
