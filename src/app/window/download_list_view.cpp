/*
 * Draws the downloads as a scrolling column of rows of differing heights and turns mouse, keyboard
 * and menu input into selection changes and item actions. Heights start as estimates in m_heights
 * and are replaced by measure() as rows come into view; together with the scroll bar's value they
 * give the geometry that painting and hit testing use. Changes to the rows alter m_heights first,
 * then measureShown() and updateGeometries() bring view and scroll range into line. When m_heights
 * and the list model differ in count, row numbers cannot be matched, so methods check this and
 * either return or estimate afresh. Selection is written to the interface state and repainted when
 * its signal comes back.
 */
#include "app/window/download_list_view.h"

#include "app/window/preview_window.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <climits>
#include <cmath>

#include "app/model/app_model.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/undo.h"
#include "app/model/visible_list.h"
#include "app/window/download_list_accessible.h"
#include "app/window/download_list_model.h"
#include "app/window/download_row_delegate.h"
#include "app/window/item_actions.h"
#include "app/window/item_menu.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto {

DownloadListView::DownloadListView(const ModelParts& parts, QWidget* parent)
    : QAbstractItemView(parent),
      m_parts(parts),
      m_model(parts.model),
      m_visible(parts.list),
      m_ui(parts.ui),
      m_undo(parts.undo),
      m_list(new DownloadListModel(parts.list, parts.manager, this)),
      m_layoutSoon(
          parts.executor,
          [this] {
              // Measuring goes first because it changes the total height that updateGeometries()
              // turns into the scroll range.
              measureShown();
              updateGeometries();
          },
          OncePerTurn::frame()) {
    DownloadListAccessible::install();
    // setModel() calls reset(), which here reads m_list, m_model and m_heights; all of them are
    // built before the constructor's body runs.
    setModel(m_list);
    connect(&parts.model, &AppModel::managerChanged, m_list, [this](DownloadManager::Field field) {
        if (field == DownloadManager::Field::speeds) {
            m_list->speedsChanged();
        }
    });
    auto* delegate = new DownloadRowDelegate(this);
    // The delegate works on the view's own animations and clock, so what it starts while painting
    // is what frame() later finds moving.
    delegate->setMotion(&m_animations, &m_clock);
    setItemDelegate(delegate);
    // Qt's selection model plays no part: the selected row is the one whose identifier m_ui holds.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events come only while a button is held, and hovering would not
    // follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setAccessibleName(QString::fromStdString(L("Danh sách tải về")));
    // The list lies on the window's colour, like the rest of the column.
    setBackgroundRole(QPalette::Window);
    viewport()->setBackgroundRole(QPalette::Window);

    connect(&parts.ui, &InterfaceState::selectionChanged, this, [this] { selectionMoved(); });
    // A frame every 16 ms is about 60 a second; the timer is set up here but started by animate().
    m_frames.setInterval(16);
    connect(&m_frames, &QTimer::timeout, this, [this] { frame(); });
    // now() reads this clock, and an elapsed timer has no defined reading before it is started.
    m_clock.start();
}

bool DownloadListView::isSelected(const Uuid& id) const {
    return m_ui.selection() == id;
}

bool DownloadListView::toolsShown(const Uuid& id) const {
    return isSelected(id) || m_hovered == id;
}

// The layout is built on visualRect(), so it is in viewport coordinates at the current scroll
// position: mouse positions can be tested against it directly, but it is out of date once the view
// scrolls. Empty when the index has no item.
std::optional<RowLayout> DownloadListView::layoutAt(const QModelIndex& index) const {
    const DownloadItem* item = m_list->item(index.row());
    if (!item) {
        return std::nullopt;
    }
    return RowLayout(visualRect(index), *item, m_list->speed(item->id), canPreview(*item));
}

void DownloadListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                   const QList<int>&) {
    // A change repaints the changed rows on screen and measures them again;
    // a changed row out of view is measured when it comes into view.
    if (!topLeft.isValid() || !bottomRight.isValid() || m_heights.count() != m_list->rowCount()) {
        // With differing counts a row number here may mean another row in m_heights.
        return;
    }
    // The range is taken once, before any height changes. Rows that slide into view because others
    // shrank are picked up by measureShown() below. With nothing shown it is -1 to -1, so each row
    // is forgotten but none is measured.
    const auto [first, last] = shownRows();
    const int to = std::min(bottomRight.row(), m_heights.count() - 1);
    bool moved = false;
    for (int row = std::max(0, topLeft.row()); row <= to; ++row) {
        m_heights.forget(row);
        if (row < first || row > last) {
            continue;
        }
        if (measure(row) != 0) {
            moved = true;
        } else {
            viewport()->update(visualRect(m_list->index(row)));
        }
    }
    if (moved) {
        // The rows below it move: the view is laid out and painted again.
        measureShown();
        updateGeometries();
        viewport()->update();
    }
}

// Does nothing for an empty identifier or one that is not in the list, so callers can pass an old
// selection or hover without checking.
void DownloadListView::updateRow(const std::optional<Uuid>& id) {
    if (!id) {
        return;
    }
    if (const auto row = m_visible.row(*id)) {
        viewport()->update(visualRect(m_list->index(*row)));
    }
}

void DownloadListView::setHovered(std::optional<Uuid> id) {
    if (id == m_hovered) {
        return;
    }
    // Both rows need repainting, the one losing the highlight and the one gaining it, so the
    // update is asked for on each side of the assignment.
    updateRow(m_hovered);
    m_hovered = id;
    updateRow(m_hovered);
    // The highlight fades; the tools answer at once.
    m_animations.setHovered(m_hovered, now());
    animate();
}

// Called after a paint and after a hover change, the places where movement can begin; frame()
// stops the timer again once nothing moves.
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
        const auto row = m_visible.row(id);
        // A row that has left the list gets an empty rectangle, which intersects nothing, so it is
        // treated like one out of sight.
        const QRect place = row ? visualRect(m_list->index(*row)) : QRect();
        if (place.intersects(shown)) {
            viewport()->update(place);
        } else {
            // Out of sight: its stripe is noted again when it is painted.
            m_animations.setStripe(id, false);
        }
    }
}

// By the time the signal arrives m_ui already holds the new selection, so the row to clear is
// known only from m_selected.
void DownloadListView::selectionMoved() {
    updateRow(m_selected);
    m_selected = m_ui.selection();
    updateRow(m_selected);
}

bool DownloadListView::move(int delta) {
    const int count = m_visible.size();
    if (count == 0) {
        return false;
    }
    const auto selection = m_ui.selection();
    const std::optional<int> at = selection ? m_visible.row(*selection) : std::nullopt;
    // Without a listed selection, moving up enters at the last row and moving down at the first:
    // among 5 rows, -1 gives row 4 and 1 gives row 0. Otherwise the target stays within the list,
    // so moving down from row 4 gives 4 again.
    const int target = at ? std::clamp(*at + delta, 0, count - 1) : (delta < 1 ? count - 1 : 0);
    m_ui.setSelection(m_visible.ids()[static_cast<size_t>(target)]);
    if (target == count - 1) {
        scrollTo(m_list->index(target), QAbstractItemView::PositionAtBottom);
    } else if (target == 0) {
        scrollTo(m_list->index(0), QAbstractItemView::PositionAtTop);
    } else {
        scrollTo(m_list->index(target), QAbstractItemView::EnsureVisible);
    }
    // True even when the selection was already at the end, so the arrow key is still accepted
    // there.
    return true;
}

void DownloadListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (move(event->key() == Qt::Key_Up ? -1 : 1)) {
                event->accept();
            } else {
                // An ignored key event goes on to the parent widget; each case accepts only what
                // it acted on.
                event->ignore();
            }
            return;
        case Qt::Key_Escape:
            // Escape is taken only when there is a selection to clear; otherwise it is left to the
            // parent.
            if (m_ui.selection()) {
                m_ui.setSelection(std::nullopt);
                event->accept();
            } else {
                event->ignore();
            }
            return;
        case Qt::Key_F10:
            // Shift+F10 asks for the menu as the Menu key does.
            if (event->modifiers() != Qt::ShiftModifier) {
                event->ignore();
                return;
            }
            event->accept();
            openMenuAtSelection();
            return;
        // The keypad flag is masked out along with Ctrl, so Delete on the keypad counts as the
        // plain key. Ctrl+Backspace leaves no other modifier and removes; Shift+Delete leaves
        // Shift and is ignored.
        case Qt::Key_Delete:
        case Qt::Key_Backspace: {
            // Ctrl stands where the other desktop has Command; Shift, Alt and
            // Meta make it another command.
            const Qt::KeyboardModifiers other =
                event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier);
            const auto selection = m_ui.selection();
            // Holding the key removes one download, not one per repeat.
            if (other != Qt::NoModifier || event->isAutoRepeat() || !selection) {
                event->ignore();
                return;
            }
            m_undo.removeFromList(*selection);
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
        QAbstractItemView::mousePressEvent(event);
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    const DownloadItem* item = index.isValid() ? m_list->item(index.row()) : nullptr;
    const auto layout = index.isValid() ? layoutAt(index) : std::nullopt;
    if (!item || !layout) {
        // A press below the rows takes the focus but leaves the selection as it is.
        setFocus(Qt::MouseFocusReason);
        return;
    }
    // The hit test is told whether the row's tools are shown; the release asks in the same way, so
    // both judge the row by the same rule.
    const RowLayout::Hit hit = layout->hit(event->position(), toolsShown(item->id));
    if (hit.part == RowLayout::Part::action || hit.part == RowLayout::Part::tool) {
        // Buttons act when released over themselves.
        m_press = {QPersistentModelIndex(index), hit};
        return;
    }
    if (hit.part == RowLayout::Part::none) {
        return;
    }
    m_ui.setSelection(item->id);
    setHovered(item->id);
    setFocus(Qt::MouseFocusReason);
}

void DownloadListView::mouseReleaseEvent(QMouseEvent* event) {
    // The press is taken and cleared up front, so no way out of this method leaves it pending for
    // a later release.
    const Press press = m_press;
    m_press = {};
    // The persistent index has followed its row through insertions and removals since the press,
    // and is invalid if that row went; the release then does nothing.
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
    // The same row is not enough: pressing one tool and releasing over another, or over the action
    // button, runs neither.
    if (hit.part != press.hit.part || hit.tool != press.hit.tool) {
        return;
    }
    // The item is copied: the action may remove it from the list.
    const DownloadItem target = *item;
    if (hit.part == RowLayout::Part::action) {
        ItemActions::run(m_parts, target, layout->actionKind);
    } else if (hit.tool) {
        ItemActions::run(m_parts, target, *hit.tool);
    }
}

void DownloadListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click selects again; nothing else happens on a double click.
    mousePressEvent(event);
}

// Runs for every pointer movement; setHovered() returns at once while the pointer stays within the
// same row.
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
    QAbstractItemView::leaveEvent(event);
}

void DownloadListView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // The event's place is the view's own current index, which this list
        // does not use: the menu is the selected row's, shown at that row.
        event->accept();
        openMenuAtSelection();
        return;
    }
    const QModelIndex index = indexAt(event->pos());
    const DownloadItem* item = index.isValid() ? m_list->item(index.row()) : nullptr;
    if (!item) {
        return;
    }
    QMenu menu(this);
    // The item pointer is not used by this method after this line: exec() runs its own event loop,
    // in which the list may change.
    ItemMenu::fill(menu, m_parts, *item);
    menu.exec(event->globalPos());
}

void DownloadListView::openMenuAtSelection() {
    const auto selection = m_ui.selection();
    const auto row = selection ? m_visible.row(*selection) : std::nullopt;
    if (!row) {
        return;
    }
    const QModelIndex index = m_list->index(*row);
    // Scrolling comes before layoutAt(), since the menu's place is read from the row's position in
    // the viewport after the scroll.
    scrollTo(index, QAbstractItemView::EnsureVisible);
    const auto layout = layoutAt(index);
    const DownloadItem* item = m_list->item(*row);
    if (!layout || !item) {
        return;
    }
    QMenu menu(this);
    ItemMenu::fill(menu, m_parts, *item);
    menu.exec(viewport()->mapToGlobal(layout->name.bottomLeft().toPoint()));
}

