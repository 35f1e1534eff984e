#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "core/support/uuid.h"

namespace kesto {

// What the window shows besides the list: the selected item, the inspector,
// which sheet is up, the speed graph's samples and the browsers connected.
// Views read and set these fields; nothing here acts on downloads.
//
// Main thread only. Fields notify through their signal only when a new
// value differs; `addSheet` always notifies.
class InterfaceState : public QObject {
    Q_OBJECT

  public:
    // One opening of the add-links sheet.
    struct AddRequest {
        Uuid id;  // fresh for every request, so the sheet opens anew
        std::string text;
        bool fromClipboard = false;
    };

    explicit InterfaceState(QObject* parent = nullptr);

    const std::optional<Uuid>& selection() const { return m_selection; }
    void setSelection(std::optional<Uuid> value);
    bool showInspector() const { return m_showInspector; }
    void setShowInspector(bool value);
    const std::optional<AddRequest>& addSheet() const { return m_addSheet; }
    void setAddSheet(std::optional<AddRequest> value);
    const std::optional<Uuid>& newLinkFor() const { return m_newLinkFor; }
    void setNewLinkFor(std::optional<Uuid> value);
    bool showOnboarding() const { return m_showOnboarding; }
    void setShowOnboarding(bool value);
    bool showSchedule() const { return m_showSchedule; }
    void setShowSchedule(bool value);
    bool showGrabber() const { return m_showGrabber; }
    void setShowGrabber(bool value);
    // Total speed in bytes per second, one sample a second, oldest first.
    const std::vector<double>& speedHistory() const { return m_speedHistory; }
    void setSpeedHistory(std::vector<double> value);
    const std::vector<std::string>& connectedBrowsers() const { return m_connectedBrowsers; }
    void setConnectedBrowsers(std::vector<std::string> value);

  Q_SIGNALS:
    void selectionChanged();
    void showInspectorChanged();
    void addSheetChanged();
    void newLinkForChanged();
    void showOnboardingChanged();
    void showScheduleChanged();
    void showGrabberChanged();
    void speedHistoryChanged();
    void connectedBrowsersChanged();

  private:
    std::optional<Uuid> m_selection;
    bool m_showInspector = true;
    std::optional<AddRequest> m_addSheet;
    std::optional<Uuid> m_newLinkFor;
    bool m_showOnboarding = false;
    bool m_showSchedule = false;
    bool m_showGrabber = false;
    std::vector<double> m_speedHistory = std::vector<double>(90, 0.0);
    std::vector<std::string> m_connectedBrowsers;
};

}  // namespace kesto
