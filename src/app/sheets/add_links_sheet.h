#pragma once

#include <QDialog>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/app_model.h"
#include "core/support/url.h"
#include "core/support/uuid.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kesto {

class ElidingLabel;

// The sheet where links and batch patterns are pasted or typed, counted as
// they are typed, and handed to the model for adding into an optional folder.
class AddLinksSheet : public QDialog {
    Q_OBJECT

  public:
    AddLinksSheet(AppModel& model, const InterfaceState::AddRequest& request, QWidget* parent);

    // The text's lines: broken at every line-break character (a CR LF pair
    // counts once), empty lines left out.
    static std::vector<std::string> splitLines(std::string_view text);
    // The links of a text: pattern lines expanded, other lines searched for
    // http(s) links; each link once, first occurrence kept.
    static std::vector<Url> parseLinks(std::string_view text);

    // What the sheet says for a number of links.
    struct Labels {
        std::string count;
        std::string button;
        bool enabled = false;
        bool good = false;  // the count reads as found, not as missing
    };
    static Labels labelsFor(size_t links);

    const Uuid& requestId() const { return m_requestId; }
    std::string text() const;
    void setText(const std::string& text);
    const std::optional<std::filesystem::path>& folder() const { return m_folder; }
    bool busy() const { return m_busy; }

    // Runs the folder panel; a cancelled panel keeps the folder.
    void pickFolder();
    // The main action: counts the user's action once and adds the links.
    void addLinks();

  private:
    void refresh();
    void showFolder();

    AppModel& m_model;
    Uuid m_requestId;
    bool m_fromClipboard = false;
    std::optional<std::filesystem::path> m_folder;
    bool m_busy = false;

    QPlainTextEdit* m_editor = nullptr;
    QLabel* m_count = nullptr;
    ElidingLabel* m_folderLabel = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_cancel = nullptr;
    QProgressBar* m_spinner = nullptr;
};

}  // namespace kesto