void DownloadListView::resizeEvent(QResizeEvent* event) {
    // The list's own layout is never used: every geometry here comes from
    // the row heights.
    QAbstractItemView::resizeEvent(event);
    const int width = viewport()->width();
    // At the same width the known heights still hold; a taller view may only bring in rows not yet
    // measured.
    if (width == m_width) {
        measureShown();
        updateGeometries();
        return;
    }
    // The texts wrap differently at another width: the row at the top stays
    // where it was, the rest is estimated and measured again.
    const int anchor = m_heights.rowAt(verticalOffset());
    // How far into the top row the view starts, as a share of its height. With the offset at 250
    // and that row at 200, 100 tall, it is 0.5; if the row ends up at 160 and 80 tall, the new
    // offset is 160 + 40 = 200.
    const double into = anchor < 0 ? 0
                                   : static_cast<double>(verticalOffset() - m_heights.top(anchor)) /
                                         std::max(1, m_heights.height(anchor));
    m_width = width;
    estimateRows();
    if (anchor >= 0 && anchor < m_heights.count()) {
        // The share applies to the real height, so the anchor is measured before the offset is
        // worked out.
        measure(anchor);
        const int64_t offset = m_heights.top(anchor) + std::lround(into * m_heights.height(anchor));
        // The scroll bar cuts values to its range, so the range has to fit the new heights before
        // the offset is set.
        updateGeometries();
        setOffset(offset);
    }
    measureShown();
    updateGeometries();
    viewport()->update();
}

void DownloadListView::paintEvent(QPaintEvent* event) {
    if (m_heights.count() != m_list->rowCount()) {
        estimateRows();
    }
    // Rows come into view measured (scrolling and changes measure them);
    // this catches any other way in, without moving the view mid-paint.
    bool grown = false;
    const auto [first, last] = shownRows();
    for (int row = first; first >= 0 && row <= last; ++row) {
        if (!m_heights.measured(row)) {
            // measure() stands first in the condition so that it runs for each unmeasured row;
            // after the other operand it would be skipped once one row had changed.
            grown = measure(row) != 0 || grown;
        }
    }
    if (grown) {
        // Queued, so it runs from the event loop after this paint; with the view as its context,
        // the call is dropped if the view is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                measureShown();
                updateGeometries();
            },
            Qt::QueuedConnection);
    }

    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // The view's own states hold for every row; selected and hovered are
    // the model's selection and the row under the pointer.
    const QStyle::State common = option.state & ~(QStyle::State_Selected | QStyle::State_MouseOver);
    auto rowOf = [this](const std::optional<Uuid>& id) {
        return id ? m_visible.row(*id) : std::nullopt;
    };
    // Identifiers are turned into row numbers once here, so the loop below compares only numbers.
    const std::optional<int> selected = rowOf(m_ui.selection());
    const std::optional<int> hovered = rowOf(m_hovered);
    const QRect area = event->rect();
    // Painting starts at the row under the top of the area to repaint and ends at the first row
    // below it. When no row lies there the result is negative and the loop does not run.
    int row = m_heights.rowAt(verticalOffset() + std::max(0, area.top()));
    for (; row >= 0 && row < m_heights.count(); ++row) {
        const QModelIndex index = m_list->index(row);
        option.rect = visualRect(index);
        if (option.rect.top() > area.bottom()) {
            break;
        }
        option.state = common;
        if (row == selected) {
            option.state |= QStyle::State_Selected;
        }
        if (row == hovered) {
            option.state |= QStyle::State_MouseOver;
        }
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
    painter.end();
    // Painting may have started a bar's easing or shown a stripe.
    animate();
}

// The geometry of the rows.

int DownloadListView::estimate() const {
    return RowLayout::estimateHeight(m_width);
}

