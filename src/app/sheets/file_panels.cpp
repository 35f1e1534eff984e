#include "app/sheets/file_panels.h"

#include <QFileDialog>

namespace kesto {

namespace {

std::optional<std::filesystem::path> chosen(QFileDialog& dialog) {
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
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setLabelText(QFileDialog::Accept, prompt);
        return chosen(dialog);
    }

    std::optional<std::filesystem::path> openFile(QWidget* parent, const QString& prompt,
                                                  const QStringList& nameFilters) override {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilters(nameFilters);
        dialog.setLabelText(QFileDialog::Accept, prompt);
        return chosen(dialog);
    }

    std::optional<std::filesystem::path> saveFile(QWidget* parent, const QString& suggestedName,
                                                  const QStringList& nameFilters) override {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters(nameFilters);
        dialog.selectFile(suggestedName);
        return chosen(dialog);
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
