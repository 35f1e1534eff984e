#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QTest>
#include <algorithm>

#include "app/model/interface_state.h"
#include "app/model/undo.h"
#include "app/model/visible_list.h"
#include "app/window/sidebar.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

// Counts the paint events a widget receives.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return false;
    }
};

// Counts change with every state change; the list is repainted only when a
// badge or a row's presence changes with them.
TEST(SidebarRefresh, RepaintsOnlyWhenABadgeOrARowChanges) {
    test::ModelHarness h;
    AppModel& model = h.build(
        {h.item("a.mp4", DownloadState::completed), h.item("b.zip", DownloadState::paused)});
    h.loop.runPending();
    Sidebar sidebar(model.parts());
    sidebar.resize(220, 600);
    sidebar.show();
    QApplication::processEvents();
    PaintCounter counter;
    sidebar.list().viewport()->installEventFilter(&counter);

    Q_EMIT model.list().countsChanged();
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    ASSERT_NE(sidebar.rowOf(SidebarItem::of(FileCategory::video)), nullptr);
    EXPECT_EQ(sidebar.rowOf(SidebarItem::of(FileCategory::audio)), nullptr);

    // A removal takes a badge and a row away.
    model.undo().removeFromList(model.list().at(0)->id);
    h.loop.runPending();
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
    const int shown = (sidebar.rowOf(SidebarItem::of(FileCategory::video)) != nullptr) +
                      (sidebar.rowOf(SidebarItem::of(FileCategory::archive)) != nullptr);
    EXPECT_EQ(shown, 1);
}

// A removal that leaves every row in place changes badges alone: the rows of
// those badges are repainted, not the whole list.
TEST(SidebarRefresh, ANewCountRepaintsItsRowAlone) {
    test::ModelHarness h;
    AppModel& model = h.build({h.item("a.mp4", DownloadState::completed, 1),
                               h.item("c.mp4", DownloadState::completed, 2),
                               h.item("b.zip", DownloadState::paused, 3)});
    h.loop.runPending();
    Sidebar sidebar(model.parts());
    sidebar.resize(220, 600);
    sidebar.show();
    QApplication::processEvents();
    struct Painted : QObject {
        QRegion region;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                region += static_cast<QPaintEvent*>(event)->region();
            }
            return false;
        }
    } painted;
    QWidget& viewport = *sidebar.list().viewport();
    viewport.installEventFilter(&painted);

    const auto second = std::find_if(h.manager().items().begin(), h.manager().items().end(),
                                     [](const DownloadItem& i) { return i.fileName == "c.mp4"; });
    ASSERT_NE(second, h.manager().items().end());
    model.undo().removeFromList(second->id);
    h.loop.runPending();
    // A list view lays out on a timer of its own before it paints.
    QTest::qWait(100);
    ASSERT_NE(sidebar.rowOf(SidebarItem::of(FileCategory::video)), nullptr);
    ASSERT_FALSE(painted.region.isEmpty());
    // All, done and video: three rows of the list's twenty or so.
    const int rowHeight = sidebar.list().visualItemRect(sidebar.rowOf(SidebarItem::all())).height();
    int64_t area = 0;
    for (const QRect& r : painted.region) {
        area += int64_t{r.width()} * r.height();
    }
    EXPECT_LE(area, int64_t{3} * rowHeight * viewport.width());
}

// The highlight shows the list's filter whatever else happens: pressing each
// tool, or a heading, while the list is quiet and while running downloads
// change the counts under the press, leaves the filter's row highlighted.
TEST(SidebarSelection, TheHighlightFollowsTheFilterThroughToolPresses) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "downloads running" : "quiet list");
        test::ModelHarness h;
        AppModel& model = h.build(
            {h.item("a.mp4", DownloadState::queued), h.item("b.zip", DownloadState::completed)});
        Sidebar sidebar(model.parts());
        sidebar.resize(220, 600);
        sidebar.show();
        model.list().setSidebar(SidebarItem::active());
        QApplication::processEvents();
        QListWidget& list = sidebar.list();
        const auto highlighted = [&] {
            const auto chosen = list.selectedItems();
            return chosen.size() == 1 && chosen.front() == sidebar.rowOf(SidebarItem::active());
        };
        ASSERT_TRUE(highlighted());
        std::vector<QListWidgetItem*> pressed;
        for (const auto tool : {Sidebar::Tool::schedule, Sidebar::Tool::paste, Sidebar::Tool::batch,
                                Sidebar::Tool::grabber}) {
            pressed.push_back(sidebar.rowOf(tool));
        }
        pressed.push_back(list.item(0));  // the heading "Danh sách"
        for (QListWidgetItem* row : pressed) {
            SCOPED_TRACE(row->text().toStdString());
            const QPoint at = list.visualItemRect(row).center();
            // A hand's click: press, a pixel of travel, release.
            QTest::mousePress(list.viewport(), Qt::LeftButton, {}, at);
            if (running) {
                Q_EMIT model.list().countsChanged();
            }
            QTest::mouseMove(list.viewport(), at + QPoint(2, 1));
            QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, at + QPoint(2, 1));
            QApplication::processEvents();
            EXPECT_TRUE(highlighted());
            EXPECT_EQ(model.list().sidebar(), SidebarItem::active());
            model.ui().setAddSheet(std::nullopt);
            model.ui().setShowGrabber(false);
            model.ui().setShowSchedule(false);
        }
    }
}

}  // namespace
}  // namespace kesto
