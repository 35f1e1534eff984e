#pragma once

#include "app/sheets/browser_connect_view.h"
#include "app/sheets/sheet_services.h"
#include "app/sheets/smart_naming_status.h"
#include "support/fake_file_panels.h"
#include "support/fake_keyring.h"

namespace kesto::test {

// What the sheets are handed in a test: panels that answer what the test
// chose, logins kept in memory, a smart-naming check of the test's own and
// the browsers of this machine (tests that care give their own places).
struct FakeSheetServices {
    FakeFilePanels panels;
    FakeKeyring keyring;
    SmartNamingStatus naming;
    BrowserConnectView::Places places = BrowserConnectView::systemPlaces();

    SheetServices services() {
        return {.panels = panels, .naming = naming, .keyring = keyring.keyring(), .places = places};
    }
};

}  // namespace kesto::test
