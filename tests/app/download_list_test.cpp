/*
 * Drives the download list, its header and the main window through a model and checks rows,
 * selection, keys, accessibility, repainting and drops. A ModelHarness holds the manager and its
 * event loop, and build() makes the AppModel whose parts the widgets are constructed from. A test
 * changes the manager or the model, runs the harness loop where work is pending, and lets Qt
 * process its own events where layout or painting matters, before it looks at the widgets. Rows
 * move as items are filtered or removed, so downloads are mostly followed by id.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/kit/theme.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "app/window/download_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/download_row.h"
#include "app/window/empty_state.h"
#include "app/window/main_window.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// One item for each of four states, created in another order than they are returned: newest first,
// the times 40, 30, 20 and 10 show delta, beta, gamma, Alpha. Only Alpha begins with a capital,
// which the case-blind search relies on.
std::vector<DownloadItem> fixture(const ModelHarness& h) {
    auto a = h.item("Alpha.mp4", DownloadState::completed, 10);
    auto b = h.item("beta.zip", DownloadState::paused, 30);
    auto c = h.item("gamma.zip", DownloadState::failed, 20);
    auto d = h.item("delta.pdf", DownloadState::queued, 40);
    a.category = FileCategory::video;
    b.category = c.category = FileCategory::archive;
    d.category = FileCategory::document;
    return {a, b, c, d};
}

// The file names from top to bottom, read through the display role as a view would read them.
std::vector<std::string> rows(const DownloadListModel& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.rowCount(); ++i) {
        out.push_back(list.data(list.index(i), Qt::DisplayRole).toString().toStdString());
    }
    return out;
}

TEST(DownloadListTest, FiltersSearchHeaderAndEmptyState) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build(fixture(h));
    DownloadList list(model.parts());
    const DownloadListModel& rowsModel = list.view().listModel();
    struct Case {
        SidebarItem sidebar;
        std::string search;
        std::vector<std::string> shown;
        std::string title;
        bool clear;
        std::string emptyTitle;
    };
    const std::vector<Case> cases = {
        {SidebarItem::all(),
         "",
         {"delta.pdf", "beta.zip", "gamma.zip", "Alpha.mp4"},
         "All",
         true,
         ""},
        {SidebarItem::active(), "", {"delta.pdf", "beta.zip"}, "Downloading", false, ""},
        {SidebarItem::done(), "", {"Alpha.mp4"}, "Finished", true, ""},
        {SidebarItem::problems(), "", {"gamma.zip"}, "Needs Attention", false, ""},
        // Completed downloads under a kind never offer the clear button.
        {SidebarItem::of(FileCategory::video), "", {"Alpha.mp4"}, "Video", false, ""},
        // Lower case finds upper case; the search hides the completed item.
        {SidebarItem::all(), "alpha", {"Alpha.mp4"}, "All", true, ""},
        {SidebarItem::all(), "ZIP", {"beta.zip", "gamma.zip"}, "All", false, ""},
        {SidebarItem::all(), "nothing", {}, "", false, "No files yet"},
        {SidebarItem::done(), "nothing", {}, "", false, "Nothing here yet"},
    };
    for (const Case& c : cases) {
        // Sidebar and search are both set anew for each case, so nothing carries over from the one
        // before. A row has to pass both: "ZIP" under All leaves beta and gamma, still newest
        // first.
        model.list().setSidebar(c.sidebar);
        model.list().setSearch(c.search);
        EXPECT_EQ(rows(rowsModel), c.shown) << c.search;
        EXPECT_EQ(list.listShown(), !c.shown.empty());
        if (c.shown.empty()) {
            EXPECT_EQ(list.emptyState().title().toStdString(), c.emptyTitle);
            // The empty state stands in place of the list here, so title, count and clear button
            // are not compared, and the `title` and `clear` values of such a case go unused.
            continue;
        }
        EXPECT_EQ(list.title().toStdString(), c.title);
        EXPECT_EQ(list.countText().toInt(), static_cast<int>(c.shown.size()));
        EXPECT_EQ(list.clearShown(), c.clear) << c.title << " " << c.search;
    }
}

TEST(DownloadListTest, ClearRemovesEveryCompletedDownloadEvenHidden) {
    ModelHarness h;
    auto items = fixture(h);
    items.push_back(h.item("omega.mp4", DownloadState::completed, 50));
    AppModel& model = h.build(items);
    // Only omega is shown from here on, while Alpha, completed as well, is hidden. The click has
    // to remove both, so that three of the five items stay.
    model.list().setSearch("omega");
    DownloadList list(model.parts());
    ASSERT_TRUE(list.clearShown());
    // Looked up by object name, so the widget has to keep `clearCompleted` as the name of its
    // button.
    list.findChild<QPushButton*>(QStringLiteral("clearCompleted"))->click();
    h.loop.runPending();
    EXPECT_EQ(model.list().counts().of(DownloadState::completed), 0);
    EXPECT_EQ(model.list().counts().total, 3);
}

// Clearing finished rows mixed through the list removes them run by run:
// the rows kept are the right ones in their order, the selection and the
// hovered row stay, the rows still tile, and what the user looks at stays
// put: the row at the top of the view stays there, or, when it goes, the
// first row kept after it takes its place.
TEST(DownloadListTest, AClearOfRowsMixedThroughTheListKeepsSelectionAndWhatIsShown) {
    for (const bool topCleared : {false, true}) {
        SCOPED_TRACE(topCleared ? "top row cleared" : "top row kept");
        ModelHarness h;
        std::vector<DownloadItem> items;
        for (int i = 0; i < 300; ++i) {
            // The list shows the newest first, so item 299 is row 0, and every ten rows hold one
            // failed, two paused and seven completed: rows 0 to 2 stay, rows 3 to 9 go. The clear
            // takes out thirty runs of seven and keeps ninety rows.
            const int kind = i % 10;
            const DownloadState state = kind < 7   ? DownloadState::completed
                                        : kind < 9 ? DownloadState::paused
                                                   : DownloadState::failed;
            auto made = h.item("f" + std::to_string(i) + ".bin", state, i);
            made.totalBytes = 1000;
            made.segments = {Segment{0, 999, state == DownloadState::completed ? 1000 : 10}};
            items.push_back(made);
        }
        AppModel& model = h.build(items);
        DownloadListView view(model.parts());
        view.resize(700, 400);
        view.show();
        QApplication::processEvents();
        const DownloadListModel& list = view.listModel();
        const auto cleared = [&](int row) {
            return list.item(row)->state == DownloadState::completed;
        };
        // A row in the middle, finished or not as the case asks, at the top.
        int top = 150;
        // Row 150 is a kept one and is taken at once when `topCleared` is false. Otherwise the
        // loop goes on to row 153, the first of the next completed run.
        while (cleared(top) != topCleared) {
            ++top;
        }
        view.scrollTo(list.index(top), QAbstractItemView::PositionAtTop);
        QApplication::processEvents();
        ASSERT_EQ(view.indexAt(QPoint(10, 0)).row(), top);
        // Kept to compare with the row at the top after the clear: the content may not shift by a
        // single point.
        const int topY = view.visualRect(list.index(top)).top();
        int expectedTop = top;
        // A kept top row is its own answer, 150. When row 153 goes, rows 154 to 159 go with it,
        // and the loop ends at row 160.
        while (cleared(expectedTop)) {
            ++expectedTop;
        }
        // Held as an id, because the runs removed above this row change its number.
        const Uuid shownFirst = list.item(expectedTop)->id;
        // The selection and the pointer on kept rows further down.
        int below = expectedTop + 1;
        while (cleared(below)) {
            ++below;
        }
        const Uuid selected = list.item(below)->id;
        const Uuid hovered = list.item(below + 1)->id;
        // The hovered row is simply the one after the selected row, with no search of its own, so
        // this confirms that it is kept too: rows 151 and 152 in one case, 161 and 162 in the
        // other.
        ASSERT_FALSE(cleared(below + 1));
        model.ui().setSelection(selected);
        view.setHovered(hovered);
        // Collected before the clear, in list order, so that both the rows left and their order
        // can be compared afterwards.
        std::vector<std::string> kept;
        for (int row = 0; row < list.rowCount(); ++row) {
            if (!cleared(row)) {
                kept.push_back(list.item(row)->fileName);
            }
        }

        h.manager().clearCompleted();
        h.loop.runPending();
        QApplication::processEvents();

        EXPECT_EQ(rows(list), kept);
        EXPECT_EQ(model.ui().selection(), selected);
        EXPECT_TRUE(view.isSelected(selected));
        EXPECT_EQ(view.hovered(), hovered);
        const QModelIndex first = view.indexAt(QPoint(10, 0));
        ASSERT_TRUE(first.isValid());
        EXPECT_EQ(list.item(first.row())->id, shownFirst);
        EXPECT_EQ(view.visualRect(first).top(), topY);
        // QRect::bottom() is top + height - 1, so rows without a gap or an overlap differ by one:
        // a row 60 high at 0 has its bottom at 59, and the next starts at 60.
        for (int row = 0; row + 1 < list.rowCount(); ++row) {
            ASSERT_EQ(view.visualRect(list.index(row + 1)).top(),
                      view.visualRect(list.index(row)).bottom() + 1)
                << row;
        }
        const QModelIndex chosen = list.index(*model.list().row(selected));
        // The selected row came right after the first row kept, so with the view held in place it
        // still has to be wholly visible.
        EXPECT_TRUE(view.viewport()->rect().contains(view.visualRect(chosen)));
    }
}

// Builds a key press without text; `repeat` marks it as coming from a key held down. The event is
// returned as a temporary, which C++17 constructs directly in the caller's variable, so it is
// never copied.
QKeyEvent key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
    return QKeyEvent(QEvent::KeyPress, code, modifiers, QString(), repeat);
}

TEST(DownloadListTest, ArrowsStopAtTheEndsEscapeClears) {
    ModelHarness h;
    AppModel& model = h.build(fixture(h));
    DownloadListView view(model.parts());
    view.resize(600, 400);
    const auto& ids = model.list().ids();
    // Sends the key straight to the view, so the view needs neither a window on screen nor the
    // focus. The result tells whether the view took the key or left it for others.
    auto press = [&](int code) {
        QKeyEvent event = key(code);
        QCoreApplication::sendEvent(&view, &event);
        return event.isAccepted();
    };
    // Nothing selected: up takes the last row, down the first.
    EXPECT_TRUE(press(Qt::Key_Up));
    EXPECT_EQ(model.ui().selection(), ids.back());
    model.ui().setSelection(std::nullopt);
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_EQ(model.ui().selection(), ids.front());
    EXPECT_TRUE(press(Qt::Key_Up));
    EXPECT_EQ(model.ui().selection(), ids.front());
    // Six presses over four rows: three reach the last row, and the other three must neither wrap
    // round nor clear the selection.
    for (int i = 0; i < 6; ++i) {
        press(Qt::Key_Down);
    }
    EXPECT_EQ(model.ui().selection(), ids.back());
    // A selection the search hides counts as none.
    const Uuid hidden = ids.back();
    model.list().setSearch("zip");
    // Alpha.mp4 is selected but filtered out, so Down begins at the first visible row, beta.zip,
    // and not at a neighbour of the hidden one.
    EXPECT_TRUE(press(Qt::Key_Down));
    EXPECT_EQ(model.ui().selection(), model.list().ids().front());
    model.ui().setSelection(hidden);
    EXPECT_TRUE(press(Qt::Key_Up));
    EXPECT_EQ(model.ui().selection(), model.list().ids().back());
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_EQ(model.ui().selection(), std::nullopt);
    // With no selection left Escape has nothing to clear and is passed on, as is an arrow key in
    // an empty list further down.
    EXPECT_FALSE(press(Qt::Key_Escape));
    model.list().setSearch("nothing at all");
    EXPECT_FALSE(press(Qt::Key_Down));
}

// A screen reader reaches each row's buttons as the row's children, named as
// their tooltips are, each pressed as a click on it would be; the tools shown
// only under the pointer are there too.
TEST(DownloadListTest, RowButtonsAreNamedChildrenAScreenReaderPresses) {
    ModelHarness h;
    AppModel& model = h.build({h.item("tam-dung.bin", DownloadState::paused, 3),
                               h.item("loi.bin", DownloadState::failed, 2),
                               h.item("xong.bin", DownloadState::completed, 1)});
    DownloadListView view(model.parts());
    view.resize(700, 500);
    view.show();
    const std::vector<Uuid> ids = model.list().ids();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    // One list for each row, newest first, with the names in the order in which the children have
    // to come. The test sets no language, so the names are Vietnamese.
    const std::vector<QStringList> expected = {
        {"Tải ngay (ưu tiên)", "Chép link", "Xoá khỏi danh sách", "Tiếp tục"},
        {"Chép link", "Xoá khỏi danh sách", "Thử lại"},
        {"Hiện trong thư mục", "Chép link", "Xoá khỏi danh sách", "Mở tệp"},
    };
    // Searches the row's children by their spoken name at each call and gives null when the row or
    // the name is not there. `row` is the number as the list stands at that moment.
    auto button = [&](int row, const QString& name) -> QAccessibleInterface* {
        QAccessibleInterface* item = list->child(row);
        for (int i = 0; item && i < item->childCount(); ++i) {
            if (item->child(i)->text(QAccessible::Name) == name) {
                return item->child(i);
            }
        }
        return nullptr;
    };
    for (int row = 0; row < 3; ++row) {
        QAccessibleInterface* item = list->child(row);
        ASSERT_NE(item, nullptr);
        QStringList names;
        for (int i = 0; i < item->childCount(); ++i) {
            QAccessibleInterface* child = item->child(i);
            ASSERT_NE(child, nullptr);
            names << child->text(QAccessible::Name);
            EXPECT_EQ(child->role(), QAccessible::Button);
            // Assistive technology walks the tree both ways, so parent, index and child have to
            // agree. Asking again for the same index must give the same object and not a new one.
            EXPECT_EQ(child->parent(), item);
            EXPECT_EQ(item->indexOfChild(child), i);
            EXPECT_EQ(item->child(i), child);
            // QAccessible gives both rectangles in screen coordinates, so they can be compared
            // without mapping.
            EXPECT_TRUE(item->rect().contains(child->rect())) << names.last().toStdString();
            ASSERT_NE(child->actionInterface(), nullptr);
            EXPECT_EQ(child->actionInterface()->actionNames(),
                      QStringList{QAccessibleActionInterface::pressAction()});
        }
        EXPECT_EQ(names, expected[static_cast<size_t>(row)]) << row;
    }

    button(0, QStringLiteral("Tiếp tục"))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    h.loop.runPending();
    // Any state but paused will do, since the press only asks for the download to go on; whether
    // it is queued or already running is left open.
    EXPECT_NE(model.manager().find(ids[0])->state, DownloadState::paused);
    button(2, QStringLiteral("Chép link"))
        ->actionInterface()
        ->doAction(QAccessibleActionInterface::pressAction());
    // No loop runs between the press and this check, so the copy has to be done within the press
    // itself.
    EXPECT_EQ(h.desktop.clipboard, model.manager().find(ids[2])->url.string());
    // Held across the removal on purpose: the same pointer is asked afterwards, and has to report
    // itself invalid once its row is gone.
    QAccessibleInterface* remove = button(1, QStringLiteral("Xoá khỏi danh sách"));
    remove->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    h.loop.runPending();
    EXPECT_FALSE(model.list().row(ids[1]).has_value());
    EXPECT_FALSE(remove->isValid());
}

// The rows as a screen reader meets them: one list item per visible row,
// the selected one marked, each offering the action that selects it.
TEST(DownloadListTest, RowsOfferAssistiveTechnologyTheirSelectAction) {
    struct Case {
        Language language;
        QString action;
    };
    const Case cases[] = {
        {Language::vietnamese, QStringLiteral("Chọn mục này")},
        {Language::english, QStringLiteral("Select this item")},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        ScopedLanguage language{c.language};
        AppModel& model = h.build(fixture(h));
        DownloadListView view(model.parts());
        view.resize(600, 400);
        const std::vector<Uuid> ids = model.list().ids();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->role(), QAccessible::List);
        ASSERT_EQ(list->childCount(), 4);

        // Row 2 is gamma.zip, because delta.pdf and beta.zip were created later and stand above
        // it.
        QAccessibleInterface* gamma = list->child(2);
        ASSERT_NE(gamma, nullptr);
        EXPECT_EQ(gamma->role(), QAccessible::ListItem);
        EXPECT_EQ(gamma->text(QAccessible::Name), QStringLiteral("gamma.zip"));
        // After its name, what the row shows: its state, progress and host.
        EXPECT_EQ(gamma->text(QAccessible::Description).toStdString(),
                  DownloadRow(*model.manager().find(ids[2]), std::nullopt).spokenDescription());
        // L() looks the word up in the language of the case, so one line serves both. The fixture
        // gives gamma neither a size nor segments, and its state and host are all there is to say.
        EXPECT_EQ(gamma->text(QAccessible::Description).toStdString(), L("Lỗi") + ", 127.0.0.1");
        EXPECT_EQ(list->indexOfChild(gamma), 2);
        EXPECT_EQ(gamma->parent(), list);
        QAccessibleActionInterface* actions = gamma->actionInterface();
        ASSERT_NE(actions, nullptr);
        EXPECT_EQ(actions->actionNames(), QStringList{c.action});
        EXPECT_FALSE(gamma->state().selected);

        // The action selects, and leaves the hovered row and the focus be.
        view.setHovered(ids[0]);
        // Row 0 is hovered while row 2 gets selected, so an action that moved the hover along with
        // the selection would show up in the checks below.
        actions->doAction(c.action);
        EXPECT_EQ(model.ui().selection(), ids[2]);
        EXPECT_EQ(view.hovered(), ids[0]);
        EXPECT_FALSE(view.hasFocus());
        EXPECT_TRUE(gamma->state().selected);
        EXPECT_FALSE(list->child(0)->state().selected);

        // A row stays with its download while others come and go, and is
        // gone when its download is no longer listed.
        model.list().setSearch("gamma");
        EXPECT_EQ(list->childCount(), 1);
        // gamma.zip moves from row 2 to row 0 and must keep the same interface object, so that a
        // reader holding it does not lose its place.
        EXPECT_EQ(list->child(0), gamma);
        EXPECT_EQ(list->indexOfChild(gamma), 0);
        model.list().setSearch("alpha");
        // The download itself still exists; being filtered out of the list is enough to make its
        // interface invalid.
        EXPECT_FALSE(gamma->isValid());
        EXPECT_EQ(list->indexOfChild(gamma), -1);
    }
}

TEST(DownloadListTest, DeleteRemovesOnceAndOnlyWithoutOtherModifiers) {
    ModelHarness h;
    AppModel& model = h.build(fixture(h));
    DownloadListView view(model.parts());
    struct Case {
        int code;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        // Also the expected acceptance of the key event: a press that removes nothing is left for
        // others to handle.
        bool removes;
    };
    const std::vector<Case> cases = {
        {Qt::Key_Delete, Qt::NoModifier, false, true},
        {Qt::Key_Backspace, Qt::NoModifier, false, true},
        {Qt::Key_Delete, Qt::ControlModifier, false, true},
        {Qt::Key_Delete, Qt::KeypadModifier, false, true},
        {Qt::Key_Delete, Qt::NoModifier, true, false},  // held: one removal only
        {Qt::Key_Delete, Qt::ShiftModifier, false, false},
        {Qt::Key_Backspace, Qt::AltModifier, false, false},
        {Qt::Key_Delete, Qt::MetaModifier, false, false},
    };
    for (const Case& c : cases) {
        // A copy, because the item in the list goes away with the removal while its id is still in
        // use. It is taken afresh in each round from whatever stands first.
        const DownloadItem target = model.list().items().front();
        model.ui().setSelection(target.id);
        const int before = model.list().counts().total;
        QKeyEvent event = key(c.code, c.modifiers, c.repeat);
        QCoreApplication::sendEvent(&view, &event);
        h.loop.runPending();
        EXPECT_EQ(model.list().counts().total, before - (c.removes ? 1 : 0))
            << c.code << " " << c.modifiers;
        EXPECT_EQ(event.isAccepted(), c.removes);
        if (c.removes) {
            // Undo puts it back for the next case.
            model.toasts().toastAction();
            h.loop.runPending();
        }
    }
    // Delete acts on the selection even when the search hides it.
    const Uuid hidden = model.list().items().front().id;
    model.ui().setSelection(hidden);
    model.list().setSearch("gamma");
    QKeyEvent event = key(Qt::Key_Delete);
    QCoreApplication::sendEvent(&view, &event);
    h.loop.runPending();
    // Asked of the model and not of the rows: the search hides this item anyway, so only the model
    // can show that it was really removed.
    EXPECT_EQ(model.item(hidden), nullptr);
    // Nothing selected: ignored.
    model.ui().setSelection(std::nullopt);
    // A new event, since the one above already carries the accepted flag from its own delivery.
    QKeyEvent none = key(Qt::Key_Delete);
    QCoreApplication::sendEvent(&view, &none);
    EXPECT_FALSE(none.isAccepted());
}

// `count` paused items of 1000 bytes with nothing received yet.
std::vector<DownloadItem> pausedItems(ModelHarness& h, int count) {
    // Item i is created at time i, so with the newest first it stands at row count - 1 - i: of
    // 1000 items, many[10] is row 989 and many[999] is row 0.
    std::vector<DownloadItem> many;
    for (int i = 0; i < count; ++i) {
        auto made = h.item("file" + std::to_string(i) + ".bin", DownloadState::paused, i);
        made.totalBytes = 1000;
        made.acceptsRanges = true;
        made.segments = {Segment{0, 999, 0}};
        many.push_back(made);
    }
    return many;
}

// A tick touches a few rows of a long list: only those rows are announced,
// and the list is never reset.
TEST(DownloadListTest, ATickAnnouncesOnlyTheChangedRows) {
    ModelHarness h;
    const std::vector<DownloadItem> many = pausedItems(h, 1000);
    AppModel& model = h.build(many);
    DownloadListView view(model.parts());
    DownloadListModel& list = view.listModel();
    // Three downloads start.
    std::vector<Uuid> running = {many[10].id, many[500].id, many[999].id};
    for (const Uuid& id : running) {
        h.manager().resume(id, false);
    }
    h.loop.runPending();
    // The spies start only after the three downloads have been resumed, so they see the progress
    // reports and the tick but nothing of the start.
    QSignalSpy changed(&list, &DownloadListModel::dataChanged);
    QSignalSpy reset(&list, &DownloadListModel::modelReset);
    QSignalSpy inserted(&list, &DownloadListModel::rowsInserted);
    // Each reports progress; then the second's tick goes by.
    for (const Uuid& id : running) {
        auto downloader = h.factory->of(id);
        ASSERT_TRUE(downloader);
        downloader->report(downloader->with(DownloadState::downloading, 300), 300);
    }
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    // One signal can cover a range of rows, and a row may be announced more than once. Spread into
    // a set, the signals tell which rows were touched and not how many signals it took; here these
    // have to be rows 989, 499 and 0.
    std::set<int> announced;
    for (const auto& args : changed) {
        const int from = args.at(0).toModelIndex().row();
        const int to = args.at(1).toModelIndex().row();
        for (int r = from; r <= to; ++r) {
            announced.insert(r);
        }
    }
    std::set<int> expected;
    for (const Uuid& id : running) {
        expected.insert(*model.list().row(id));
    }
    EXPECT_EQ(announced, expected);

    // A download that starts by waiting out a back-off shows no speed yet:
    // a pause elsewhere announces the paused row alone.
    const Uuid waiting = many[700].id;
    // Three downloads are running already; the higher limit leaves room for a fourth to start at
    // once instead of waiting in the queue.
    h.manager().updateSettings([](KestoSettings& settings) { settings.maxConcurrent = 8; });
    h.manager().resume(waiting, false);
    h.loop.runPending();
    auto downloader = h.factory->of(waiting);
    ASSERT_TRUE(downloader);
    downloader->report(downloader->with(DownloadState::downloading), 0, RunReport::Wait::backoff);
    h.loop.runPending();
    // Makes sure that the back-off was really entered; without it, the check on the waiting row
    // would say nothing about a download that is retrying.
    ASSERT_TRUE(h.manager().live().at(waiting).retrying);
    // Forgets what the start and the back-off announced, so that only the pause counts. No loop
    // runs after the pause, which therefore has to announce its row before it returns.
    changed.clear();
    h.manager().pause(running[0], false);
    std::set<int> paused;
    for (const auto& args : changed) {
        for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row(); ++r) {
            paused.insert(r);
        }
    }
    EXPECT_FALSE(paused.contains(*model.list().row(waiting)));
    EXPECT_TRUE(paused.contains(*model.list().row(running[0])));
}

// Counts the layout requests that reach one widget.
struct LayoutRequests : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::LayoutRequest;
        // False passes the event on, so the widget still lays itself out while it is being
        // counted.
        return false;
    }
};

// The number beside the title changes with every link of a batch; the list,
// and the window around it, is laid out again only when the number needs
// another width.
TEST(DownloadListTest, ACountOfTheSameWidthLaysNothingOutAgain) {
    ModelHarness h;
    const std::vector<DownloadItem> many = pausedItems(h, 9);
    AppModel& model = h.build(many);
    DownloadList list(model.parts());
    list.resize(700, 1400);
    list.show();
    QApplication::processEvents();
    ASSERT_EQ(list.countText(), QStringLiteral("9"));
    // Has to be the font the header draws its number with, because the expected layouts are worked
    // out from widths measured in it.
    const QFontMetrics digits(Theme::font(11, QFont::Bold));
    // Measures the number in a box far larger than it needs, so that the box never limits the
    // result.
    auto width = [&](int count) {
        return digits.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignCenter, QString::number(count))
            .width();
    };
    LayoutRequests requests;
    // Installed after the list has been shown and laid out once, so the requests of that first
    // layout are not counted.
    list.installEventFilter(&requests);
    int widths = 0;
    // `count` is both the index removed and the number left: taking out many[8] leaves eight. The
    // loop ends with one item, so the list never becomes empty and never gives way to the empty
    // state.
    for (int count = 8; count >= 1; --count) {
        h.manager().remove(many[static_cast<size_t>(count)].id, false);
        // One removal a frame: the count follows at most once a frame.
        h.loop.advance(OncePerTurn::frame());
        QApplication::processEvents();
        EXPECT_EQ(list.countText(), QString::number(count));
        widths += width(count) != width(count + 1);
    }
    // If the width changed at every step, the next check would also hold for a list laid out on
    // each count. At least one step of equal width is needed for it to prove anything.
    ASSERT_LT(widths, 8);
    EXPECT_EQ(requests.count, widths);
}

// Records the regions the list's viewport paints.
class PaintedRegions : public QObject {
  public:
    // The union of everything painted since it was last emptied, in the viewport's own
    // coordinates.
    QRegion painted;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }
};

TEST(DownloadListTest, AChangedRowRepaintsItselfOnlyAndAnOffScreenRowNothing) {
    ModelHarness h;
    const std::vector<DownloadItem> many = pausedItems(h, 300);
    AppModel& model = h.build(many);
    DownloadList list(model.parts());
    list.resize(700, 500);
    list.show();
    DownloadListView& view = list.view();
    // Newest first: the last made is on top, the first far below.
    const Uuid top = many.back().id;
    const Uuid below = many.front().id;
    for (const Uuid& id : {top, below}) {
        h.manager().resume(id, false);
    }
    h.loop.runPending();
    // Gives both downloads the same received count, then runs the harness loop to bring the change
    // to the list, and after it Qt's events, in which the painting happens.
    auto report = [&](int64_t received) {
        for (const Uuid& id : {top, below}) {
            auto downloader = h.factory->of(id);
            // Inside a lambda this returns from the lambda alone: a missing downloader fails the
            // test but does not end it.
            ASSERT_TRUE(downloader);
            downloader->report(downloader->with(DownloadState::downloading, received), 100);
        }
        h.loop.runPending();
        QApplication::processEvents();
    };
    // A first round before the filter is installed takes up the painting caused by showing the
    // list and starting the downloads, so that only the next round is recorded.
    report(100);
    PaintedRegions regions;
    view.viewport()->installEventFilter(&regions);
    report(400);
    const QRect topRow = view.visualRect(view.listModel().index(*model.list().row(top)));
    // The top row has to be wholly in view, or finding nothing painted could simply mean that it
    // was scrolled away.
    ASSERT_TRUE(view.viewport()->rect().contains(topRow));
    EXPECT_FALSE(regions.painted.isEmpty());
    EXPECT_TRUE(QRegion(topRow).contains(regions.painted.boundingRect()))
        << regions.painted.boundingRect().height() << " painted, row " << topRow.height();

    // Only the far row changes: nothing else on screen is painted (the top
    // row's bar may still be easing to its value).
    regions.painted = {};
    auto downloader = h.factory->of(below);
    ASSERT_TRUE(downloader);
    downloader->report(downloader->with(DownloadState::downloading, 700), 100);
    h.loop.runPending();
    QApplication::processEvents();
    EXPECT_TRUE(QRegion(topRow).contains(regions.painted.boundingRect()) ||
                regions.painted.isEmpty());
}

TEST(DownloadListTest, DropsOfLinksAndOfAPlainFile) {
    ModelHarness h;
    AppModel& model = h.build();
    MainWindow window(model.parts());
    window.show();
    // Plays a whole drag, entering and dropping at one point of the window. Copy and move are both
    // offered, so the copy checked at the end is the window's own choice.
    auto drop = [&](QMimeData& data) {
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction | Qt::MoveAction, &data,
                              Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_TRUE(window.dropHighlighted());
        QDropEvent event(QPointF(400, 300), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
        EXPECT_TRUE(event.isAccepted());
        // Copied in, never moved away from its source.
        EXPECT_EQ(event.dropAction(), Qt::CopyAction);
        h.loop.runPending();
    };
    QMimeData links;
    links.setUrls({QUrl(QStringLiteral("http://127.0.0.1:1/one.zip")),
                   QUrl(QStringLiteral("https://127.0.0.1:1/two.pdf"))});
    drop(links);
    ASSERT_EQ(h.prober->calls.size(), 2u);
    // A set, because the order in which the two links are probed does not matter. Together with
    // the count of two above, it shows that each was probed once.
    std::set<std::string> probed;
    for (const auto& call : h.prober->calls) {
        probed.insert(call.url.string());
    }
    EXPECT_EQ(probed,
              (std::set<std::string>{"http://127.0.0.1:1/one.zip", "https://127.0.0.1:1/two.pdf"}));
    // A local file and plain words go through the same checks in `drop`, so the window accepts
    // them and lights up for them too, but they start no probe: the count stays at the two made
    // for the links.
    QMimeData file;
    file.setUrls(
        {QUrl::fromLocalFile(QString::fromStdString((h.dir.path() / "notes.txt").string()))});
    drop(file);
    QMimeData text;
    text.setText(QStringLiteral("just some words"));
    drop(text);
    EXPECT_EQ(h.prober->calls.size(), 2u);
    EXPECT_FALSE(window.dropHighlighted());
}

}  // namespace
}  // namespace kesto
