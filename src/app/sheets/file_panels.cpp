#include "app/sheets/file_panels.h"

#include <QFileDialog>
#include <system_error>

#include "core/support/paths.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

const std::string lastFolderKey = "lastPanelFolder";

UserDefaults* g_defaults = nullptr;
std::function<fs::path()> g_downloadFolder;

UserDefaults& defaults() {
    return g_defaults ? *g_defaults : UserDefaults::standard();
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// What one panel asks for; every panel runs the same way.
struct Panel {
    QFileDialog::FileMode mode = QFileDialog::ExistingFile;
    QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
    QString prompt{};  // the confirm button's title (empty: the dialog's own)
    QStringList nameFilters{};
    QString suggestedName{};
};

std::optional<std::filesystem::path> run(QWidget* parent, const Panel& panel) {
    QFileDialog dialog(parent);
    dialog.setDirectory(QString::fromStdString(FilePanels::startFolder().string()));
    dialog.setFileMode(panel.mode);
    dialog.setAcceptMode(panel.accept);
    if (panel.mode == QFileDialog::Directory) {
        dialog.setOption(QFileDialog::ShowDirsOnly);
    }
    if (!panel.nameFilters.isEmpty()) {
        dialog.setNameFilters(panel.nameFilters);
    }
    if (!panel.prompt.isEmpty()) {
        dialog.setLabelText(QFileDialog::Accept, panel.prompt);
    }
    if (!panel.suggestedName.isEmpty()) {
        dialog.selectFile(panel.suggestedName);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) {
        return std::nullopt;
    }
    fs::path chosen(files.front().toStdString());
    FilePanels::remember(chosen, panel.mode == QFileDialog::Directory);
    return chosen;
}

class DialogPanels : public FilePanels {
  public:
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent,
                                                      const QString& prompt) override {
        return run(parent, {.mode = QFileDialog::Directory, .prompt = prompt});
    }

    std::optional<std::filesystem::path> openFile(QWidget* parent, const QString& prompt,
                                                  const QStringList& nameFilters) override {
        return run(parent, {.prompt = prompt, .nameFilters = nameFilters});
    }

    std::optional<std::filesystem::path> saveFile(QWidget* parent, const QString& suggestedName,
                                                  const QStringList& nameFilters) override {
        return run(parent, {.mode = QFileDialog::AnyFile,
                            .accept = QFileDialog::AcceptSave,
                            .nameFilters = nameFilters,
                            .suggestedName = suggestedName});
    }
};

FilePanels* g_replacement = nullptr;

}  // namespace

FilePanels& FilePanels::current() {
    static DialogPanels dialogs;
    return g_replacement ? *g_replacement : dialogs;
}

FilePanels* FilePanels::replace(FilePanels* panels) {
    FilePanels* previous = g_replacement;
    g_replacement = panels;
    return previous;
}

fs::path FilePanels::startFolder() {
    if (auto last = defaults().string(lastFolderKey); last && isFolder(*last)) {
        return *last;
    }
    fs::path downloads = g_downloadFolder ? g_downloadFolder() : fs::path();
    if (!isFolder(downloads)) {
        downloads = paths::downloads();
    }
    // A download folder not made yet: its nearest existing parent, so the
    // dialog still opens near it rather than in the working folder.
    while (!downloads.empty() && !isFolder(downloads) && downloads.has_parent_path() &&
           downloads.parent_path() != downloads) {
        downloads = downloads.parent_path();
    }
    return downloads;
}

void FilePanels::remember(const fs::path& chosen, bool isFolder) {
    const fs::path folder = isFolder ? chosen : chosen.parent_path();
    if (!folder.empty()) {
        defaults().set(lastFolderKey, folder.string());
    }
}

void FilePanels::useFolders(UserDefaults* store, std::function<fs::path()> downloadFolder) {
    g_defaults = store;
    g_downloadFolder = std::move(downloadFolder);
}

}  // namespace kesto
