#include <gtest/gtest.h>
#include <sys/time.h>

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/boot/qt_translations.h"
#include "app/sheets/file_panels.h"
#include "core/model/localization.h"
#include "core/support/user_defaults.h"
#include "support/temp_dir.h"
#include "support/when_dialog_shows.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using test::whenDialogShows;

// The size Qt's header gives a section's heading, shown whole. Protected in
// Qt: reached through a member pointer, since the dialog's header is a plain
// QHeaderView and no object of this type.
struct HeadingSizes : QHeaderView {
    static constexpr auto sizeFromContents = &HeadingSizes::sectionSizeFromContents;
};

// What of the detail view a person cannot read whole: a column past the
// view's right edge, a heading or a cell wider than its column.
std::vector<std::string> cutTexts(QFileDialog& dialog, int rows) {
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (tree == nullptr || !tree->isVisible()) {
        return {"no detail view"};
    }
    const QAbstractItemModel* model = tree->model();
    // The folder is read in the background.
    if (!QTest::qWaitFor([&] { return model->rowCount(tree->rootIndex()) >= rows; }, 5000)) {
        return {"the folder was not read"};
    }
    QApplication::processEvents();
    const QHeaderView* header = tree->header();
    const QFontMetrics metrics(tree->font());
    const int margin =
        2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
    std::vector<std::string> cut;
    for (int section = 0; section < header->count(); ++section) {
        if (header->isSectionHidden(section)) {
            continue;
        }
        const QString heading = model->headerData(section, Qt::Horizontal).toString();
        const int width = header->sectionSize(section);
        if (header->sectionViewportPosition(section) + width > tree->viewport()->width()) {
            cut.push_back("column " + heading.toStdString() + " runs past the view");
        }
        if (section == 0) {
            continue;  // names are long or short; the dialog elides them in the middle
        }
        if ((header->*HeadingSizes::sizeFromContents)(section).width() > width) {
            cut.push_back("heading " + heading.toStdString());
        }
        for (int row = 0; row < model->rowCount(tree->rootIndex()); ++row) {
            const QString text = model->index(row, section, tree->rootIndex()).data().toString();
            if (metrics.horizontalAdvance(text) + margin > width) {
                cut.push_back(heading.toStdString() + ": " + text.toStdString());
            }
        }
    }
    return cut;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) {
        all += "\n  " + text;
    }
    return all;
}

// Qt's own open and save dialogs in the session's language, with sizes,
// types and dates as the user's locale writes them: every column shows its
// heading and its texts whole when the dialog opens.
TEST(FileDialogs, OpenShowingEveryColumnWhole) {
    const std::vector<QTranslator*> translators = QtTranslations::install(currentLanguage());
    test::TempDir dir;
    const fs::path downloads = dir.path() / "Downloads";
    fs::create_directories(downloads / "Video");
    const std::pair<const char*, std::uintmax_t> files[] = {
        {"bao-cao-quy-3.pdf", 12'900'000},
        {"danh-sach-tai.txt", 1'234},
        {"ubuntu-24.04-desktop-amd64.iso", 6'114'656'256},
    };
    // A morning in December, as a list made some days ago would show.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 17;
    when.tm_hour = 6;
    when.tm_min = 12;
    when.tm_isdst = -1;
    const timeval times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
    for (const auto& [name, size] : files) {
        std::ofstream(downloads / name) << name;
        fs::resize_file(downloads / name, size);  // sparse: nothing is written
        ASSERT_EQ(::utimes((downloads / name).c_str(), times), 0);
    }
    ASSERT_EQ(::utimes((downloads / "Video").c_str(), times), 0);
    UserDefaults defaults(dir.path() / "defaults.json");
    DialogPanels panels(defaults, [&] { return downloads; });

    std::vector<std::string> open;
    whenDialogShows([&](QFileDialog& dialog) { open = cutTexts(dialog, 4); },
                    std::chrono::seconds(10));
    panels.openFile(nullptr, QString::fromStdString(L("Nhập")), {});
    EXPECT_TRUE(open.empty()) << "open:" << joined(open);

    std::vector<std::string> save;
    whenDialogShows([&](QFileDialog& dialog) { save = cutTexts(dialog, 4); },
                    std::chrono::seconds(10));
    panels.saveFile(nullptr, QStringLiteral("danh-sach-tai.txt"), {});
    EXPECT_TRUE(save.empty()) << "save:" << joined(save);

    for (QTranslator* translator : translators) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace
}  // namespace kesto
