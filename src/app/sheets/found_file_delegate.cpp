/*
 * Draws the rows of a list of found files and turns clicks, keys and tooltip requests on them into
 * reads and writes of the model. Nothing is kept between calls: layout() works out the rectangles
 * and shortened texts afresh from the style option and the index, paint() draws them, and
 * helpEvent() tests the pointer against the same rectangles. editorEvent() needs just the row's
 * own rectangle, as the whole row acts as the checkbox. It writes the tick through setData(), and
 * paint() reads it back from the model.
 */
#include "app/sheets/found_file_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

#include "app/kit/file_badge.h"
#include "app/kit/theme.h"
#include "app/sheets/found_files_model.h"

namespace kesto {

namespace {

constexpr int kBadgeSide = 22;
constexpr int kSpacing = 6;

const QStyle* styleOf(const QStyleOptionViewItem& option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

// Writes the opposite of the tick the model holds now. The result is the model's own answer, which
// editorEvent() passes on to the view as whether the event was used up.
bool flip(QAbstractItemModel* model, const QModelIndex& index) {
    const bool picked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, picked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

}  // namespace

FoundFileDelegate::Layout FoundFileDelegate::layout(const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) {
    // For a 300 by 30 row at the origin and a 16 pixel checkbox, `row` runs from x 6 to 293, the
    // badge starts at 30, the text at 60, and `room` is 234. QRect::right() is the last pixel
    // inside, hence the + 1 wherever an outer edge is taken from it.
    Layout out;
    const QRect row = option.rect.adjusted(6, 2, -6, -2);
    const QStyle* style = styleOf(option);
    const int checkWidth = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget);
    const int checkHeight = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget);
    out.check = QRect(row.left(), row.center().y() - checkHeight / 2, checkWidth, checkHeight);
    // The badge's halo reaches below its tile, so the tile sits a little high.
    const int badgeLeft = out.check.right() + 1 + kSpacing + 2;
    out.badge =
        QRectF(badgeLeft, option.rect.center().y() - kBadgeSide / 2.0 - 1, kBadgeSide, kBadgeSide);
    const int textLeft = badgeLeft + kBadgeSide + 2 + kSpacing;
    // Clamped so that a row too narrow for text gives both texts no width instead of a negative
    // one.
    const int room = std::max(0, row.right() + 1 - textLeft);

    const QString name = index.data(Qt::DisplayRole).toString();
    const QString page = index.data(FoundFilesModel::PageRole).toString();
    const QFontMetrics nameMetrics(option.font);
    const QFontMetrics pageMetrics(Theme::caption());
    const int nameWidth = nameMetrics.horizontalAdvance(name);
    const int pageWidth = pageMetrics.horizontalAdvance(page);
    // The name keeps its whole width while both fit; beyond that the page
    // gives way first, down to two fifths of the room.
    int pageRoom = pageWidth;
    if (nameWidth + kSpacing + pageWidth > room) {
        // With a room of 234, two fifths is 93. A name of 200 and a page of 100 leave the page 93
        // and the name 135, so both are shortened. A name of 100 and a page of 200 leave the page
        // 128, and the name stays whole.
        pageRoom = std::min(pageWidth, std::max(room * 2 / 5, room - kSpacing - nameWidth));
    }
    const int nameRoom = std::max(0, room - kSpacing - pageRoom);
    out.name = QRect(textLeft, row.top(), nameRoom, row.height());
    out.page = QRect(row.right() + 1 - pageRoom, row.top(), pageRoom, row.height());
    // Cut in the middle, the name keeps its start and its extension; the page below is cut at the
    // front and keeps the end of its path.
    out.nameText = nameMetrics.elidedText(name, Qt::ElideMiddle, nameRoom);
    out.nameShortened = out.nameText != name;
    out.pageText = pageMetrics.elidedText(page, Qt::ElideLeft, pageRoom);
    return out;
}

void FoundFileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QPainter& p = *painter;
    const QPalette& palette = option.palette;
    const Layout parts = layout(option, index);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF back = QRectF(option.rect).adjusted(2, 1, -2, -1);
    if (option.state & QStyle::State_MouseOver) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::ink(palette, 0.05));
        p.drawRoundedRect(back, 5, 5);
    }
    if (option.state & QStyle::State_HasFocus) {
        p.setPen(QPen(palette.color(QPalette::Highlight), 1.5));
        p.setBrush(Qt::NoBrush);
        // Half of the 1.5 wide pen falls outside the path it strokes, so the 0.75 inset keeps the
        // ring within `back`.
        p.drawRoundedRect(back.adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
    }

    QStyleOptionButton box;
    box.initFrom(option.widget);
    box.rect = parts.check;
    // Replaces the state initFrom() took from the whole list, whose focus and hover would
    // otherwise carry over to the box of each row.
    box.state = QStyle::State_Enabled;
    box.state |= index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                       : QStyle::State_Off;
    if (Theme::isDark(palette)) {
        // A dark style fills and rims the box in about the list's own colour,
        // so an empty box would vanish; it takes a button's shade instead.
        box.palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    }
    styleOf(option)->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &p, option.widget);

    FileBadge::paint(
        p, parts.badge,
        static_cast<FileCategory::Value>(index.data(FoundFilesModel::CategoryRole).toInt()),
        index.data(FoundFilesModel::ExtensionRole).toString());

    p.setFont(option.font);
    p.setPen(palette.color(QPalette::Text));
    p.drawText(parts.name, Qt::AlignLeft | Qt::AlignVCenter, parts.nameText);
    p.setFont(Theme::caption());
    p.setPen(Theme::secondary(palette));
    p.drawText(parts.page, Qt::AlignRight | Qt::AlignVCenter, parts.pageText);
    p.restore();
}

QSize FoundFileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

bool FoundFileDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    // Rows the model does not mark as checkable are left to the view, whatever the event.
    if (!(index.flags() & Qt::ItemIsUserCheckable)) {
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The tick flips on release, and just while the pointer is still over the row, so
            // dragging off before letting go changes nothing.
            if (mouse->button() != Qt::LeftButton ||
                !option.rect.contains(mouse->position().toPoint())) {
                return false;
            }
            return flip(model, index);
        }
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key != Qt::Key_Space && key != Qt::Key_Select) {
                return false;
            }
            return flip(model, index);
        }
        default:
            return false;
    }
}

bool FoundFileDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    // The page's whole address over the page, a shortened name in full over
    // the name; nothing elsewhere.
    const Layout parts = layout(option, index);
    QString tip;
    if (parts.page.contains(event->pos())) {
        tip = index.data(Qt::ToolTipRole).toString();
    } else if (parts.nameShortened && parts.name.contains(event->pos())) {
        tip = index.data(Qt::DisplayRole).toString();
    }
    // Also reached over the page's text when the file has no source page, since the model then
    // gives no tooltip.
    if (tip.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(event->globalPos(), tip, view, option.rect);
    }
    return true;
}

}  // namespace kesto
