#include "app/boot/sheet_wiring.h"

#include "app/model/app_model.h"
#include "app/sheets/drop_basket.h"
#include "app/sheets/file_panels.h"
#include "app/sheets/settings_window.h"
#include "app/sheets/sheet_presenter.h"

namespace kesto {

SheetWiring::SheetWiring(AppModel& model) : m_model(model) {
    FilePanels::useFolders(nullptr, [&model] { return model.manager().settings().downloadFolder; });
}

SheetWiring::~SheetWiring() {
    FilePanels::useFolders(nullptr, {});
}

void SheetWiring::attach(QWidget& window) {
    new SheetPresenter(m_model, &window);
}

void SheetWiring::openSettings() {
    SettingsWindow::showFor(m_model);
}

void SheetWiring::toggleDropPanel() {
    DropBasket::toggle(m_model);
}

}  // namespace kesto
