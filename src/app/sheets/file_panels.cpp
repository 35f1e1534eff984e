#include "app/sheets/file_panels.h"

#include <QFileDialog>
#include <system_error>

#include "core/support/paths.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

const std::string lastFolderKey = "lastPanelFolder";

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

// What one panel asks for; every panel runs the same way.
struct DialogPanels::Panel {
    QFileDialog::FileMode mode = QFileDialog::ExistingFile;
    QFileDialog::AcceptMode accept = QFileDialog::AcceptOpen;
    QString prompt{};  // the confirm button's title (empty: the dialog's own)
    QStringList nameFilters{};
    QString suggestedName{};
};

DialogPanels::DialogPanels(UserDefaults& defaults, std::function<fs::path()> downloadFolder)
    : m_defaults(defaults), m_downloadFolder(std::move(downloadFolder)) {}

std::optional<fs::path> DialogPanels::run(QWidget* parent, const Panel& panel) {
    QFileDialog dialog(parent);
    dialog.setDirectory(QString::fromStdString(startFolder().string()));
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
    remember(chosen, panel.mode == QFileDialog::Directory);
    return chosen;
}

std::optional<fs::path> DialogPanels::chooseFolder(QWidget* parent, const QString& prompt) {
    return run(parent, {.mode = QFileDialog::Directory, .prompt = prompt});
}

std::optional<fs::path> DialogPanels::openFile(QWidget* parent, const QString& prompt,
                                               const QStringList& nameFilters) {
    return run(parent, {.prompt = prompt, .nameFilters = nameFilters});
}

std::optional<fs::path> DialogPanels::saveFile(QWidget* parent, const QString& suggestedName,
                                               const QStringList& nameFilters) {
    return run(parent, {.mode = QFileDialog::AnyFile,
                        .accept = QFileDialog::AcceptSave,
                        .nameFilters = nameFilters,
                        .suggestedName = suggestedName});
}

fs::path DialogPanels::startFolder() const {
    if (auto last = m_defaults.string(lastFolderKey); last && isFolder(*last)) {
        return *last;
    }
    fs::path downloads = m_downloadFolder ? m_downloadFolder() : fs::path();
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

void DialogPanels::remember(const fs::path& chosen, bool isFolder) {
    const fs::path folder = isFolder ? chosen : chosen.parent_path();
    if (!folder.empty()) {
        m_defaults.set(lastFolderKey, folder.string());
    }
}

}  // namespace kesto
