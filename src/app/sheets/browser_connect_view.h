#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/sheets/browser_links.h"

class QLabel;

namespace kesto {

class DesktopServices;
class FlowButtons;

// Helps the user connect browsers: one button per Chromium-family browser
// found, which copies the unpacked extension out for a manual install, and a
// disabled one for Firefox. Shown in the general settings and the first-run
// guide. There is no Safari on Linux, so it has no Safari button.
class BrowserConnectView : public QWidget {
    Q_OBJECT

  public:
    // Where the view looks; tests give their own.
    struct Places {
        std::function<std::vector<BrowserLinks::Browser>()> browsers;
        std::function<std::optional<std::filesystem::path>()> source;
        std::filesystem::path destination;
    };
    static Places systemPlaces();

    // `desktop` opens the extensions page and the copied folder.
    BrowserConnectView(DesktopServices& desktop, Places places, QWidget* parent = nullptr);

    // Starts the manual install for a browser (any of them: the copy and the
    // extensions page are the same for all).
    void add(const BrowserLinks::Browser& browser);
    // Reads the installed browsers again.
    void refresh();

    bool manualShown() const;
    // The error of the last copy, when it failed.
    std::optional<QString> errorShown() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    DesktopServices& m_desktop;
    Places m_places;
    QWidget* m_buttons = nullptr;
    FlowButtons* m_flow = nullptr;
    QLabel* m_none = nullptr;
    QLabel* m_manual = nullptr;
    QLabel* m_error = nullptr;
    std::vector<BrowserLinks::Browser> m_shown;
    bool m_loaded = false;
};

}  // namespace kesto
