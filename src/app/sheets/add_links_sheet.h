#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/interface_state.h"
#include "app/sheets/background_link_parser.h"
#include "core/support/url.h"
#include "core/support/uuid.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kesto {

class AppModel;
class DownloadManager;
class BackgroundWork;
class FilePanels;
class Intake;
struct ModelParts;

class ElidingLabel;
class LinksEditor;

// The sheet where links and batch patterns are pasted or typed, counted as
// they are typed, and handed to the model for adding into an optional folder.
// The text is parsed off the main thread (BackgroundLinkParser): the count
// and the add button follow each text once its parse is done, and the add
// action, when pressed before that, waits for it. Main thread only.
class AddLinksSheet : public QDialog {
    Q_OBJECT

  public:
    // `panels` ask for the folder and outlive the sheet.
    AddLinksSheet(const ModelParts& parts, FilePanels& panels,
                  const InterfaceState::AddRequest& request, QWidget* parent);

    // The links of a text: pattern lines expanded, other lines searched for
    // http(s) links; each link once, first occurrence kept.
    static std::vector<Url> parseLinks(std::string_view text);
    // The same, abandoned (nothing) as soon as `stale` says so, with whether
    // any line is a batch pattern; a long text's slices are read through
    // `spread`. Safe on any thread.
    static std::optional<BackgroundLinkParser::Parsed> parseText(std::string_view text,
                                                                 const std::function<bool()>& stale,
                                                                 const LinkFinder::Spread& spread);

    // What the sheet says for a number of links.
    struct Labels {
        std::string count;
        std::string button;
        bool enabled = false;
        bool good = false;  // the count reads as found, not as missing
    };
    static Labels labelsFor(size_t links);

    std::string text() const;
    void setText(const std::string& text);
    const std::optional<std::filesystem::path>& folder() const { return m_folder; }
    bool busy() const { return m_busy; }
    // The count and the button do not describe the current text yet.
    bool counting() const;
    const BackgroundLinkParser& parser() const { return *m_parser; }
    BackgroundLinkParser& parser() { return *m_parser; }

    // Runs the folder panel; a cancelled panel keeps the folder.
    void pickFolder();
    // The main action: counts the user's action once and adds the links.
    void addLinks();

    // Closing does not stop an add already pressed: a sheet that deletes
    // itself on close stays, hidden, until its text's links are handed on.
    void done(int result) override;

  private:
    void textEdited();
    void parsed(const BackgroundLinkParser::Ready& ready);
    void refresh();
    void showFolder();
    // Adds the links of the current text, whose parse is done.
    void startAdding();

    AppModel& m_model;
    DownloadManager& m_manager;
    BackgroundWork& m_background;
    Intake& m_intake;
    FilePanels& m_panels;
    bool m_fromClipboard = false;
    std::optional<std::filesystem::path> m_folder;
    bool m_busy = false;
    // The newest text handed to the parser, and the one the count shows.
    uint64_t m_generation = 0;
    uint64_t m_shownGeneration = 0;
    size_t m_links = 0;
    bool m_anyPattern = false;
    // The links the patterns gave when their bound stopped them, if it did.
    size_t m_patternBound = 0;
    // The add action came before the parse of the current text was done.
    bool m_addWhenParsed = false;
    // Closed meanwhile: the sheet goes once the links are handed on.
    bool m_deleteWhenHandedOn = false;
    std::unique_ptr<BackgroundLinkParser> m_parser;

    LinksEditor* m_editor = nullptr;
    QWidget* m_boundRow = nullptr;
    QLabel* m_boundLabel = nullptr;
    QLabel* m_count = nullptr;
    ElidingLabel* m_folderLabel = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_cancel = nullptr;
    QProgressBar* m_spinner = nullptr;
};

}  // namespace kesto
