#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <chrono>
#include <fstream>
#include <functional>

#include "app/boot/qt_translations.h"
#include "app/sheets/file_panels.h"
#include "core/support/user_defaults.h"
#include "support/temp_dir.h"
#include "support/when_dialog_shows.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using test::whenDialogShows;

// Types a path into the dialog's name field and confirms, as a user does.
void choose(QFileDialog& dialog, const fs::path& path) {
    auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(field, nullptr);
    field->setText(QString::fromStdString(path.string()));
    QMetaObject::invokeMethod(&dialog, "accept");
}

std::string shown(const fs::path& path) {
    return fs::canonical(path).string();
}

// The dialogs' folders from a private store and download folder.
struct PanelFolders {
    test::TempDir dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    fs::path downloads = dir.path() / "Downloads";
    DialogPanels panels{defaults, [this] { return downloads; }};
    PanelFolders() { fs::create_directories(downloads); }
};

TEST(FilePanels, OpenInTheDownloadFolderThenInTheFolderLastUsed) {
    PanelFolders folders;
    const fs::path lists = folders.dir.path() / "lists";
    fs::create_directories(lists);
    const fs::path file = lists / "links.txt";
    std::ofstream(file) << "https://example.org/a.zip\n";

    // The first dialog opens in the download folder, not in the folder the
    // program was started from.
    std::string first;
    whenDialogShows([&](QFileDialog& dialog) {
        first = dialog.directory().absolutePath().toStdString();
        choose(dialog, file);
    });
    const auto opened =
        folders.panels.openFile(nullptr, QStringLiteral("Nhập"), {QStringLiteral("Text (*.txt)")});
    EXPECT_EQ(first, shown(folders.downloads));
    ASSERT_TRUE(opened);
    EXPECT_EQ(fs::canonical(*opened), fs::canonical(file));

    // The next one, of another kind, opens where the user went; the store
    // keeps it for the next run.
    std::string second;
    whenDialogShows(
        [&](QFileDialog& dialog) { second = dialog.directory().absolutePath().toStdString(); });
    EXPECT_FALSE(folders.panels.saveFile(nullptr, QStringLiteral("danh-sach-tai.txt"), {}));
    EXPECT_EQ(second, shown(lists));
    UserDefaults reread(folders.dir.path() / "defaults.json");
    EXPECT_EQ(reread.string("lastPanelFolder"), lists.string());

    // A folder chosen is the folder used; once it is gone, the download
    // folder again.
    const fs::path target = folders.dir.path() / "target";
    fs::create_directories(target);
    whenDialogShows([&](QFileDialog& dialog) { choose(dialog, target); });
    EXPECT_TRUE(folders.panels.chooseFolder(nullptr, QStringLiteral("Chọn")));
    EXPECT_EQ(folders.panels.startFolder(), target);
    fs::remove_all(target);
    std::string third;
    whenDialogShows(
        [&](QFileDialog& dialog) { third = dialog.directory().absolutePath().toStdString(); });
    EXPECT_FALSE(folders.panels.chooseFolder(nullptr, QStringLiteral("Chọn")));
    EXPECT_EQ(third, shown(folders.downloads));
}

// Installs the translators of a language for one test, then takes them out
// so that the other suites see Qt's English.
struct InstalledTranslations {
    std::vector<QTranslator*> translators;
    explicit InstalledTranslations(Language language)
        : translators(QtTranslations::install(language)) {}
    ~InstalledTranslations() {
        for (QTranslator* translator : translators) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }
};

TEST(QtTranslations, QtsDialogsSpeakVietnameseInAVietnameseSession) {
    {
        InstalledTranslations english(Language::english);
        EXPECT_TRUE(english.translators.empty());
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), "Look in:");
    }
    InstalledTranslations vietnamese(Language::vietnamese);
    EXPECT_FALSE(vietnamese.translators.empty());
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), "Tìm trong:");
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Huỷ");

    PanelFolders folders;
    QString lookIn, fileName, cancel, title;
    whenDialogShows([&](QFileDialog& dialog) {
        if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"))) {
            lookIn = label->text();
        }
        if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"))) {
            fileName = label->text();
        }
        if (auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
            if (QPushButton* button = box->button(QDialogButtonBox::Cancel)) {
                cancel = button->text();
            }
        }
        title = dialog.windowTitle();
    });
    folders.panels.saveFile(nullptr, QStringLiteral("danh-sach-tai.txt"), {});
    EXPECT_EQ(lookIn.toStdString(), "Tìm trong:");
    EXPECT_EQ(fileName.toStdString(), "&Tên tệp:");
    EXPECT_EQ(cancel.toStdString(), "Huỷ");
    EXPECT_EQ(title.toStdString(), "Lưu thành");
}

// Every text of the program's table is one Qt asks for: a key Qt does not
// use (a typo, a text Qt renamed) would leave that label in English. Qt's
// German catalogue is complete for the dialogs, so it knows every such key.
TEST(QtTranslations, EveryVietnameseTextAnswersATextQtAsksFor) {
    QTranslator german;
    ASSERT_TRUE(german.load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        << "Qt's translations are missing (qt6-translations-l10n)";
    const auto& texts = QtTranslations::vietnameseTexts();
    EXPECT_GT(texts.size(), 60);
    for (auto it = texts.begin(); it != texts.end(); ++it) {
        const qsizetype bar = it.key().indexOf(QLatin1Char('|'));
        ASSERT_GT(bar, 0) << it.key().toStdString();
        const QByteArray context = it.key().left(bar).toUtf8();
        const QByteArray source = it.key().mid(bar + 1).toUtf8();
        EXPECT_FALSE(german.translate(context.constData(), source.constData()).isEmpty())
            << it.key().toStdString();
        // Qt's placeholders survive.
        EXPECT_EQ(it.value().count(QStringLiteral("%1")), it.key().count(QStringLiteral("%1")))
            << it.key().toStdString();
    }
}

}  // namespace
}  // namespace kesto
