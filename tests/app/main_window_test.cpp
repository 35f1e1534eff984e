#include "app/window/main_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QToolBar>
#include <chrono>
#include <fstream>

#include "app/kit/theme.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "app/window/dashboard_header.h"
#include "app/window/download_list.h"
#include "app/window/download_list_view.h"
#include "app/window/frame_pacer.h"
#include "app/window/sidebar.h"
#include "app/window/stat.h"
#include "app/window/toast_bar.h"
#include "app/window/toast_slot.h"
#include "app_model_steps.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Files dropped on the window reach the intake as they are: a location file
// is read for its link, and a text file of links is said, not passed over.
TEST(MainWindowDrop, DroppedFilesAreReadOrSaid) {
    ModelHarness h;
    AppModel& model = h.build();
    const auto dir = h.dir.path();
    std::ofstream(dir / "links.txt") << "http://127.0.0.1/a.bin\n";
    std::ofstream(dir / "link.webloc")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>URL</key><string>http://127.0.0.1/w.bin</string></dict></plist>\n";
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "links.txt").string())),
                  QUrl::fromLocalFile(QString::fromStdString((dir / "link.webloc").string()))});
    EXPECT_TRUE(handleDrop(model.parts(), data));
    h.loop.runPending();
    EXPECT_EQ(test::toastText(model),
              L("“%@” không phải tệp link (.webloc) nên không được mở. Danh sách link trong tệp "
                "văn bản thì nhập bằng Tệp ▸ Nhập danh sách link…",
                "links.txt"));
    EXPECT_EQ(test::answerProbes(h), std::vector<std::string>{"http://127.0.0.1/w.bin"});
}

// Screen readers announce the toolbar's search field by its label, in the
// interface's language, whatever has been typed into it.
TEST(MainWindowSearchLabel, NamesTheToolbarFieldInEachLanguage) {
    struct Case {
        Language language;
        std::string typed;
        std::string label;
    };
    const std::vector<Case> cases = {
        {Language::vietnamese, "", "Tìm tên tệp hoặc link"},
        {Language::vietnamese, "ubuntu", "Tìm tên tệp hoặc link"},
        {Language::english, "", "Search file names or links"},
        {Language::english, "report.pdf", "Search file names or links"},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        ScopedLanguage language{c.language};
        AppModel& model = h.build();
        MainWindow window(model.parts());
        window.show();
        QLineEdit& field = window.searchField();
        // The field lives in the window's toolbar.
        EXPECT_TRUE(qobject_cast<QToolBar*>(field.parentWidget())) << c.typed;
        field.setText(QString::fromStdString(c.typed));
        EXPECT_EQ(model.list().search(), c.typed);
        QAccessibleInterface* ax = QAccessible::queryAccessibleInterface(&field);
        ASSERT_TRUE(ax);
        EXPECT_EQ(ax->text(QAccessible::Name).toStdString(), c.label) << c.typed;
        EXPECT_EQ(field.placeholderText().toStdString(), c.label);
    }
}

struct ToastWindow {
    ModelHarness h;
    AppModel& model = h.build({h.item("a.bin", DownloadState::paused)});
    MainWindow window{model.parts()};

    ToastWindow() {
        window.resize(1180, 720);
        window.show();
        QApplication::processEvents();
    }
    ToastSlot& slot() { return window.toastSlot(); }
    int listHeight() { return window.list().height(); }
    // Moves the running change to `ms` after its start and lets the layout
    // follow.
    void at(int ms) {
        slot().animation().setCurrentTime(ms);
        QApplication::processEvents();
    }
};

