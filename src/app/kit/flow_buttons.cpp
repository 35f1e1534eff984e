/*
 * Places the visible items in a row or a column with one routine, arrange(), that either measures
 * or moves them. heightForWidth() runs it dry and setGeometry() runs it for real, so the height a
 * parent is told matches the placement made at that width. fitsInRow() makes the choice from the
 * size hints, and hidden items take neither room nor gap.
 */
#include "app/kit/flow_buttons.h"

#include <QWidget>
#include <algorithm>

namespace kesto {

FlowButtons::FlowButtons(QWidget* parent, int spacing) : QLayout(parent), m_gap(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowButtons::~FlowButtons() {
    // The layout owns its items. takeAt() removes each from the list before it is deleted and
    // returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowButtons::addItem(QLayoutItem* item) {
    m_items.append(item);
}

QLayoutItem* FlowButtons::itemAt(int index) const {
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* FlowButtons::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

QList<QLayoutItem*> FlowButtons::visibleItems() const {
    QList<QLayoutItem*> shown;
    for (QLayoutItem* item : m_items) {
        if (!item->isEmpty())
            shown.append(item);
    }
    return shown;
}

bool FlowButtons::fitsInRow(int width) const {
    const auto shown = visibleItems();
    int needed = 0;
    for (QLayoutItem* item : shown)
        needed += item->sizeHint().width();
    // One gap fewer than items, and none for an empty list: widths 80, 100 and 60 with a gap of 8
    // need 256.
    needed += m_gap * std::max<int>(0, static_cast<int>(shown.size()) - 1);
    return needed <= width;
}

int FlowButtons::arrange(const QRect& rect, bool apply) const {
    const auto shown = visibleItems();
    if (fitsInRow(rect.width())) {
        int rowHeight = 0;
        for (QLayoutItem* item : shown)
            rowHeight = std::max(rowHeight, item->sizeHint().height());
        int x = rect.x();
        for (QLayoutItem* item : shown) {
            const QSize size = item->sizeHint();
            if (apply)
                item->setGeometry(
                    QRect(QPoint(x, rect.y() + (rowHeight - size.height()) / 2), size));
            x += size.width() + m_gap;
        }
        return rowHeight;
    }
    int y = rect.y();
    for (QLayoutItem* item : shown) {
        const QSize size = item->sizeHint();
        if (apply)
            item->setGeometry(QRect(QPoint(rect.x(), y),
                                    QSize(std::min(size.width(), rect.width()), size.height())));
        y += size.height() + m_gap;
    }
    // The loop adds a gap after the last item too, so it is taken off: three items 30 high with
    // gaps of 8 give 106.
    return shown.isEmpty() ? 0 : y - m_gap - rect.y();
}

int FlowButtons::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowButtons::minimumSize() const {
    QSize size;
    // The column is the narrowest form, so the widest single item sets the minimum width.
    for (QLayoutItem* item : visibleItems())
        size = size.expandedTo(item->minimumSize());
    return size;
}

QSize FlowButtons::sizeHint() const {
    int width = 0;
    int height = 0;
    const auto shown = visibleItems();
    for (QLayoutItem* item : shown) {
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    width += m_gap * std::max<int>(0, static_cast<int>(shown.size()) - 1);
    return {width, height};
}

void FlowButtons::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

}  // namespace kesto
