#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>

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

}  // namespace
}  // namespace kesto
