#include "app/window/download_list_view.h"

#include "app/window/preview_window.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>

#include "app/shell/app_model.h"
#include "app/window/download_list_model.h"
#include "app/window/download_row_delegate.h"
#include "app/window/item_actions.h"
#include "app/window/item_menu.h"
#include "app/window/progress_bar.h"
#include "core/model/localization.h"

namespace kesto {

DownloadListView::DownloadListView(AppModel& model, QWidget* parent)
    : QListView(parent), m_model(model), m_list(new DownloadListModel(model, this)) {
    setModel(m_list);
    setItemDelegate(new DownloadRowDelegate(*this));
    // One row height for all rows: the layout never measures 100,000 rows.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setAccessibleName(QString::fromStdString(L("Danh sách tải về")));
    // The list lies on the window's colour, like the rest of the column.
    setBackgroundRole(QPalette::Window);
    viewport()->setBackgroundRole(QPalette::Window);

    connect(&model, &AppModel::selectionChanged, this, [this] { selectionMoved(); });
    m_frames.setInterval(16);
    connect(&m_frames, &QTimer::timeout, this, [this] { frame(); });
    m_clock.start();
}

bool DownloadListView::isSelected(const Uuid& id) const {
    return m_model.selection() == id;
}

bool DownloadListView::toolsShown(const Uuid& id) const {
    return isSelected(id) || m_hovered == id;
}

double DownloadListView::stripePhase() const {
    return ProgressBar::stripePhase(m_clock.elapsed());
}

std::optional<RowLayout> DownloadListView::layoutAt(const QModelIndex& index) const {
    const DownloadItem* item = m_list->item(index.row());
    if (!item) {
        return std::nullopt;
    }
    return RowLayout(visualRect(index), *item, m_list->speed(item->id), canPreview(*item));
}

void DownloadListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                   const QList<int>& roles) {
    // Rows keep their one height whatever changes in them, so a change only
    // repaints the changed rows on screen; the list's own handling would lay
    // out every row again, on every progress report.
    if (!topLeft.isValid() || !bottomRight.isValid()) {
        return;
    }
    const QModelIndex first = indexAt(QPoint(0, 0));
    const QModelIndex last = indexAt(QPoint(0, viewport()->height() - 1));
    const int from = std::max(topLeft.row(), first.isValid() ? first.row() : 0);
    const int to =
        std::min(bottomRight.row(), last.isValid() ? last.row() : m_list->rowCount() - 1);
    for (int row = from; row <= to; ++row) {
        const QModelIndex index = m_list->index(row);
        QAbstractItemView::dataChanged(index, index, roles);
    }
}

void DownloadListView::updateRow(const std::optional<Uuid>& id) {
    if (!id) {
        return;
    }
    if (const auto row = m_model.visibleRow(*id)) {
        viewport()->update(visualRect(m_list->index(*row)));
    }
}

void DownloadListView::setHovered(std::optional<Uuid> id) {
    if (id == m_hovered) {
        return;
    }
    updateRow(m_hovered);
    m_hovered = id;
    updateRow(m_hovered);
    // The highlight fades; the tools answer at once.
    m_animations.setHovered(m_hovered, now());
    animate();
}

void DownloadListView::animate() {
    if (!m_frames.isActive() && !m_animations.moving(now()).empty()) {
        m_frames.start();
    }
}

void DownloadListView::settle() {
    m_animations.finish();
    viewport()->update();
}

void DownloadListView::frame() {
    const std::vector<Uuid> moving = m_animations.moving(now());
    if (moving.empty()) {
        m_frames.stop();
        return;
    }
    const QRect shown = viewport()->rect();
    for (const Uuid& id : moving) {
        const auto row = m_model.visibleRow(id);
        const QRect place = row ? visualRect(m_list->index(*row)) : QRect();
        if (place.intersects(shown)) {
            viewport()->update(place);
        } else {
            // Out of sight: its stripe is noted again when it is painted.
            m_animations.setStripe(id, false);
        }
    }
}

void DownloadListView::selectionMoved() {
    updateRow(m_selected);
    m_selected = m_model.selection();
    updateRow(m_selected);
}

