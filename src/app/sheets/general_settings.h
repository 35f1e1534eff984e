#pragma once

#include <QWidget>

#include "app/sheets/browser_connect_view.h"

namespace kesto {

struct ModelParts;
class FilePanels;
class SettingsBinder;

// The first settings tab: connecting browsers and where finished files go.
// (Linux packages are updated by the package manager, so there is no
// updater section.)
class GeneralSettings : public QWidget {
    Q_OBJECT

  public:
    // `panels` ask for the download folder and outlive the tab; `places`
    // are where the browsers' view looks.
    GeneralSettings(const ModelParts& parts, FilePanels& panels, BrowserConnectView::Places places,
                    QWidget* parent = nullptr);

    BrowserConnectView* browsers() const { return m_browsers; }
    // The "change" button's action.
    void chooseFolder();

  private:
    FilePanels& m_panels;
    SettingsBinder* m_binder = nullptr;
    BrowserConnectView* m_browsers = nullptr;
};

}  // namespace kesto
