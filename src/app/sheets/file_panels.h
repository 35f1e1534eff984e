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
// answer them without a dialog (boot hands the sheets the desktop's). Every
// call is modal and returns none when the user cancels. Main thread.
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
};

// The desktop's panels (QFileDialog). Main thread.
class DialogPanels : public FilePanels {
  public:
    // `defaults` keeps the folder last used and outlives the panels;
    // `downloadFolder` gives the settings' download folder (empty: the
    // user's).
    DialogPanels(UserDefaults& defaults, std::function<std::filesystem::path()> downloadFolder);

    std::optional<std::filesystem::path> chooseFolder(QWidget* parent,
                                                      const QString& prompt) override;
    std::optional<std::filesystem::path> openFile(QWidget* parent, const QString& prompt,
                                                  const QStringList& nameFilters) override;
    std::optional<std::filesystem::path> saveFile(QWidget* parent, const QString& suggestedName,
                                                  const QStringList& nameFilters) override;

    // Where the dialogs open: the folder last used in one while it still
    // exists, else the download folder. Never the program's working folder,
    // which is wherever it was started from.
    std::filesystem::path startFolder() const;

  private:
    struct Panel;
    std::optional<std::filesystem::path> run(QWidget* parent, const Panel& panel);
    // Remembers the folder of what the user chose: a chosen folder itself,
    // a file's parent.
    void remember(const std::filesystem::path& chosen, bool isFolder);

    UserDefaults& m_defaults;
    std::function<std::filesystem::path()> m_downloadFolder;
};

}  // namespace kesto