bool DownloadListView::move(int delta) {
    const int count = m_model.visibleCount();
    if (count == 0) {
        return false;
    }
    const auto selection = m_model.selection();
    const std::optional<int> at = selection ? m_model.visibleRow(*selection) : std::nullopt;
    const int target = at ? std::clamp(*at + delta, 0, count - 1) : (delta < 1 ? count - 1 : 0);
    m_model.setSelection(m_model.visibleIds()[static_cast<size_t>(target)]);
    if (target == count - 1) {
        scrollToBottom();
    } else if (target == 0) {
        scrollTo(m_list->index(0), QAbstractItemView::PositionAtTop);
    } else {
        scrollTo(m_list->index(target), QAbstractItemView::EnsureVisible);
    }
    return true;
}

void DownloadListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (move(event->key() == Qt::Key_Up ? -1 : 1)) {
                event->accept();
            } else {
                event->ignore();
            }
            return;
        case Qt::Key_Escape:
            if (m_model.selection()) {
                m_model.setSelection(std::nullopt);
                event->accept();
            } else {
                event->ignore();
            }
            return;
        case Qt::Key_Delete:
        case Qt::Key_Backspace: {
            // Ctrl stands where the other desktop has Command; Shift, Alt and
            // Meta make it another command.
            const Qt::KeyboardModifiers other =
                event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier);
            const auto selection = m_model.selection();
            // Holding the key removes one download, not one per repeat.
            if (other != Qt::NoModifier || event->isAutoRepeat() || !selection) {
                event->ignore();
                return;
            }
            m_model.removeFromList(*selection);
            event->accept();
            return;
        }
        default:
            event->ignore();
            return;
    }
}

void DownloadListView::mousePressEvent(QMouseEvent* event) {
    m_press = {};
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    const DownloadItem* item = index.isValid() ? m_list->item(index.row()) : nullptr;
    const auto layout = index.isValid() ? layoutAt(index) : std::nullopt;
    if (!item || !layout) {
        setFocus(Qt::MouseFocusReason);
        return;
    }
    const RowLayout::Hit hit = layout->hit(event->position(), toolsShown(item->id));
    if (hit.part == RowLayout::Part::action || hit.part == RowLayout::Part::tool) {
        // Buttons act when released over themselves.
        m_press = {QPersistentModelIndex(index), hit};
        return;
    }
    if (hit.part == RowLayout::Part::none) {
        return;
    }
    m_model.setSelection(item->id);
    setHovered(item->id);
    setFocus(Qt::MouseFocusReason);
}

void DownloadListView::mouseReleaseEvent(QMouseEvent* event) {
    const Press press = m_press;
    m_press = {};
    if (event->button() != Qt::LeftButton || !press.index.isValid()) {
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index != press.index) {
        return;
    }
    const DownloadItem* item = m_list->item(index.row());
    const auto layout = layoutAt(index);
    if (!item || !layout) {
        return;
    }
    const RowLayout::Hit hit = layout->hit(event->position(), toolsShown(item->id));
    if (hit.part != press.hit.part || hit.tool != press.hit.tool) {
        return;
    }
    // The item is copied: the action may remove it from the list.
    const DownloadItem target = *item;
    if (hit.part == RowLayout::Part::action) {
        ItemActions::run(m_model, target, layout->actionKind);
    } else if (hit.tool) {
        ItemActions::run(m_model, target, *hit.tool);
    }
}

void DownloadListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click selects again; nothing else happens on a double click.
    mousePressEvent(event);
}

void DownloadListView::mouseMoveEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const DownloadItem* item = index.isValid() ? m_list->item(index.row()) : nullptr;
    if (item) {
        setHovered(item->id);
    } else {
        setHovered(std::nullopt);
    }
}

void DownloadListView::leaveEvent(QEvent* event) {
    setHovered(std::nullopt);
    QListView::leaveEvent(event);
}

void DownloadListView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    const DownloadItem* item = index.isValid() ? m_list->item(index.row()) : nullptr;
    if (!item) {
        return;
    }
    QMenu menu(this);
    ItemMenu::fill(menu, m_model, *item);
    menu.exec(event->globalPos());
}

void DownloadListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    const int lines = RowLayout::statusLinesFor(viewport()->width());
    if (lines != m_lines) {
        // The one row height changes with the width class.
        m_lines = lines;
        doItemsLayout();
    }
}

void DownloadListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    // Painting may have started a bar's easing or shown a stripe.
    animate();
}

}  // namespace kesto
