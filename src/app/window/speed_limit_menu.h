#pragma once

#include <QMenu>
#include <array>
#include <cstdint>

#include "app/kit/quick_pill.h"

namespace kesto {

class AppModel;

// The dashboard pill that sets the global speed limit from a few presets.
class SpeedLimitMenu : public QuickPill {
    Q_OBJECT

  public:
    // KB/s of 1024 bytes; 0 is no limit.
    static constexpr std::array<int64_t, 7> presets = {0, 256, 512, 1024, 2048, 5120, 10240};

    SpeedLimitMenu(AppModel& model, QWidget* parent = nullptr);
    // Follows the settings (also when they change elsewhere).
    void refresh();
    // The menu as it would open now.
    QMenu& menu() { return m_menu; }
    void rebuildMenu();

  private:
    AppModel& m_model;
    QMenu m_menu;
};

}  // namespace kesto
