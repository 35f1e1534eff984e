#pragma once

#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QStringView>
#include <QWidget>
#include <string>
#include <vector>

class QMimeData;
class QVariantAnimation;

namespace kesto {

class Intake;
class DownloadManager;
class DesktopServices;
struct ModelParts;

// The small round panel that floats above other windows and takes links
// dropped from anywhere. It shows the total speed while something downloads,
// is moved by dragging, remembers where it was put and opens the window on a
// double click.
class DropBasket : public QWidget {
    Q_OBJECT

  public:
    // The largest .webloc file read from a drop.
    static constexpr qint64 maxWeblocBytes = 1 << 20;

    // Shows the panel (made on first use) or hides it, and remembers which.
    static void toggle(const ModelParts& parts);
    // The panel, once made. It keeps whether it is shown and its place in
    // the manager's defaults.
    static DropBasket* panel();

    // The links a drop carries that the application takes: web links, and
    // .webloc files that are regular files of at most 1 MiB.
    static std::vector<std::string> linksIn(const QMimeData& data);
    // Hands a drop's links to the model; how many were taken.
    static size_t takeDrop(Intake& intake, const QMimeData& data);

    // Without a compositor an X11 window manager draws the translucent
    // panel on black: the panel is then cut to its round body instead.
    static bool needsRoundMask(QStringView platform, bool compositing);
    // The body's outline at `scale`, centred in the panel: the window mask.
    static QRegion roundMask(double scale);

    explicit DropBasket(const ModelParts& parts);

    bool target() const { return m_target; }
    // The hovered look (drags and the screenshots).
    void setTarget(bool target);
    // The body's size as drawn now: 1.1 while a drag targets it, springing
    // back to 1 afterwards.
    double scale() const { return m_scale; }
    // The caption under the arrow: the speed while something runs.
    QString caption() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // Hides the panel and remembers its place and that it is hidden.
    void putAway();
    void place();
    void savePlace();
    void joinAllWorkspaces();
    // Whether a compositing manager runs on the panel's X11 screen (true
    // off X11, where the platform blends windows itself).
    bool compositing();
    void updateMask();

    DownloadManager& m_manager;
    DesktopServices& m_desktop;
    Intake& m_intake;
    bool m_target = false;
    double m_scale = 1.0;
    QVariantAnimation* m_grow = nullptr;
    QPoint m_pressOffset;
    bool m_pressed = false;
    bool m_masked = false;
};

}  // namespace kesto
