#include "app/sheets/file_panels.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
#include <algorithm>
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

namespace {

// Qt's own dialog sizes the columns of its detail view from English samples
// ("128.88 GB", "10/29/81 02:02PM") and opens at a width that leaves the last
// one what remains, so sizes, types and dates as other locales write them are
// cut. This one widens those columns to such texts in the locale the view
// writes them in (the system's) and opens wide enough to show them whole.
class Dialog : public QFileDialog {
  public:
    using QFileDialog::QFileDialog;

  protected:
    void showEvent(QShowEvent* event) override {
        fitColumns();
        QFileDialog::showEvent(event);
    }

  private:
    void fitColumns() {
        auto* tree = findChild<QTreeView*>(QStringLiteral("treeView"));
        if (tree == nullptr) {
            return;
        }
        const QLocale locale = QLocale::system();
        QStringList sizes;
        for (int unit = 0; unit <= 4; ++unit) {
            // The widest figure of each unit: 1023.99 of it.
            const qint64 scale = qint64{1} << (10 * unit);
            sizes << locale.formattedDataSize(1023 * scale + (scale - 1));
        }
        QStringList types = {QCoreApplication::translate("QAbstractFileIconProvider", "Folder",
                                                         "All other platforms")};
        const QMimeDatabase mimes;
        for (const char* name :
             {"application/pdf", "text/plain", "application/zip", "application/x-cd-image",
              "video/mp4", "audio/mpeg", "image/jpeg", "application/vnd.debian.binary-package"}) {
            types << mimes.mimeTypeForName(QString::fromLatin1(name)).comment();
        }
        QStringList dates;
        for (const QTime time : {QTime(10, 58), QTime(23, 58)}) {
            dates << locale.toString(QDateTime(QDate(2026, 12, 28), time), QLocale::ShortFormat);
        }
        QHeaderView* header = tree->header();
        const QStyle* style = tree->style();
        const QFontMetrics metrics(tree->font());
        // A cell's text keeps a focus frame's margin and a pixel each side.
        const int margin =
            2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) + 4;
        // A heading keeps the header's margins, and room for the sort mark.
        const int headerMargin = style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const int headingMargin =
            3 * headerMargin + style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header) + 4;
        const QFontMetrics headingMetrics(header->font());
        const QStringList* samples[] = {&sizes, &types, &dates};
        int needed = header->sectionSize(0);
        for (int section = 1; section <= 3 && section < header->count(); ++section) {
            int width = headingMetrics.horizontalAdvance(
                            tree->model()->headerData(section, Qt::Horizontal).toString()) +
                        headingMargin;
            for (const QString& text : *samples[section - 1]) {
                width = std::max(width, metrics.horizontalAdvance(text) + margin);
            }
            width = std::max(width, header->sectionSize(section));
            header->resizeSection(section, width);
            needed += width;
        }
        // Room for the scroll bar a long folder brings.
        needed += tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
        const int missing = needed - tree->viewport()->width();
        if (missing <= 0) {
            return;
        }
        // Wider by what is missing, about the same middle, on the screen.
        QRect place = geometry().adjusted(-missing / 2, 0, missing - missing / 2, 0);
        if (const QScreen* shown = screen()) {
            const QRect room = shown->availableGeometry();
            place.setWidth(std::min(place.width(), room.width()));
            place.moveLeft(std::clamp(place.left(), room.left(), room.right() + 1 - place.width()));
        }
        setGeometry(place);
    }
};

}  // namespace

DialogPanels::DialogPanels(UserDefaults& defaults, std::function<fs::path()> downloadFolder)
    : m_defaults(defaults), m_downloadFolder(std::move(downloadFolder)) {}

std::optional<fs::path> DialogPanels::run(QWidget* parent, const Panel& panel) {
    Dialog dialog(parent);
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
