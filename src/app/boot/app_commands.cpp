/*
 * Fills the menu bar with three menus whose actions call into the model, the sheets or the quit
 * callback handed in. install builds each entry through addCommand, which translates the key, sets
 * the shortcut and connects the callback. The callbacks run after install has returned and hold
 * plain pointers, so the model, the sheets and the window must outlive the actions.
 */
#include "app/boot/app_commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "app/boot/sheet_wiring.h"
#include "app/model/app_model.h"
#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/sheets/list_io.h"
#include "core/model/localization.h"

namespace kesto::AppCommands {

namespace {

QString text(std::string_view key) {
    return QString::fromStdString(L(key));
}

QAction* addCommand(QMenu& menu, std::string_view key, const QKeySequence& keys,
                    std::function<void()> run) {
    QAction* action = menu.addAction(text(key));
    if (!keys.isEmpty())
        action->setShortcut(keys);
    // Calling an empty std::function throws, so one is not connected and its entry stays in the
    // menu, disabled. The action is also the connection's context, so the callback goes when the
    // action does.
    if (run)
        QObject::connect(action, &QAction::triggered, action, [run = std::move(run)] { run(); });
    else
        action->setEnabled(false);
    return action;
}

// The licence notices installed beside the program's data.
QString licenceFile() {
    // Resolved from the executable's own folder, so it follows the install prefix: a program in
    // /usr/bin looks in /usr/bin/../share/kesto/Licenses.
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral("../share/kesto/Licenses/README.txt"));
}

}  // namespace

void install(QMenuBar& bar, AppModel& model, SheetWiring& sheets, QWidget& window,
             std::function<void()> quit) {
    AppModel* m = &model;
    SheetWiring* s = &sheets;
    QWidget* w = &window;
    // The import and export callbacks capture this by value, since the local is gone by the time
    // they run.
    const ModelParts parts = model.parts();

    QMenu* file = bar.addMenu(text("Tệp"));
    addCommand(*file, "Thêm link tải…", QKeySequence(Qt::CTRL | Qt::Key_N),
               [m] { m->intake().showAdd(std::nullopt); });
    addCommand(*file, "Dán link và tải", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V),
               [m] { m->intake().addFromClipboard(); });
    addCommand(*file, "Dò cả website…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G),
               [m] { m->ui().setShowGrabber(true); });
    file->addSeparator();
    addCommand(*file, "Nhập danh sách link…", QKeySequence(Qt::CTRL | Qt::Key_O),
               [parts, s, w] { ListIO::importList(parts, s->services().panels, w); });
    addCommand(*file, "Xuất danh sách link…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E),
               [parts, s, w] { ListIO::exportList(parts, s->services().panels, w); });
    file->addSeparator();
    QAction* settings = addCommand(*file, "Cài đặt…", QKeySequence(Qt::CTRL | Qt::Key_Comma),
                                   [s] { s->openSettings(); });
    // Set outright because Qt would otherwise guess the role from the text, which is translated
    // here.
    settings->setMenuRole(QAction::PreferencesRole);
    file->addSeparator();
    // `quit` is moved from here, so nothing below may use it.
    QAction* quitting =
        addCommand(*file, "Thoát", QKeySequence(Qt::CTRL | Qt::Key_Q), std::move(quit));
    quitting->setMenuRole(QAction::QuitRole);

    QMenu* downloads = bar.addMenu(text("Tải"));
    addCommand(*downloads, "Tạm dừng hết", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P),
               [m] { m->manager().pauseAll(true); });
    addCommand(*downloads, "Tiếp tục hết", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
               [m] { m->manager().resumeAll(true); });
    downloads->addSeparator();
    addCommand(*downloads, "Xoá các mục đã xong khỏi danh sách", {},
               [m] { m->manager().clearCompleted(); });
    downloads->addSeparator();
    addCommand(*downloads, "Hẹn giờ tải…", {}, [m] { m->openSchedule(); });
    addCommand(*downloads, "Hiện/ẩn ô thả link nổi", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D),
               [s] { s->toggleDropPanel(); });

    QMenu* help = bar.addMenu(text("Trợ giúp"));
    addCommand(*help, "Xem lại hướng dẫn", {}, [m] { m->ui().setShowOnboarding(true); });
    addCommand(*help, "Giấy phép mã nguồn mở", {}, [m] {
        // Looked up at each click. canonicalFilePath removes the ".." but returns an empty string
        // for a missing file, so the isFile check has to come first.
        const QString path = licenceFile();
        // Without the notices installed the command has nothing to show.
        if (QFileInfo(path).isFile())
            m->desktop().openFile(QFileInfo(path).canonicalFilePath().toStdString());
    });
}

}  // namespace kesto::AppCommands
