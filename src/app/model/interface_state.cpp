/*
 * Stores the window's view state and announces changes through Qt signals, one for each field, so
 * that a view can follow a single field without polling the others.
 */
#include "app/model/interface_state.h"

namespace kesto {

namespace {

// The field is written before the signal goes out, so a slot that calls the getter sees the new
// value, and a slot that sets the same value again ends at the comparison instead of looping.
template <typename T, typename Signal>
void assign(InterfaceState* state, T& field, T value, Signal signal) {
    if (field == value) {
        return;
    }
    field = std::move(value);
    Q_EMIT(state->*signal)();
}

}  // namespace

InterfaceState::InterfaceState(QObject* parent) : QObject(parent) {}

void InterfaceState::setSelection(std::optional<Uuid> value) {
    assign(this, m_selection, std::move(value), &InterfaceState::selectionChanged);
}

void InterfaceState::setShowInspector(bool value) {
    assign(this, m_showInspector, value, &InterfaceState::showInspectorChanged);
}

void InterfaceState::setAddSheet(std::optional<AddRequest> value) {
    // A request has no equality: every assignment is news.
    m_addSheet = std::move(value);
    Q_EMIT addSheetChanged();
}

void InterfaceState::setNewLinkFor(std::optional<Uuid> value) {
    assign(this, m_newLinkFor, std::move(value), &InterfaceState::newLinkForChanged);
}

void InterfaceState::setShowOnboarding(bool value) {
    assign(this, m_showOnboarding, value, &InterfaceState::showOnboardingChanged);
}

void InterfaceState::setShowSchedule(bool value) {
    assign(this, m_showSchedule, value, &InterfaceState::showScheduleChanged);
}

void InterfaceState::setShowGrabber(bool value) {
    assign(this, m_showGrabber, value, &InterfaceState::showGrabberChanged);
}

// The vectors are compared element by element: setting ninety zeros over the initial ninety zeros
// emits nothing, while one differing sample does.
void InterfaceState::setSpeedHistory(std::vector<double> value) {
    assign(this, m_speedHistory, std::move(value), &InterfaceState::speedHistoryChanged);
}

void InterfaceState::setConnectedBrowsers(std::vector<std::string> value) {
    assign(this, m_connectedBrowsers, std::move(value), &InterfaceState::connectedBrowsersChanged);
}

}  // namespace kesto