void DownloadListView::estimateRows() {
    // The width is stored first because estimate() reads it. Heights measured so far are dropped,
    // while m_memory is kept, so a row measured again still has its remembered minimum.
    m_width = viewport()->width();
    // One height for every row: reading 100,000 items to guess better would
    // cost more than measuring the few that are shown.
    m_heights.assign(std::vector<int>(static_cast<size_t>(m_list->rowCount()), estimate()));
}

int DownloadListView::measure(int row) {
    const DownloadItem* item = m_list->item(row);
    if (!item) {
        return 0;
    }
    // The rectangle has no height because the height is the result: the width decides how the
    // status text wraps.
    const RowLayout layout(QRect(0, 0, m_width, 0), *item, m_list->speed(item->id),
                           canPreview(*item));
    StatusMemory& memory = m_memory[item->id];
    // A new state or message starts over, and so does another width.
    const auto state = static_cast<int>(item->state);
    auto error = item->errorText();
    if (state != memory.state || error != memory.error) {
        memory.state = state;
        memory.error = std::move(error);
        memory.minimum = 0;
    }
    // Changes under two pixels keep the remembered minimum and also the old width, so small steps
    // add up: from 300, a width of 301 changes nothing, and 302 starts over.
    if (std::abs(layout.status.width() - memory.width) >= 2) {
        memory.width = layout.status.width();
        memory.minimum = 0;
    }
    const double natural = RowLayout::statusHeightOf(layout.statusLines);
    // The minimum only grows while state, message and width stay the same. If the status needed 60
    // and now needs 20, the row keeps room for 60. The margin of one ignores fractions: at a
    // minimum of 40, 40.6 leaves it alone and 41.5 raises it to 42.
    if (natural > memory.minimum + 1) {
        memory.minimum = static_cast<int>(std::ceil(natural));
    }
    const int height =
        RowLayout::itemHeight(layout.bar.has_value(), std::max<double>(natural, memory.minimum));
    // The old height must be read before set() replaces it. The signed difference tells callers
    // whether rows below moved and by how much.
    const int change = height - m_heights.height(row);
    m_heights.set(row, height, true);
    return change;
}

std::pair<int, int> DownloadListView::shownRows() const {
    const int count = m_heights.count();
    if (count == 0) {
        return {-1, -1};
    }
    const int64_t top = verticalOffset();
    const int first = m_heights.rowAt(top);
    if (first < 0) {
        return {-1, -1};
    }
    // The last pixel in view, not the one after it: 500 pixels from offset 100 end at 599. A row
    // starting at 600 is therefore not counted as shown.
    int last = m_heights.rowAt(top + std::max(0, viewport()->height() - 1));
    if (last < 0) {
        // No row at that height means the rows end above the bottom of the view, so the last row
        // is the last shown.
        last = count - 1;
    }
    return {first, last};
}

void DownloadListView::measureShown() {
    // updateGeometries() and setOffset() can move the scroll bar, which leads through
    // scrollContentsBy() back here; the flag ends that inner call.
    if (m_measuring || m_heights.count() != m_list->rowCount()) {
        return;
    }
    m_measuring = true;
    bool changed = false;
    // Each pass measures one row, so this ends; the bound is a guard, not a
    // limit a list reaches.
    for (int pass = 0; pass < 1000; ++pass) {
        // Offset and bottom are read again on each pass, because measuring one row can move the
        // view and change which rows are in it.
        const int64_t offset = verticalOffset();
        const int64_t bottom = offset + viewport()->height();
        int unmeasured = -1;
        for (int row = std::max(0, m_heights.rowAt(offset));
             row < m_heights.count() && m_heights.top(row) < bottom; ++row) {
            if (!m_heights.measured(row)) {
                unmeasured = row;
                break;
            }
        }
        if (unmeasured < 0) {
            break;
        }
        const bool above = m_heights.top(unmeasured) < offset;
        const int change = measure(unmeasured);
        changed = true;
        if (change != 0) {
            updateGeometries();
            if (above) {
                // Moves the view by as much as the row grew. With the offset at 500, a row at 480
                // growing from 60 to 90 pushes the next row from 540 to 570; at offset 530 that
                // row still shows 40 pixels down. The range was updated just before, so the larger
                // value is not cut off.
                setOffset(offset + change);
            }
        }
    }
    m_measuring = false;
    if (changed) {
        viewport()->update();
    }
}

