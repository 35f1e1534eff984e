#pragma once

#include "app/sheets/browser_connect_view.h"
#include "app/sheets/network_settings.h"

namespace kesto {

class FilePanels;
class SmartNamingStatus;

// What the sheets use beyond the model's parts: the file panels, whether
// smart naming has a model, the keyring and where browsers are found. Boot
// hands in the desktop's, tests their own; what is referred to outlives
// every sheet. Main thread.
struct SheetServices {
    FilePanels& panels;
    SmartNamingStatus& naming;
    NetworkSettings::Keyring keyring;
    BrowserConnectView::Places places;
};

}  // namespace kesto
