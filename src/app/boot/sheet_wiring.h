#pragma once

#include <memory>

#include "app/model/model_parts.h"
#include "app/sheets/sheet_services.h"
#include "app/window/window_requests.h"

class QWidget;

namespace kesto {

class AppModel;
class DialogPanels;
class SmartNamingStatus;

// Joins the main window to the sheets layer: the window's requests open the
// settings window and the drop panel, and the sheets the model asks for open
// over the window. Owns the services the sheets are handed: the desktop's
// file panels (falling back to the settings' download folder), the smart
// naming check, the keyring and the browsers' places, and the settings window
// and the drop panel it opens. Main thread; lives as long as the window.
class SheetWiring : public WindowRequests {
  public:
    explicit SheetWiring(AppModel& model);
    ~SheetWiring() override;
    SheetWiring(const SheetWiring&) = delete;
    SheetWiring& operator=(const SheetWiring&) = delete;

    const SheetServices& services() const { return m_services; }

    // Presents the model's sheets over `window` (a child of it from then on).
    void attach(QWidget& window);

    void openSettings() override;
    void toggleDropPanel() override;

  private:
    ModelParts m_parts;
    std::unique_ptr<DialogPanels> m_panels;
    std::unique_ptr<SmartNamingStatus> m_naming;
    SheetServices m_services;
};

}  // namespace kesto
