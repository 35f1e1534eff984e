#pragma once

#include <QElapsedTimer>
#include <QListView>
#include <QPersistentModelIndex>
#include <QTimer>
#include <optional>

#include "app/window/row_animations.h"
#include "app/window/row_layout.h"
#include "core/support/uuid.h"

namespace kesto {

class AppModel;
class DownloadListModel;

// The scrolling list of download rows: selection through the application
// model, one hovered row, clicks on the row's buttons, the item menu and the
// list's keys.
class DownloadListView : public QListView {
    Q_OBJECT
  public:
    DownloadListView(AppModel& model, QWidget* parent = nullptr);

    AppModel& appModel() const { return m_model; }
    DownloadListModel& listModel() const { return *m_list; }
    const std::optional<Uuid>& hovered() const { return m_hovered; }
    void setHovered(std::optional<Uuid> id);

    // The layout of the row at `index` as painted now.
    std::optional<RowLayout> layoutAt(const QModelIndex& index) const;
    bool isSelected(const Uuid& id) const;
    // Whether the tools of a row are shown.
    bool toolsShown(const Uuid& id) const;
    // Where the moving stripe of unmeasured bars is (0 to 1).
    double stripePhase() const;
    // What moves in the rows, and the time its frames are drawn at.
    RowAnimations& animations() const { return m_animations; }
    double now() const { return static_cast<double>(m_clock.nsecsElapsed()) / 1e9; }
    // Ends every row's movement at once (pictures).
    void settle();

    // Moves the selection by one row; false when the list is empty.
    bool move(int delta);

  protected:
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
    void updateRow(const std::optional<Uuid>& id);
    void frame();
    void animate();
    void selectionMoved();

    // A press on a row's button, acted on when released over it.
    struct Press {
        QPersistentModelIndex index;
        RowLayout::Hit hit;
    };

    AppModel& m_model;
    DownloadListModel* m_list;
    std::optional<Uuid> m_hovered;
    std::optional<Uuid> m_selected;  // last painted selection, to repaint it
    int m_lines = 0;
    // Runs only while something in the rows moves; each frame repaints the
    // moving rows alone.
    QTimer m_frames;
    QElapsedTimer m_clock;
    mutable RowAnimations m_animations;
    Press m_press;
};

}  // namespace kesto
