#pragma once

#include <QMenu>
#include <string>
#include <vector>

#include "app/window/quick_pill.h"

namespace kesto {

class AppModel;

// The dashboard pill that chooses what happens once every download is done.
class WhenDoneMenu : public QuickPill {
    Q_OBJECT

  public:
    struct Option {
        std::string id;     // the stored value
        std::string title;  // in the interface language
        std::string symbol;
    };
    // In menu order; titles are taken in the language of the first use.
    static const std::vector<Option>& options();
    // The entry of an identifier; the first stands in for an unknown one.
    static const Option& option(const std::string& id);

    WhenDoneMenu(AppModel& model, QWidget* parent = nullptr);
    void refresh();
    QMenu& menu() { return m_menu; }
    void rebuildMenu();

  private:
    AppModel& m_model;
    QMenu m_menu;
};

}  // namespace kesto
