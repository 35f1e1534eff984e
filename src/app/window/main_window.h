#pragma once

#include <QMainWindow>

#include "app/model/model_parts.h"

class QLabel;
class QLineEdit;
class QMimeData;
class QStackedWidget;
class QToolButton;

namespace kesto {

class AppModel;
class VisibleList;
class Intake;
class AfterDownload;
class InterfaceState;
class DownloadManager;
class AutoPauseBanner;
class DownloadList;
class Sidebar;
class ToastBar;
class ToastSlot;
class WindowRequests;

// The one drop handler of the main window and the floating drop panel: every
// URL of the drop (or a dropped text that is one URL) goes to the model as
// its own task. A drop is always accepted.
bool handleDrop(const ModelParts& parts, const QMimeData& data);

// The main window: sidebar, the download column (banner, dashboard, list,
// toast bar), the detail column, the toolbar with its search field, and the
// drop target. Main thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // `requests` opens what lives outside the window; it must outlive it.
    explicit MainWindow(const ModelParts& parts, WindowRequests* requests = nullptr,
                        QWidget* parent = nullptr);

    Sidebar& sidebar() const { return *m_sidebar; }
    DownloadList& list() const { return *m_list; }
    AutoPauseBanner& banner() const { return *m_banner; }
    ToastBar& toastBar() const;
    ToastSlot& toastSlot() const { return *m_toast; }
    QLineEdit& searchField() const { return *m_search; }
    bool dropHighlighted() const { return m_dropTarget; }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void buildToolbar();
    QWidget* buildInspector();
    void inspectorChanged();
    void selectionShown();
    void setDropTarget(bool on);
    // A normal window's size and place, frame included, within the room its
    // screen leaves beside the panels.
    void fitToScreen();

    // Handed on to the detail panel and the drop handler.
    ModelParts m_parts;
    AppModel& m_model;
    DownloadManager& m_manager;
    VisibleList& m_visible;
    InterfaceState& m_ui;
    Intake& m_intake;
    AfterDownload& m_afterDownload;
    // The window manager's frame has been seen, so the fit used its real size.
    bool m_framed = false;
    Sidebar* m_sidebar = nullptr;
    DownloadList* m_list = nullptr;
    AutoPauseBanner* m_banner = nullptr;
    ToastSlot* m_toast = nullptr;
    QLineEdit* m_search = nullptr;
    QWidget* m_inspector = nullptr;
    QStackedWidget* m_detail = nullptr;
    QLabel* m_placeholder = nullptr;
    QWidget* m_overlay = nullptr;
    bool m_dropTarget = false;
};

}  // namespace kesto
