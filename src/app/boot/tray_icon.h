#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>

#include "app/model/once_per_turn.h"

namespace kesto {

class AppModel;

// The status icon: present while the program runs, its tooltip the tray
// label ("↓ speed" while something downloads) and the queue's count, a click
// shows the window. The menu's content is filled by the program. The tooltip
// follows the list's changes once a frame at most; a new count at once.
class TrayIcon : public QObject {
    Q_OBJECT

  public:
    TrayIcon(AppModel& model, std::function<void()> showWindow, QObject* parent = nullptr);
    ~TrayIcon() override;

    QMenu& menu() { return m_menu; }
    QSystemTrayIcon& icon() { return m_icon; }
    void setBadge(std::optional<int> count);
    // The label of the icon: "↓ " and the total speed while an item is
    // active, else the program's name.
    QString label() const;
    QString toolTip() const { return m_icon.toolTip(); }

  private:
    void refresh();

    AppModel& m_model;
    std::function<void()> m_showWindow;
    QMenu m_menu;
    QSystemTrayIcon m_icon;
    std::optional<int> m_badge;
    OncePerTurn m_refreshSoon;
};

}  // namespace kesto
