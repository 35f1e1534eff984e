/*
 * Pictures the save and folder dialogs that DialogPanels opens. The panel calls leave no room for
 * a picture after they return, so a timer is started before each call; it finds the dialog from
 * within the event loop, saves it and rejects it, which lets the call end.
 */
#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QTimer>
#include <QTranslator>
#include <filesystem>
#include <fstream>

#include "app/boot/qt_translations.h"
#include "app/sheets/file_panels.h"
#include "core/support/user_defaults.h"
#include "shots/sheet_shot.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Pictures the next file dialog once it is up, then closes it.
void pictureNextDialog(const shots::ShotEnv& env, const QString& name) {
    auto* timer = new QTimer;
    // The lambda keeps its own copy of the count, as this function returns before the first tick.
    int tries = 0;
    QObject::connect(timer, &QTimer::timeout, [timer, &env, name, tries]() mutable {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Looks every 10 ms and gives up at the 300th miss, about three seconds, without a
        // picture.
        if (dialog == nullptr && ++tries < 300) {
            return;
        }
        // Stopped before settle, which runs events and could otherwise fire this same handler
        // again.
        timer->stop();
        timer->deleteLater();
        if (dialog != nullptr) {
            dialog->resize(760, 460);
            shots::settle(300);
            env.save(*dialog, name);
            dialog->reject();
        }
    });
    timer->start(10);
}

}  // namespace

// The export and import dialogs as Qt draws them, in the interface language
// and in the download folder.
KESTO_SHOT(file_dialogs) {
    shots::SheetShot shot(env);
    const std::vector<QTranslator*> translators = QtTranslations::install(currentLanguage());
    test::TempDir dir;
    const fs::path downloads = dir.path() / "Downloads";
    fs::create_directories(downloads / "Video");
    for (const char* file : {"bao-cao-quy-3.pdf", "danh-sach-tai.txt", "ubuntu-24.04.iso"}) {
        std::ofstream(downloads / file) << file;
    }
    UserDefaults defaults(dir.path() / "defaults.json");
    // The folder callback refers to downloads, which is declared earlier and so outlives the
    // panels.
    DialogPanels panels(defaults, [&] { return downloads; });

    pictureNextDialog(env, QStringLiteral("file_dialog_save"));
    panels.saveFile(nullptr, QString::fromStdString(L("danh-sach-tai") + ".txt"),
                    {QString::fromStdString(L("Tệp văn bản")) + " (*.txt *.text *.list)",
                     QString::fromStdString(L("Mọi tệp")) + " (*)"});
    pictureNextDialog(env, QStringLiteral("file_dialog_folder"));
    panels.chooseFolder(nullptr, QString::fromStdString(L("Chọn")));

    // Translators apply to the whole application, so they are removed before another group runs in
    // the same process.
    for (QTranslator* translator : translators) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace kesto
