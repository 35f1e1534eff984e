#pragma once

#include <QMenu>

#include "app/kit/quick_pill.h"

namespace kesto {

class AppModel;

// The dashboard pill that chooses what happens once every download is done.
class WhenDoneMenu : public QuickPill {
    Q_OBJECT

  public:
    WhenDoneMenu(AppModel& model, QWidget* parent = nullptr);
    void refresh();
    QMenu& menu() { return m_menu; }
    void rebuildMenu();

  private:
    AppModel& m_model;
    QMenu m_menu;
};

}  // namespace kesto
