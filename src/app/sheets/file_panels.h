#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace kesto {

class UserDefaults;

// The open and save panels the sheets run, behind one seam so that tests can
// answer them without a dialog. Every call is modal and returns none when the
// user cancels. Main thread.
class FilePanels {
  public:
    virtual ~FilePanels() = default;

    // A folder (new folders may be made in the panel).
    virtual std::optional<std::filesystem::path> chooseFolder(QWidget* parent,
                                                              const QString& prompt) = 0;
    // One existing file matching the name filters.
    virtual std::optional<std::filesystem::path> openFile(QWidget* parent, const QString& prompt,
                                                          const QStringList& nameFilters) = 0;
    // A file to write, proposing `suggestedName`.
    virtual std::optional<std::filesystem::path> saveFile(QWidget* parent,
                                                          const QString& suggestedName,
                                                          const QStringList& nameFilters) = 0;

    // The panels in use: QFileDialog unless a test put its own in place.
    static FilePanels& current();
    // Puts `panels` in place (null restores QFileDialog); returns the previous one.
    static FilePanels* replace(FilePanels* panels);

    // Where the dialogs open: the folder last used in one (kept in the user
    // defaults) while it still exists, else the download folder. Never the
    // program's working folder, which is wherever it was started from.
    static std::filesystem::path startFolder();
    // Remembers the folder of what the user chose: a chosen folder itself,
    // a file's parent.
    static void remember(const std::filesystem::path& chosen, bool isFolder);
    // The store for the last folder and the download folder's source (the
    // settings'). Null and empty go back to the standard store and the
    // user's download folder.
    static void useFolders(UserDefaults* defaults,
                           std::function<std::filesystem::path()> downloadFolder);
};

}  // namespace kesto
