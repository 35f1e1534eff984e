#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

class QWidget;

namespace kesto {

// The open and save panels the sheets run, behind one seam so that tests can
// answer them without a dialog. Every call is modal and returns none when the
// user cancels.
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
};

}  // namespace kesto
