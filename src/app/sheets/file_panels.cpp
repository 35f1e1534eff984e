#include "app/sheets/file_panels.h"

#include <QFileDialog>

namespace kesto {

namespace {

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
    return std::filesystem::path(files.front().toStdString());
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

}  // namespace kesto
