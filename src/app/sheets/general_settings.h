#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

namespace kesto {

class AppModel;
class BrowserConnectView;
class SettingsBinder;

// The first settings tab: connecting browsers and where finished files go.
// (Linux packages are updated by the package manager, so there is no
// updater section.)
class GeneralSettings : public QWidget {
    Q_OBJECT

  public:
    // Asks the user for a folder; none when cancelled. Tests put their own in.
    using FolderChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;
    static void setFolderChooser(FolderChooser chooser);

    explicit GeneralSettings(AppModel& model, QWidget* parent = nullptr);

    BrowserConnectView* browsers() const { return m_browsers; }
    // The "change" button's action.
    void chooseFolder();

  private:
    AppModel& m_model;
    SettingsBinder* m_binder = nullptr;
    BrowserConnectView* m_browsers = nullptr;
};

}  // namespace kesto
