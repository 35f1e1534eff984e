#pragma once

#include "app/window/window_requests.h"

class QWidget;

namespace kesto {

class AppModel;

// Joins the main window to the sheets layer: the window's requests open the
// settings window and the drop panel, and the sheets the model asks for open
// over the window; file dialogs fall back to the settings' download folder.
// Main thread; lives as long as the window.
class SheetWiring : public WindowRequests {
  public:
    explicit SheetWiring(AppModel& model);
    ~SheetWiring() override;
    SheetWiring(const SheetWiring&) = delete;
    SheetWiring& operator=(const SheetWiring&) = delete;

    // Presents the model's sheets over `window` (a child of it from then on).
    void attach(QWidget& window);

    void openSettings() override;
    void toggleDropPanel() override;

  private:
    AppModel& m_model;
};

}  // namespace kesto