void DownloadListView::setOffset(int64_t offset) {
    // The flag keeps the scroll from starting a measurement. Its former value is put back, not
    // false, because measureShown() calls this while its own flag is set.
    const bool measuring = m_measuring;
    m_measuring = true;
    verticalScrollBar()->setValue(static_cast<int>(std::clamp<int64_t>(offset, 0, INT_MAX)));
    m_measuring = measuring;
}

int DownloadListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

// Viewport coordinates: a row partly above the view has a negative top. Empty for a row that
// m_heights does not hold yet.
QRect DownloadListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= m_heights.count()) {
        return {};
    }
    const int64_t y = m_heights.top(index.row()) - verticalOffset();
    return {0, static_cast<int>(y), viewport()->width(), m_heights.height(index.row())};
}

// Only the height of the point counts, as rows take the full width. Returns no index while heights
// and rows differ in count, so pointer events then find no item.
QModelIndex DownloadListView::indexAt(const QPoint& point) const {
    if (m_heights.count() != m_list->rowCount()) {
        return {};
    }
    const int row = m_heights.rowAt(static_cast<int64_t>(verticalOffset()) + point.y());
    return row < 0 ? QModelIndex() : m_list->index(row);
}

void DownloadListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.row() >= m_heights.count()) {
        return;
    }
    const int row = index.row();
    // Rows measured on the way may push the target again: a few rounds
    // settle it.
    for (int round = 0; round < 4; ++round) {
        // The target is measured first so that its place is worked out from its real height, and
        // the range is updated so the scroll bar can reach it.
        if (!m_heights.measured(row)) {
            measure(row);
            updateGeometries();
        }
        const int64_t top = m_heights.top(row);
        const int64_t height = m_heights.height(row);
        const int64_t shown = viewport()->height();
        const int64_t now = verticalOffset();
        int64_t offset = now;
        switch (hint) {
            case PositionAtTop:
                offset = top;
                break;
            case PositionAtBottom:
                offset = top + height - shown;
                break;
            case PositionAtCenter:
                offset = top - (shown - height) / 2;
                break;
            case EnsureVisible:
                // Scrolls by the least that shows the row. In a view 400 tall at offset 100, a row
                // at 480 with height 60 ends at 540, past 500, so the offset becomes 140.
                if (top < now) {
                    offset = top;
                } else if (top + height > now + shown) {
                    offset = top + height - shown;
                }
                break;
        }
        // Ends when the view is already in place, or when the wanted offset lies outside the range
        // and the view is at that end.
        if (offset == now ||
            std::clamp<int64_t>(offset, 0, verticalScrollBar()->maximum()) == now) {
            break;
        }
        // Unlike setOffset(), this leaves m_measuring alone, so the rows scrolled into view are
        // measured and the next round sees their real heights.
        verticalScrollBar()->setValue(static_cast<int>(std::clamp<int64_t>(offset, 0, INT_MAX)));
    }
}

void DownloadListView::doItemsLayout() {
    // The heights must be right before the base call, which updates the geometry from them.
    if (m_heights.count() != m_list->rowCount() || m_width != viewport()->width()) {
        estimateRows();
    }
    QAbstractItemView::doItemsLayout();
    measureShown();
}

void DownloadListView::reset() {
    QAbstractItemView::reset();
    // Status memories of rows no longer in the list go.
    for (auto it = m_memory.begin(); it != m_memory.end();) {
        // The application model is asked by identifier, not by row. erase() returns the following
        // entry, so either branch moves on by one.
        it = m_model.item(it->first) ? std::next(it) : m_memory.erase(it);
    }
    estimateRows();
    measureShown();
    updateGeometries();
}

void DownloadListView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    // The heights are extended only if that gives exactly the model's count: 10 heights and rows 3
    // to 5 inserted need a model of 13 rows. With any other count the positions cannot be relied
    // on, and all rows are estimated afresh.
    if (parent.isValid() || m_heights.count() + (end - start + 1) != m_list->rowCount()) {
        estimateRows();
    } else {
        for (int row = start; row <= end; ++row) {
            m_heights.insert(row, estimate());
        }
    }
    // What is painted meanwhile measures the rows it shows itself.
    m_layoutSoon.request();
    viewport()->update();
}

void DownloadListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    if (parent.isValid()) {
        return;
    }
    // Only the first run takes the anchor and queues the layout; later runs before afterRemoval()
    // just adjust the anchor.
    if (!m_removing) {
        m_removing = true;
        m_anchor = {};
        // The rows going may be of items already gone: they are known by
        // their identifiers alone.
        const int first = shownRows().first;
        if (const Uuid* id = m_visible.id(first)) {
            // The distance is zero or negative, since the first shown row starts at or above the
            // view's top: a row at 480 with the offset at 500 gives -20.
            m_anchor = {*id, first, m_heights.top(first) - verticalOffset()};
        }
        // The model still holds the rows: they are measured once it has let
        // them go.
        QMetaObject::invokeMethod(
            this, [this] { afterRemoval(); }, Qt::QueuedConnection);
    }
    // An anchor below the run moves up by its length: row 8 becomes row 5 when rows 2 to 4 go.
    if (m_anchor.id && m_anchor.row > end) {
        m_anchor.row -= end - start + 1;
    } else if (m_anchor.id && m_anchor.row >= start) {
        // A removed anchor hands over to the row after its run, which stays;
        // at the end of the list there is none, and the view keeps its end.
        const Uuid* next = m_visible.id(end + 1);
        m_anchor.id = next ? std::optional<Uuid>(*next) : std::nullopt;
        m_anchor.row = start;
    }
    // The heights go before the model lets go of its rows, so the counts differ until it does, and
    // methods that check them hold back. A run beyond the known heights is skipped here;
    // afterRemoval() then finds the mismatch and estimates afresh.
    if (end < m_heights.count()) {
        m_heights.remove(start, end);
    }
}

void DownloadListView::afterRemoval() {
    // Cleared first, so that the next removal takes an anchor of its own.
    m_removing = false;
    if (m_heights.count() != m_list->rowCount()) {
        estimateRows();
    }
    updateGeometries();
    const auto row = m_anchor.id ? m_visible.row(*m_anchor.id) : std::nullopt;
    if (row && *row < m_heights.count()) {
        // Puts the anchor back at its distance: with its top now at 300 and a distance of -20, the
        // offset is 320. Without an anchor the offset stays as the new range left it.
        setOffset(m_heights.top(*row) - m_anchor.y);
    }
    m_anchor = {};
    measureShown();
    updateGeometries();
    viewport()->update();
}

void DownloadListView::updateGeometries() {
    QAbstractItemView::updateGeometries();
    const int shown = viewport()->height();
    const int64_t total = m_heights.total();
    QScrollBar* bar = verticalScrollBar();
    bar->setSingleStep(24);
    bar->setPageStep(shown);
    // The largest offset puts the last row's end at the bottom of the view: 1000 pixels of rows in
    // a view of 400 give 600. Rows shorter than the view give 0, so nothing scrolls.
    bar->setRange(0, static_cast<int>(std::clamp<int64_t>(total - shown, 0, INT_MAX)));
    horizontalScrollBar()->setRange(0, 0);
}

void DownloadListView::scrollContentsBy(int dx, int dy) {
    QAbstractItemView::scrollContentsBy(dx, dy);
    // Rows that the scroll brought into view are measured before they are painted; during
    // setOffset() the flag makes this do nothing.
    measureShown();
}

// The base class requires this method; returning the current index unchanged means Qt's own key
// navigation moves nothing.
QModelIndex DownloadListView::moveCursor(CursorAction, Qt::KeyboardModifiers) {
    // The list's keys are handled by the list itself.
    return currentIndex();
}

void DownloadListView::setSelection(const QRect&, QItemSelectionModel::SelectionFlags) {
    // Selection lives in the application model.
}

QRegion DownloadListView::visualRegionForSelection(const QItemSelection&) const {
    // Empty because Qt's selection is not used; selectionMoved() repaints the rows concerned.
    return {};
}

}  // namespace kesto