TEST(MainWindowToast, ComesUpFromTheBottomAndTheListGivesWay) {
    ToastWindow w;
    const int fullList = w.listHeight();
    EXPECT_EQ(w.slot().height(), 0);
    EXPECT_FALSE(w.slot().animating());
    EXPECT_TRUE(w.window.toastBar().isHidden());

    w.model.toasts().say(Toast::Kind::info, "Một");
    ASSERT_TRUE(w.slot().animating());
    EXPECT_EQ(w.slot().animation().duration(), 180);
    EXPECT_FALSE(w.window.toastBar().isHidden());
    const int target = w.slot().targetHeight();
    EXPECT_GT(target, 40);
    w.at(0);
    EXPECT_EQ(w.slot().height(), 0);
    EXPECT_EQ(w.slot().shown(), 0);
    // Ease-out: past half the way at half the time, but not there yet.
    w.at(90);
    EXPECT_GT(w.slot().height(), target / 2);
    EXPECT_LT(w.slot().height(), target);
    EXPECT_GT(w.slot().shown(), 0.5);
    EXPECT_LT(w.listHeight(), fullList);
    EXPECT_GT(w.listHeight(), fullList - target);
    w.at(180);
    EXPECT_FALSE(w.slot().animating());
    EXPECT_EQ(w.slot().height(), target);
    EXPECT_EQ(w.slot().shown(), 1);
    EXPECT_EQ(w.listHeight(), fullList - target);
    // Landed: no effect left rendering the bar off screen.
    EXPECT_EQ(w.window.toastBar().graphicsEffect(), nullptr);
    EXPECT_EQ(w.window.toastBar().shownText().toStdString(), "Một");
}

TEST(MainWindowToast, LeavesDownwardKeepingItsTextUntilGone) {
    ToastWindow w;
    const int fullList = w.listHeight();
    w.model.toasts().say(Toast::Kind::error, "Không tải được — a.bin");
    w.slot().settle();
    QApplication::processEvents();
    const int shownHeight = w.slot().height();
    ASSERT_GT(shownHeight, 0);

    w.model.toasts().closeToast();
    ASSERT_TRUE(w.slot().animating());
    w.at(90);
    EXPECT_GT(w.slot().height(), 0);
    EXPECT_LT(w.slot().height(), shownHeight);
    EXPECT_LT(w.slot().shown(), 0.5);
    // What slides away is the toast that was shown.
    EXPECT_FALSE(w.window.toastBar().isHidden());
    EXPECT_EQ(w.window.toastBar().shownText().toStdString(), "Không tải được — a.bin");
    w.at(180);
    EXPECT_EQ(w.slot().height(), 0);
    EXPECT_TRUE(w.window.toastBar().isHidden());
    EXPECT_EQ(w.listHeight(), fullList);
}

TEST(MainWindowToast, ANewToastGrowsTheSlotInPlaceAndAnEqualOneDoesNothing) {
    ToastWindow w;
    w.model.toasts().say(Toast::Kind::ok, "Ngắn.");
    w.slot().settle();
    QApplication::processEvents();
    const int oneLine = w.slot().height();
    // A text long enough for more lines takes more room, eased in the same way.
    std::string longer;
    for (int i = 0; i < 40; ++i) {
        longer += "Một câu dài hơn nữa. ";
    }
    w.model.toasts().say(Toast::Kind::error, longer);
    ASSERT_TRUE(w.slot().animating());
    EXPECT_EQ(w.slot().shown(), 1);
    w.at(180);
    EXPECT_GT(w.slot().height(), oneLine);
    EXPECT_EQ(w.slot().shown(), 1);

    // Arriving while another change runs starts from where the slot is.
    w.model.toasts().closeToast();
    w.at(60);
    const int midway = w.slot().height();
    w.model.toasts().say(Toast::Kind::info, "Lại.");
    ASSERT_TRUE(w.slot().animating());
    w.at(0);
    EXPECT_EQ(w.slot().height(), midway);
    w.at(180);
    EXPECT_EQ(w.slot().height(), oneLine);
    EXPECT_EQ(w.slot().shown(), 1);
    EXPECT_FALSE(w.window.toastBar().isHidden());

    // The same toast again changes nothing, so nothing moves.
    const Toast same = *w.model.toasts().toast();
    w.model.toasts().setToast(same);
    EXPECT_FALSE(w.slot().animating());
}

