#pragma once

#include "app/kit/choice_pill.h"

namespace kesto {

class DownloadManager;

// The dashboard pill that chooses what happens once every download is done.
// Main thread; the dashboard shows the setting again when it changes.
class WhenDoneMenu : public ChoicePill {
    Q_OBJECT

  public:
    WhenDoneMenu(DownloadManager& manager, QWidget* parent = nullptr);
};

}  // namespace kesto
