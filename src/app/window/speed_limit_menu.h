#pragma once

#include <array>
#include <cstdint>

#include "app/kit/choice_pill.h"

namespace kesto {

class DownloadManager;

// The dashboard pill that sets the global speed limit from a few presets.
// Main thread; the dashboard shows the setting again when it changes.
class SpeedLimitMenu : public ChoicePill {
    Q_OBJECT

  public:
    // KB/s of 1024 bytes; 0 is no limit.
    static constexpr std::array<int64_t, 7> presets = {0, 256, 512, 1024, 2048, 5120, 10240};

    SpeedLimitMenu(DownloadManager& manager, QWidget* parent = nullptr);
};

}  // namespace kesto
