/*
 * Builds the services the sheets share and passes them, with the model's parts, to the presenter
 * and the settings window; the drop panel takes the parts alone. The destructor deletes both
 * windows in its body, while the members they were given still exist.
 */
#include "app/boot/sheet_wiring.h"

#include "app/model/app_model.h"
#include "app/sheets/drop_basket.h"
#include "app/sheets/file_panels.h"
#include "app/sheets/settings_window.h"
#include "app/sheets/sheet_presenter.h"
#include "app/sheets/smart_naming_status.h"

namespace kesto {

// The services are built from the panels and naming objects, so those must stay declared before
// them. The folder is read from the settings at each call, not fixed here.
SheetWiring::SheetWiring(AppModel& model)
    : m_parts(model.parts()),
      m_panels(std::make_unique<DialogPanels>(
          model.manager().defaults(),
          [&manager = model.manager()] { return manager.settings().downloadFolder; })),
      m_naming(std::make_unique<SmartNamingStatus>()),
      m_services{.panels = *m_panels,
                 .naming = *m_naming,
                 .keyring = NetworkSettings::systemKeyring(),
                 .places = BrowserConnectView::systemPlaces()} {}

SheetWiring::~SheetWiring() {
    // The windows opened through here use these services and parts: they go
    // first, and never outlive the application.
    delete SettingsWindow::current();
    delete DropBasket::panel();
}

void SheetWiring::attach(QWidget& window) {
    new SheetPresenter(m_parts, m_services, &window);
}

void SheetWiring::openSettings() {
    SettingsWindow::showFor(m_parts, m_services);
}

void SheetWiring::toggleDropPanel() {
    DropBasket::toggle(m_parts);
}

}  // namespace kesto
