/*
 * Turns the sheet fields of the interface state into dialogs and back. A change signal leads to a
 * handler that closes the sheet's slot or builds a dialog for present(); when the dialog finishes,
 * closed() empties the slot and resets the field. The slot also tells who ended a dialog: close()
 * empties it before rejecting, so closed() resets the field only for a dialog that ended by
 * itself.
 */
#include "app/sheets/sheet_presenter.h"

#include <QDialog>
#include <QWidget>

#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/new_link_sheet.h"
#include "app/sheets/onboarding_sheet.h"
#include "app/sheets/schedule_sheet.h"
#include "app/sheets/site_grabber_sheet.h"

namespace kesto {

SheetPresenter::SheetPresenter(const ModelParts& parts, SheetServices services, QWidget* window)
    : QObject(window),
      m_parts(parts),
      m_services(std::move(services)),
      m_ui(parts.ui),
      m_window(window) {
    connect(&parts.ui, &InterfaceState::addSheetChanged, this, &SheetPresenter::addChanged);
    connect(&parts.ui, &InterfaceState::newLinkForChanged, this, &SheetPresenter::newLinkChanged);
    connect(&parts.ui, &InterfaceState::showGrabberChanged, this,
            [this] { flagChanged(Sheet::grabber, m_ui.showGrabber()); });
    connect(&parts.ui, &InterfaceState::showOnboardingChanged, this,
            [this] { flagChanged(Sheet::onboarding, m_ui.showOnboarding()); });
    connect(&parts.ui, &InterfaceState::showScheduleChanged, this,
            [this] { flagChanged(Sheet::schedule, m_ui.showSchedule()); });
    // Fields set before the window existed (a first-run guide, an add
    // request from the command line) are shown now.
    addChanged();
    newLinkChanged();
    flagChanged(Sheet::grabber, parts.ui.showGrabber());
    flagChanged(Sheet::onboarding, parts.ui.showOnboarding());
    flagChanged(Sheet::schedule, parts.ui.showSchedule());
}

// Returns the slot itself, so that callers can assign to it as well as read it.
QPointer<QDialog>& SheetPresenter::slot(Sheet sheet) {
    switch (sheet) {
        case Sheet::add:
            return m_add;
        case Sheet::newLink:
            return m_newLink;
        case Sheet::grabber:
            return m_grabber;
        case Sheet::onboarding:
            return m_onboarding;
        case Sheet::schedule:
            break;
    }
    return m_schedule;
}

QDialog* SheetPresenter::dialog(Sheet sheet) const {
    // slot() is not const because it hands out a writable reference; here the pointer is only
    // read.
    return const_cast<SheetPresenter*>(this)->slot(sheet).data();
}

void SheetPresenter::addChanged() {
    const auto& request = m_ui.addSheet();
    if (!request) {
        // Forgotten together with the sheet, so no id outlives the dialog it was kept for.
        m_addRequest.reset();
        close(Sheet::add);
        return;
    }
    // A new request opens a fresh sheet with fresh state.
    if (m_add && m_addRequest == request->id) {
        // The same request was reported again: the open sheet stays, with whatever was typed into
        // it.
        return;
    }
    // The old dialog's closed() finds its slot empty and returns early, so the model's field still
    // holds the new request, which is read below.
    close(Sheet::add);
    m_addRequest = request->id;
    present(Sheet::add, new AddLinksSheet(m_parts, m_services.panels, *request, m_window));
}

void SheetPresenter::newLinkChanged() {
    const auto& id = m_ui.newLinkFor();
    if (!id) {
        m_newLinkItem.reset();
        close(Sheet::newLink);
        return;
    }
    // Both parts matter: the same item keeps its open sheet, but if that dialog is gone, the item
    // gets a new one.
    if (m_newLink && m_newLinkItem == *id) {
        return;
    }
    close(Sheet::newLink);
    m_newLinkItem = *id;
    present(Sheet::newLink, new NewLinkSheet(m_parts, *id, m_window));
}

// Serves the sheets that are simply on or off. Setting a flag that is already on leaves the open
// dialog untouched.
void SheetPresenter::flagChanged(Sheet sheet, bool shown) {
    if (!shown) {
        close(sheet);
        return;
    }
    if (slot(sheet)) {
        return;
    }
    QDialog* made = nullptr;
    switch (sheet) {
        case Sheet::grabber:
            made = new SiteGrabberSheet(m_parts, m_window);
            break;
        case Sheet::onboarding:
            made = new OnboardingSheet(m_parts, m_services.places, m_window);
            break;
        case Sheet::schedule:
            made = new ScheduleSheet(m_parts, m_window);
            break;
        // These two need a request or an item to work on, so their own handlers build them; `made`
        // stays null here.
        case Sheet::add:
        case Sheet::newLink:
            break;
    }
    if (made) {
        present(sheet, made);
    }
}

void SheetPresenter::present(Sheet sheet, QDialog* dialog) {
    // The slot is filled before the dialog opens, because closed() compares against it to know the
    // dialog as the current one.
    slot(sheet) = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // `dialog` is captured only to be compared in closed(), which doesn't dereference it.
    connect(dialog, &QDialog::finished, this, [this, sheet, dialog] { closed(sheet, dialog); });
    // open() returns at once instead of waiting for the user; the end is reported through
    // finished.
    dialog->open();
}

// Closes a sheet from the program's side. reject() emits finished before it returns, so closed()
// runs inside this call; with the slot already null it leaves the model alone. An empty slot makes
// this do nothing.
void SheetPresenter::close(Sheet sheet) {
    if (QPointer<QDialog> open = slot(sheet)) {
        slot(sheet) = nullptr;
        open->reject();
    }
}

void SheetPresenter::closed(Sheet sheet, QDialog* dialog) {
    // Only the sheet still shown resets its field: one replaced by a newer
    // request must not close the newer one.
    if (slot(sheet) != dialog) {
        return;
    }
    // Emptied before the model is told. When the schedule is dismissed, setShowSchedule(false) can
    // signal back into flagChanged(), whose close() then finds nothing to reject.
    slot(sheet) = nullptr;
    switch (sheet) {
        case Sheet::add:
            m_addRequest.reset();
            m_ui.setAddSheet(std::nullopt);
            break;
        case Sheet::newLink:
            m_newLinkItem.reset();
            m_ui.setNewLinkFor(std::nullopt);
            break;
        case Sheet::grabber:
            m_ui.setShowGrabber(false);
            break;
        case Sheet::onboarding:
            m_ui.setShowOnboarding(false);
            break;
        case Sheet::schedule:
            m_ui.setShowSchedule(false);
            break;
    }
}

}  // namespace kesto
