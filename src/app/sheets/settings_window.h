#pragma once

#include <QKeySequence>
#include <QSize>
#include <QString>
#include <QWidget>

class QTabWidget;

namespace kesto {

class AppModel;
struct ModelParts;
struct SheetServices;

// The one settings window: a non-modal top-level window with three tabs
// that edit the manager's settings record directly (no save or cancel). It
// always opens on the general tab and takes each tab's own size, or the
// height the screen has room for, wholly on the screen.
class SettingsWindow : public QWidget {
    Q_OBJECT

  public:
    // Opens the window, or brings the open one forward; what `services`
    // refer to outlives it.
    static SettingsWindow* showFor(const ModelParts& parts, const SheetServices& services);
    // The open window, if any.
    static SettingsWindow* current();
    // The key that opens it (the shell's menu item carries it).
    static QKeySequence shortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Comma); }

    // "general", "downloads" or "network".
    QString tab() const;
    void setTab(const QString& tag);
    // The window's size for a tab.
    static QSize sizeFor(const QString& tag);

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    SettingsWindow(const ModelParts& parts, const SheetServices& services);
    // The tab's size, less what the screen lacks.
    void fit();
    // Centres the window, frame included, in the screen's free room.
    void placeOnScreen();

    AppModel& m_model;
    QTabWidget* m_tabs = nullptr;
    bool m_framed = false;
};

}  // namespace kesto
