#pragma once

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QPersistentModelIndex>
#include <QTimer>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/model/model_parts.h"
#include "app/model/once_per_turn.h"
#include "app/window/row_animations.h"
#include "app/window/row_heights.h"
#include "app/window/row_layout.h"
#include "core/support/uuid.h"

namespace kesto {

class AppModel;
class VisibleList;
class InterfaceState;
class Undo;
class DownloadListModel;

// The scrolling list of download rows: selection through the application
// model, one hovered row, clicks on the row's buttons, the item menu and the
// list's keys. Each row is as tall as its status text; rows are measured
// only when they come into view (the others count at an estimated height),
// so a list of 100,000 rows lays out the dozen it shows. The geometry is all
// its own, so it stands on the abstract item view: a list view's layout
// would measure every row. Rows are painted by DownloadRowDelegate, which
// gets each row's selected and hovered state in its option.
//
// Main thread.
class DownloadListView : public QAbstractItemView {
    Q_OBJECT
  public:
    DownloadListView(const ModelParts& parts, QWidget* parent = nullptr);

    // What the accessibility interface reads and moves: the rows and the
    // selection.
    VisibleList& visible() const { return m_visible; }
    InterfaceState& ui() const { return m_ui; }
    // What the rows' buttons act through.
    const ModelParts& parts() const { return m_parts; }
    DownloadListModel& listModel() const { return *m_list; }
    const std::optional<Uuid>& hovered() const { return m_hovered; }
    void setHovered(std::optional<Uuid> id);

    // The layout of the row at `index` as painted now.
    std::optional<RowLayout> layoutAt(const QModelIndex& index) const;
    bool isSelected(const Uuid& id) const;
    // Whether the tools of a row are shown.
    bool toolsShown(const Uuid& id) const;
    // Ends every row's movement at once (pictures).
    void settle();

    // Moves the selection by one row; false when the list is empty.
    bool move(int delta);

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;
    void reset() override;

  protected:
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // What a row keeps of its status place while it stays in the list: the
    // height of the tallest text seen at the place's width, so the row does
    // not jump when its text switches between a wrapped and a one-line form.
    struct StatusMemory {
        double width = 0;
        int minimum = 0;
        int state = -1;
        std::optional<std::string> error;
    };

    // The time the rows' movements are drawn at.
    double now() const { return static_cast<double>(m_clock.nsecsElapsed()) / 1e9; }
    // Every row at its estimated height for the current width.
    void estimateRows();
    int estimate() const;
    // Measures one row; the change of its height.
    int measure(int row);
    // Measures the rows in view until none is left unmeasured; rows that
    // grow above the top of the view move the view with them, so what is
    // shown stays in place.
    void measureShown();
    // The first and last rows that intersect the view (-1 when none).
    std::pair<int, int> shownRows() const;
    void setOffset(int64_t offset);

    // The item menu of the selected row, shown at that row (the keyboard's
    // way to it); nothing without a listed selection.
    void openMenuAtSelection();
    void updateRow(const std::optional<Uuid>& id);
    void frame();
    void animate();
    void selectionMoved();
    // Lays the view out after rows went, the anchor row where it was.
    void afterRemoval();

    // A press on a row's button, acted on when released over it.
    struct Press {
        QPersistentModelIndex index;
        RowLayout::Hit hit;
    };

    ModelParts m_parts;
    AppModel& m_model;
    VisibleList& m_visible;
    InterfaceState& m_ui;
    Undo& m_undo;
    DownloadListModel* m_list;
    std::optional<Uuid> m_hovered;
    std::optional<Uuid> m_selected;  // last painted selection, to repaint it
    RowHeights m_heights;
    std::unordered_map<Uuid, StatusMemory> m_memory;
    int m_width = -1;  // the width the rows were measured at
    bool m_measuring = false;
    // Runs only while something in the rows moves; each frame repaints the
    // moving rows alone.
    QTimer m_frames;
    QElapsedTimer m_clock;
    RowAnimations m_animations;
    Press m_press;
    // While rows are being removed: the row the view keeps where it was
    // (the first shown, or the first kept after it when it goes), where it
    // stands among the rows as they are now, its top's distance from the
    // view's top, and whether the layout after the removal is already asked
    // for. Runs of a large removal come one after another; the view is laid
    // out once, after the last.
    struct Anchor {
        std::optional<Uuid> id;
        int row = 0;
        int64_t y = 0;
    };
    Anchor m_anchor;
    bool m_removing = false;
    // Rows coming in are placed at once and the view laid out around them
    // once a frame: a batch of links inserts a row per turn, and each
    // layout reads the positions of a list that may hold 100,000 rows.
    OncePerTurn m_layoutSoon;
};

}  // namespace kesto