// The first toast of a window is laid out like any later one: a reason that
// takes a second line keeps it, and the bar is as tall as its text.
TEST(MainWindowToast, TheFirstToastGetsTheLinesOfItsText) {
    const std::string reason =
        "Không tải được — bao-cao-quy-3.pdf: Không kết nối được máy chủ (lỗi -1004). Kiểm tra "
        "mạng hoặc tường lửa rồi thử lại sau ít phút nữa nhé.";
    struct Shown {
        std::string text;
        int label = 0;
        int bar = 0;
        int slot = 0;
    };
    auto show = [&](ToastWindow& w) {
        w.model.toasts().say(Toast::Kind::error, reason);
        w.slot().settle();
        QApplication::processEvents();
        const auto* label = w.window.toastBar().findChild<QLabel*>(QStringLiteral("toastText"));
        return Shown{w.window.toastBar().shownText().toStdString(), label->height(),
                     w.window.toastBar().height(), w.slot().height()};
    };
    ToastWindow w;
    const Shown first = show(w);
    w.model.toasts().say(Toast::Kind::info, "Ngắn.");
    w.slot().settle();
    QApplication::processEvents();
    const Shown later = show(w);

    const QFontMetrics metrics(Theme::callout());
    ASSERT_GE(later.label, 2 * metrics.lineSpacing()) << "the reason should take two lines";
    EXPECT_EQ(first.text, reason);
    EXPECT_EQ(first.label, later.label);
    EXPECT_EQ(first.bar, later.bar);
    EXPECT_EQ(first.slot, later.slot);
}

// A burst of changes in one turn (a batch of links coming in) is shown once,
// when the turn is over: the dashboard's figures, the sidebar's badges and
// the launcher's count are worked out once for all of it, and the launcher
// hears nothing of a change that leaves its count as it was.
TEST(MainWindowFigures, ABurstOfChangesInOneTurnIsShownOnceAtItsEnd) {
    ModelHarness h;
    const std::vector<DownloadItem> items = h.queuedItems("f", 0, 8);
    AppModel& model = h.build(items);
    MainWindow window(model.parts());
    window.show();
    h.loop.runPending();
    QApplication::processEvents();
    auto* header = window.findChild<DashboardHeader*>();
    ASSERT_TRUE(header);
    // Three of eight run, five wait.
    EXPECT_EQ(header->activeStat()->text().toStdString(), L("%@ đang tải", 3));
    EXPECT_EQ(header->waitingStat()->text().toStdString(), L("%@ chờ", 5));
    const int allRow = window.sidebar().list().row(window.sidebar().rowOf(SidebarItem::all()));
    QSignalSpy rows(window.sidebar().list().model(), &QAbstractItemModel::dataChanged);
    const int badges = h.desktop.badgeUpdates;

    // One turn: four removed one after another, each removal of a running
    // one starting a waiting one.
    for (int i = 0; i < 4; ++i) {
        h.manager().remove(items[static_cast<size_t>(i)].id, false);
    }
    EXPECT_EQ(header->activeStat()->text().toStdString(), L("%@ đang tải", 3));
    EXPECT_EQ(header->waitingStat()->text().toStdString(), L("%@ chờ", 5));
    EXPECT_EQ(h.desktop.badgeUpdates, badges);
    h.loop.runPending();
    QApplication::processEvents();
    EXPECT_EQ(header->activeStat()->text().toStdString(), L("%@ đang tải", 3));
    EXPECT_EQ(header->waitingStat()->text().toStdString(), L("%@ chờ", 1));
    EXPECT_EQ(h.desktop.badgeUpdates, badges + 1);
    EXPECT_EQ(h.desktop.badge, 4);
    int allChanges = 0;
    for (const QList<QVariant>& change : rows) {
        allChanges += change.at(0).toModelIndex().row() <= allRow &&
                      allRow <= change.at(1).toModelIndex().row();
    }
    EXPECT_EQ(allChanges, 1);

    // The waiting one starts: as many are still to run as before.
    ASSERT_EQ(model.item(items[7].id)->state, DownloadState::queued);
    h.manager().updateSettings([](KestoSettings& s) { s.maxConcurrent = 4; });
    h.loop.runPending();
    ASSERT_EQ(model.item(items[7].id)->state, DownloadState::downloading);
    EXPECT_EQ(h.desktop.badgeUpdates, badges + 1);
}

