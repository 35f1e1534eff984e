/*
 * Checks the tray menu over a real download manager on virtual time: the text of a download's
 * line, the order of the entries, how changes to the list are gathered into few rewrites, and what
 * the commands do. The menu tests build a model, attach a TrayMenu to a bare QMenu, change
 * something through the manager or an action, then run the loop so that the rewrite can happen.
 * Entries are found by their text, so those tests switch to English after the harness has set
 * Vietnamese.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QSignalSpy>

#include "app/sheets/tray_menu.h"
#include "support/model_harness.h"
#include "support/watched_model.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Skips hidden actions and separators, so an index into the result counts what the user sees and
// can differ from the index in menu.actions().
std::vector<std::string> visibleTexts(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu.actions()) {
        if (action->isVisible() && !action->isSeparator()) {
            out.push_back(action->text().toStdString());
        }
    }
    return out;
}

TEST(TrayMenu, ItemLines) {
    ModelHarness h;
    struct Case {
        DownloadState state;
        std::optional<int64_t> total;
        int64_t received;
        std::string expected;
    };
    // The share is rounded down (999 of 1000 is 99 %) and capped (2000 of 1000 is 100 %). An
    // unknown total, or an item still being probed, gives an ellipsis instead of a figure.
    const std::vector<Case> cases = {
        {DownloadState::downloading, 1000, 450, "a.bin — 45 %"},
        {DownloadState::downloading, 1000, 999, "a.bin — 99 %"},
        {DownloadState::downloading, 1000, 2000, "a.bin — 100 %"},
        {DownloadState::downloading, std::nullopt, 450, "a.bin — …"},
        {DownloadState::probing, 1000, 0, "a.bin — …"},
        {DownloadState::queued, 1000, 0, "a.bin — 0 %"},
    };
    for (const Case& c : cases) {
        DownloadItem item = h.item("a.bin", c.state);
        item.totalBytes = c.total;
        // A segment's end is its last byte, so a total of 1000 gives 0 to 999.
        item.segments = {Segment{0, c.total.value_or(Segment::openEnd) - 1, c.received}};
        EXPECT_EQ(TrayMenu::itemLine(item), c.expected) << c.received;
    }
}

TEST(TrayMenu, ListsTheFirstSixRunningOrWaitingItemsAndThePauseReason) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    std::vector<DownloadItem> items;
    // The paused item in front and the completed one at the end must both be passed over, and q7
    // and q8 fall beyond the limit of six.
    items.push_back(h.item("paused.bin", DownloadState::paused));
    for (int i = 1; i <= 8; ++i) {
        items.push_back(h.item("q" + std::to_string(i) + ".bin", DownloadState::queued));
    }
    items.push_back(h.item("done.bin", DownloadState::completed));
    AppModel& model = test::buildWatched(h, items);
    QMenu menu;
    TrayMenu tray(model.parts(), menu);
    // Without a network the queue waits, and the menu says why.
    DownloadManager::Snapshot offline;
    // Hands the manager a changed snapshot directly. This needs buildWatched, which fills
    // h.conditions and turns the watching on.
    offline.networkUp = false;
    h.conditions->onChange(offline);
    h.loop.runPending();
    const auto shown = visibleTexts(menu);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Mirelund  ·  0 KB/s");
    ASSERT_TRUE(h.manager().pausedReason().has_value());
    EXPECT_EQ(shown[1], *h.manager().pausedReason());
    const std::vector<std::string> lines(shown.begin() + 2, shown.begin() + 8);
    EXPECT_EQ(lines, (std::vector<std::string>{"q1.bin — …", "q2.bin — …", "q3.bin — …",
                                               "q4.bin — …", "q5.bin — …", "q6.bin — …"}));
    // Comparing through to the end also proves that no seventh download line is visible: 2 status
    // lines, 6 downloads and 5 commands.
    EXPECT_EQ(std::vector<std::string>(shown.begin() + 8, shown.end()),
              (std::vector<std::string>{"Paste and Download", "Open Window", "Pause All",
                                        "Resume All", "Quit"}));
    // The status lines read as normal text (not greyed) and open the window.
    for (QAction* action : menu.actions()) {
        if (action->isVisible() && !action->isSeparator()) {
            EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        }
    }
    // The speed line, the pause reason and the first download are each triggered once, hence three
    // raises.
    for (const std::string& line : {shown[0], shown[1], shown[2]}) {
        for (QAction* action : menu.actions()) {
            if (action->text().toStdString() == line) {
                action->trigger();
            }
        }
    }
    EXPECT_EQ(h.desktop.raises, 3);
}

// A burst of changes in one turn (a batch of links coming in) rewrites the
// menu once, when the turn is over: the listed downloads are looked for from
// the start of the list, which a long list makes long.
TEST(TrayMenu, ABurstOfChangesInOneTurnRewritesTheMenuOnce) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    const std::vector<DownloadItem> items = h.queuedItems("q", 1, 10);
    AppModel& model = h.build(items);
    QMenu menu;
    TrayMenu tray(model.parts(), menu);
    h.loop.runPending();
    // A raw index, counting hidden actions and separators too; the assertion below confirms that
    // it is the first download's line.
    QAction* first = menu.actions()[2];
    ASSERT_EQ(first->text().toStdString(), "q1.bin — …");
    QSignalSpy rewritten(first, &QAction::changed);
    // Removing q1 to q4 leaves q5 first. The loop does not run in between, so the line must go
    // from q1 to q5 in one change, not four.
    for (int i = 0; i < 4; ++i) {
        h.manager().remove(items[static_cast<size_t>(i)].id, false);
    }
    h.loop.runPending();
    EXPECT_EQ(first->text().toStdString(), "q5.bin — …");
    EXPECT_EQ(rewritten.count(), 1);
}

// The turns of one frame rewrite the menu once: a batch of links brings
// hundreds of turns a second. A menu about to show reads the list at once.
TEST(TrayMenu, TheTurnsOfOneFrameRewriteTheMenuOnce) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    const std::vector<DownloadItem> items = h.queuedItems("q", 1, 10);
    AppModel& model = h.build(items);
    QMenu menu;
    TrayMenu tray(model.parts(), menu);
    // Lets a whole frame pass after the menu is built, so that the first removal below is not held
    // back by the frame of the first fill.
    h.loop.advance(OncePerTurn::frame());
    QAction* first = menu.actions()[2];
    ASSERT_EQ(first->text().toStdString(), "q1.bin — …");
    QSignalSpy rewritten(first, &QAction::changed);
    for (int i = 0; i < 4; ++i) {
        h.manager().remove(items[static_cast<size_t>(i)].id, false);
        // Each removal gets its own turn, but the virtual clock stays within one frame. The first
        // turn rewrites the line to q2; the other three wait.
        h.loop.runPending();
    }
    EXPECT_EQ(rewritten.count(), 1);
    EXPECT_EQ(first->text().toStdString(), "q2.bin — …");
    // Opening the menu does not wait for the frame to end: the held changes are read now, which
    // makes the second rewrite.
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(first->text().toStdString(), "q5.bin — …");
    EXPECT_EQ(rewritten.count(), 2);
    // When the frame ends the line already reads q5, so nothing more changes.
    h.loop.advance(OncePerTurn::frame());
    EXPECT_EQ(rewritten.count(), 2);
}

TEST(TrayMenu, NothingRunningAndTheCommands) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build({h.item("p.bin", DownloadState::paused)});
    QMenu menu;
    TrayMenu tray(model.parts(), menu);
    // Read without running the loop first, so the constructor itself must have filled the menu.
    // The seven entries are the speed line, the "Nothing downloading" line and five commands.
    auto shown = visibleTexts(menu);
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[1], "Nothing downloading");

    // Triggers the first action with exactly this text, hidden or not; a text that is not found
    // fails the test but lets it go on.
    auto trigger = [&](const std::string& text) {
        for (QAction* action : menu.actions()) {
            if (action->text().toStdString() == text) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << text;
    };
    trigger("Resume All");
    h.loop.runPending();
    // Only leaving the paused state is checked, since a resumed item may already have moved on
    // from the queue.
    EXPECT_NE(h.manager().items()[0].state, DownloadState::paused);
    // The menu follows the list without being reopened.
    EXPECT_NE(visibleTexts(menu)[1], "Nothing downloading");
    trigger("Pause All");
    h.loop.runPending();
    EXPECT_EQ(h.manager().items()[0].state, DownloadState::paused);
    trigger("Open Window");
    trigger("Quit");
    // The loop is not run after these two commands, so they must reach the desktop directly from
    // the trigger.
    EXPECT_EQ(h.desktop.raises, 1);
    EXPECT_EQ(h.desktop.quits, 1);
}

}  // namespace
}  // namespace kesto
