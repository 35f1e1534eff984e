#pragma once

#include <QObject>
#include <QPointer>
#include <optional>

#include "app/model/model_parts.h"
#include "app/sheets/sheet_services.h"
#include "core/support/uuid.h"

class QDialog;
class QWidget;

namespace kesto {

class InterfaceState;

// Opens the sheet each of the model's sheet fields asks for, as a
// window-modal dialog over the main window, and sets the field back when the
// dialog closes. Setting a field to none closes its sheet.
class SheetPresenter : public QObject {
    Q_OBJECT

  public:
    enum class Sheet { add, newLink, grabber, onboarding, schedule };

    // `window` is the main window; the presenter lives as its child.
    SheetPresenter(const ModelParts& parts, SheetServices services, QWidget* window);

    // The open dialog of a kind; null when none is open.
    QDialog* dialog(Sheet sheet) const;

  private:
    void addChanged();
    void newLinkChanged();
    void flagChanged(Sheet sheet, bool shown);
    void present(Sheet sheet, QDialog* dialog);
    void close(Sheet sheet);
    void closed(Sheet sheet, QDialog* dialog);
    QPointer<QDialog>& slot(Sheet sheet);

    // Handed on to the sheets.
    ModelParts m_parts;
    SheetServices m_services;
    InterfaceState& m_ui;
    QWidget* m_window;
    QPointer<QDialog> m_add;
    std::optional<Uuid> m_addRequest;
    QPointer<QDialog> m_newLink;
    std::optional<Uuid> m_newLinkItem;
    QPointer<QDialog> m_grabber;
    QPointer<QDialog> m_onboarding;
    QPointer<QDialog> m_schedule;
};

}  // namespace kesto