// A batch of links brings hundreds of turns a second, each with its own
// change: the figures follow once a frame, not once a turn, and the last
// change of the burst still shows when its frame is over.
TEST(MainWindowFigures, ChangesInManyTurnsOfOneFrameAreShownOnceAFrame) {
    ModelHarness h;
    const std::vector<DownloadItem> items = h.queuedItems("f", 0, 8);
    AppModel& model = h.build(items);
    MainWindow window(model.parts());
    window.show();
    h.loop.advance(OncePerTurn::frame());
    QApplication::processEvents();
    const int allRow = window.sidebar().list().row(window.sidebar().rowOf(SidebarItem::all()));
    int allChanges = 0;
    QObject::connect(window.sidebar().list().model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         allChanges += from.row() <= allRow && allRow <= to.row();
                     });
    const int badges = h.desktop.badgeUpdates;

    // Four of the waiting ones go, each in a turn of its own, within a frame.
    for (int i = 7; i >= 4; --i) {
        h.manager().remove(items[static_cast<size_t>(i)].id, false);
        h.loop.runPending();
        QApplication::processEvents();
    }
    EXPECT_EQ(h.desktop.badgeUpdates, badges + 1);
    EXPECT_EQ(allChanges, 1);
    h.loop.advance(OncePerTurn::frame());
    QApplication::processEvents();
    EXPECT_EQ(h.desktop.badgeUpdates, badges + 2);
    EXPECT_EQ(h.desktop.badge, 4);
    EXPECT_EQ(allChanges, 2);
    EXPECT_EQ(window.findChild<DownloadList*>()->countText(), QStringLiteral("4"));
}

// Counts the paint events a widget receives.
struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

// In a burst of changes spread over several turns the window paints once a
// frame: what comes within a frame of the last paint waits for the frame's
// end and is painted then, all at once; a change after a quiet spell is
// painted at once.
TEST(MainWindowFrames, ABurstSpreadOverTurnsPaintsOncePerFrame) {
    using namespace std::chrono_literals;
    ModelHarness h;
    std::vector<DownloadItem> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(h.item("f" + std::to_string(i) + ".bin", DownloadState::paused, i));
    }
    AppModel& model = h.build(items);
    MainWindow window(model.parts());
    window.resize(1180, 720);
    window.show();
    QApplication::processEvents();
    h.loop.advance(1s);
    QApplication::processEvents();
    Paints paints;
    window.list().view().viewport()->installEventFilter(&paints);
    // Each resumed item is a turn of its own, all at one moment of the loop.
    auto resume = [&](size_t i) {
        h.manager().resume(items[i].id, false);
        h.loop.runPending();
        QApplication::processEvents();
    };
    h.loop.advance(1s);
    resume(0);
    EXPECT_EQ(paints.count, 1);
    resume(1);
    resume(2);
    EXPECT_EQ(paints.count, 1);
    h.loop.advance(40ms);
    QApplication::processEvents();
    EXPECT_EQ(paints.count, 2);
    h.loop.advance(1s);
    QApplication::processEvents();
    h.loop.advance(1s);
    const int quiet = paints.count;
    resume(3);
    EXPECT_EQ(paints.count, quiet + 1);
    EXPECT_EQ(model.item(items[3].id)->state, DownloadState::queued);
    // A widget's own repaint() waits for the frame like any update; only a
    // paint asked for through the pacer is done before it returns.
    QWidget& rows = *window.list().view().viewport();
    rows.repaint();
    EXPECT_EQ(paints.count, quiet + 1);
    h.loop.advance(40ms);
    QApplication::processEvents();
    EXPECT_EQ(paints.count, quiet + 2);
    // Within the frame that paint began.
    FramePacer::paintNow(rows);
    EXPECT_EQ(paints.count, quiet + 3);
}

}  // namespace
}  // namespace kesto
