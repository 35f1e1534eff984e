#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>

#include "app/model/interface_state.h"
#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/main_window.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Runs `act` on the next popup menu once it is up (ten seconds at most).
// The menu runs its own event loop, so the timer looks for it from inside.
void whenMenuShows(std::function<void(QMenu&)> act, bool& shown) {
    auto* timer = new QTimer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, act = std::move(act), &shown] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr && std::chrono::steady_clock::now() < deadline) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (menu != nullptr) {
            shown = true;
            act(*menu);
        }
    });
    timer->start(10);
}

// The item menu asked for from the keyboard, with the keys as the X server
// sends them: it belongs to the selected row, opens at that row, and what
// is chosen in it happens to that download, wherever the list's top-left
// corner is.
TEST(ListMenuKeys, TheMenuIsTheSelectedRowsAndOpensAtIt) {
    for (const char* keys : {"Menu", "shift+F10"}) {
        SCOPED_TRACE(keys);
        ModelHarness h;
        AppModel& model = h.build({h.item("mot.bin", DownloadState::paused, 3),
                                   h.item("hai.bin", DownloadState::paused, 2),
                                   h.item("ba.bin", DownloadState::paused, 1)});
        MainWindow window(model.parts());
        window.resize(1180, 720);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        auto* view = window.findChild<DownloadListView*>();
        ASSERT_NE(view, nullptr);
        // The last row: the first is the one under the list's corner.
        ASSERT_EQ(model.list().size(), 3);
        const Uuid chosen = model.list().ids().back();
        model.ui().setSelection(chosen);
        view->setFocus();
        QApplication::processEvents();
        const QRect place = view->visualRect(view->listModel().index(2));
        const QRect row(view->viewport()->mapToGlobal(place.topLeft()), place.size());

        bool shown = false;
        QPoint opened;
        whenMenuShows(
            [&](QMenu& menu) {
                opened = menu.geometry().topLeft();
                for (QAction* action : menu.actions()) {
                    if (action->text() == QStringLiteral("Xoá khỏi danh sách")) {
                        menu.setActiveAction(action);
                    }
                }
                QTest::keyClick(&menu, Qt::Key_Return);
            },
            shown);
        QProcess::startDetached(QStringLiteral("xdotool"),
                                {QStringLiteral("key"), QString::fromLatin1(keys)});
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown; }, 12000)) << "no menu came up";
        h.loop.runPending();
        EXPECT_TRUE(row.contains(opened)) << opened.x() << "," << opened.y();
        EXPECT_FALSE(model.list().row(chosen).has_value()) << "another download was removed";
        EXPECT_EQ(model.list().size(), 2);
    }
}

}  // namespace
}  // namespace kesto
