#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "core/model/download_item.h"
#include "core/support/uuid.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kesto {

class DownloadManager;
class DesktopServices;
class Intake;
struct ModelParts;

// Gives a download whose link expired (or that failed or was paused) a fresh
// link to the same file, so that it goes on from the bytes it has.
class NewLinkSheet : public QDialog {
    Q_OBJECT

  public:
    NewLinkSheet(const ModelParts& parts, const Uuid& id, QWidget* parent);

    const Uuid& itemId() const { return m_id; }
    std::string text() const;
    void setText(const std::string& text);
    const std::optional<std::string>& error() const { return m_error; }
    bool busy() const { return m_busy; }

    // Hands the typed link to the model; the sheet closes when it was taken
    // and shows the model's message otherwise.
    void submit();
    // Opens the item's source page in the browser (web pages only).
    void openSourcePage();

  private:
    void refresh();
    const DownloadItem* item() const;

    DownloadManager& m_manager;
    DesktopServices& m_desktop;
    Intake& m_intake;
    Uuid m_id;
    std::optional<std::string> m_error;
    bool m_busy = false;

    QWidget* m_note = nullptr;
    QLabel* m_explanation = nullptr;
    QPushButton* m_openPage = nullptr;
    QLineEdit* m_field = nullptr;
    QWidget* m_errorRow = nullptr;
    QLabel* m_errorLabel = nullptr;
    QPushButton* m_submit = nullptr;
    QProgressBar* m_spinner = nullptr;
};

}  // namespace kesto
