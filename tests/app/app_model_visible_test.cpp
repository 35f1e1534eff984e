/*
 * Checks the list that an AppModel shows: which items pass the sidebar and the search, in what
 * order, which signals a change sends, and how the counts and running ids follow the download
 * manager. Apart from the folding test, which needs no model, each test builds a fresh harness
 * from the same five items. It then acts through the list's setters or through the manager and
 * reads the result back from the model. After a change made through the manager, the loop's
 * pending work has to run before the counts and running ids are compared.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <set>

#include "app/model/interface_state.h"
#include "app/model/visible_list.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Keeps the order in which the list shows its items, so comparing the result checks the sorting as
// well as the filter.
std::vector<std::string> names(const AppModel& model) {
    std::vector<std::string> out;
    for (const DownloadItem& item : model.list().items()) {
        out.push_back(item.fileName);
    }
    return out;
}

// A list where each state and two categories appear, created at known times.
std::vector<DownloadItem> fixture(const ModelHarness& h) {
    // The last argument is the creation time, and larger is newer: e (40), b (30), then c and d
    // tied at 20, then a (10).
    auto a = h.item("a.mp4", DownloadState::completed, 10);
    auto b = h.item("b.zip", DownloadState::paused, 30);
    auto c = h.item("c.zip", DownloadState::failed, 20);
    auto d = h.item("d space.pdf", DownloadState::needsNewLink, 20);
    auto e = h.item("e.mp4", DownloadState::queued, 40);
    a.category = FileCategory::video;
    e.category = FileCategory::video;
    b.category = c.category = FileCategory::archive;
    d.category = FileCategory::document;
    return {a, b, c, d, e};
}

TEST(AppModelVisible, SidebarFiltersSearchAndNewestFirstWithStableTies) {
    ModelHarness h;
    // One model serves all the cases, so each case sets both the sidebar and the search; otherwise
    // the previous case's value would still apply.
    AppModel& model = h.build(fixture(h));
    struct Case {
        SidebarItem sidebar;
        std::string search;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // c and d share a date: the list order decides.
        {SidebarItem::all(), "", {"e.mp4", "b.zip", "c.zip", "d space.pdf", "a.mp4"}},
        {SidebarItem::active(), "", {"e.mp4", "b.zip"}},
        {SidebarItem::done(), "", {"a.mp4"}},
        {SidebarItem::problems(), "", {"c.zip", "d space.pdf"}},
        {SidebarItem::of(FileCategory::video), "", {"e.mp4", "a.mp4"}},
        {SidebarItem::of(FileCategory::image), "", {}},
        {SidebarItem::all(), " ", {"d space.pdf"}},
        {SidebarItem::all(), "ZIP", {"b.zip", "c.zip"}},
        // The link is searched too: every item comes from this host.
        {SidebarItem::all(), "127.0.0.1", {"e.mp4", "b.zip", "c.zip", "d space.pdf", "a.mp4"}},
        {SidebarItem::problems(), "zip", {"c.zip"}},
    };
    for (const Case& c : cases) {
        model.list().setSidebar(c.sidebar);
        model.list().setSearch(c.search);
        EXPECT_EQ(names(model), c.expected) << "search '" << c.search << "'";
    }
}

TEST(AppModelVisible, SearchFoldingOfPlainTextAgreesWithFullFolding) {
    // The punctuation sample holds the ASCII neighbours of the letter ranges: @ and [ around A to
    // Z, ` and { around a to z. A range check that is off by one would change one of them.
    for (const char* text : {"Report-Q3 FINAL.PDF", "http://127.0.0.1/A_b?C=D#E", "", "~[]{}@`",
                             "Báo Cáo TÀI CHÍNH.pdf", "ĐƯỜNG DẪN", "Straße ÉTÉ"}) {
        EXPECT_EQ(foldForSearch(text), QString::fromUtf8(text).toCaseFolded().toStdString())
            << text;
    }
    // Plain text is searched without folding it first; the answers agree
    // with searching the folded text, whatever the query.
    for (const char* text :
         {"Report-Q3 FINAL.PDF", "http://127.0.0.1/A_b?C=D", "Báo Cáo TÀI.pdf"}) {
        for (const char* query : {"final", "FINAL", "q3 f", "a_b?c", "tài", "TÀI", "x", "pdf "}) {
            const std::string folded = foldForSearch(query);
            const bool expected = foldForSearch(text).find(folded) != std::string::npos;
            // The cache starts empty for each pair and is shared by the two calls below, so the
            // second call must give the same answer with whatever the first one left in it.
            std::optional<std::string> cache;
            EXPECT_EQ(containsFolded(text, folded, cache), expected) << text << " / " << query;
            EXPECT_EQ(containsFolded(text, folded, cache), expected) << text << " / " << query;
        }
    }
}

TEST(AppModelVisible, EqualAssignmentsStaySilent) {
    ModelHarness h;
    AppModel& model = h.build(fixture(h));
    // The spies are attached after the build, so signals sent while the fixture was loaded do not
    // count.
    QSignalSpy sidebar(&model.list(), &VisibleList::sidebarChanged);
    QSignalSpy search(&model.list(), &VisibleList::searchChanged);
    QSignalSpy reset(&model.list(), &VisibleList::visibleReset);
    model.list().setSidebar(SidebarItem::all());
    model.list().setSearch("");
    EXPECT_EQ(sidebar.count(), 0);
    EXPECT_EQ(search.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    model.list().setSearch("zip");
    EXPECT_EQ(search.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    // A request has no equality: the same request opens the sheet again.
    QSignalSpy sheet(&model.ui(), &InterfaceState::addSheetChanged);
    model.ui().setAddSheet(InterfaceState::AddRequest{Uuid::make(), "x", false});
    model.ui().setAddSheet(model.ui().addSheet());
    EXPECT_EQ(sheet.count(), 2);
}

TEST(AppModelVisible, CountsFollowTheList) {
    ModelHarness h;
    AppModel& model = h.build(fixture(h));
    const auto& counts = model.list().counts();
    EXPECT_EQ(counts.total, 5);
    // The paused b.zip and the queued e.mp4 count as active here; the failed c.zip and d, which
    // needs a new link, are the two problems.
    EXPECT_EQ(counts.of(SidebarItem::active()), 2);
    EXPECT_EQ(counts.of(SidebarItem::problems()), 2);
    EXPECT_EQ(counts.of(SidebarItem::of(FileCategory::archive)), 2);
    QSignalSpy changed(&model.list(), &VisibleList::countsChanged);
    // The ids come in display order, newest first, so index 1 is b.zip, the paused item.
    const Uuid paused = model.list().ids()[1];
    h.manager().resume(paused, false);
    h.loop.runPending();
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(model.list().counts().of(DownloadState::paused), 0);
    // Resuming takes b.zip out of the paused count, but it was already counted under the active
    // sidebar entry, so that count stays at 2.
    EXPECT_EQ(model.list().counts().of(SidebarItem::active()), 2);

    // The running items are kept beside the counts.
    auto running = [&] {
        std::set<Uuid> out;
        for (const DownloadItem& item : h.manager().items()) {
            if (item.state.isActive()) {
                out.insert(item.id);
            }
        }
        return out;
    };
    ASSERT_FALSE(running().empty());
    EXPECT_EQ(model.list().activeIds(), running());
    // Both loops below need the same ids, and pausing changes what running() returns, so the set
    // is taken once beforehand.
    const std::set<Uuid> wasRunning = running();
    for (const Uuid& id : wasRunning) {
        h.manager().pause(id, false);
    }
    // Each paused run sends its last report; only then may its item run again.
    for (const Uuid& id : wasRunning) {
        h.factory->of(id)->reportPaused();
    }
    h.loop.runPending();
    EXPECT_TRUE(model.list().activeIds().empty());
    EXPECT_EQ(model.list().activeIds(), running());
    h.manager().resume(paused, false);
    h.loop.runPending();
    ASSERT_FALSE(running().empty());
    EXPECT_EQ(model.list().activeIds(), running());
    // running() returns its own set, so removing items here does not disturb the loop.
    for (const Uuid& id : running()) {
        h.manager().remove(id, false);
    }
    h.loop.runPending();
    EXPECT_TRUE(model.list().activeIds().empty());
}

}  // namespace
}  // namespace kesto
