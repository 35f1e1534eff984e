#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/visible_list.h"
#include "core/engine/item_list.h"
#include "support/allocation_count.h"

// The visible list alone, over a bare item list: no manager, no widget.
namespace kesto {
namespace {

DownloadItem made(const std::string& name, DownloadState state, double createdAt,
                  FileCategory category, const std::string& host = "127.0.0.1") {
    DownloadItem item(Uuid::make(), *Url::parse("http://" + host + "/" + name), name, "/tmp", {});
    item.state = state;
    item.createdAt = Date{createdAt};
    item.category = category;
    return item;
}

// Each state, three categories, a tie of dates, a name beyond ASCII and a
// link whose host alone matches a search.
std::vector<DownloadItem> fixture() {
    return {
        made("a.mp4", DownloadState::completed, 10, FileCategory::video),
        made("b.zip", DownloadState::paused, 30, FileCategory::archive),
        made("c.zip", DownloadState::failed, 20, FileCategory::archive),
        made("Báo Cáo.pdf", DownloadState::needsNewLink, 20, FileCategory::document),
        made("e.mp4", DownloadState::queued, 40, FileCategory::video),
        made("f.bin", DownloadState::downloading, 5, FileCategory::other, "localhost"),
    };
}

std::vector<std::string> names(const VisibleList& list) {
    std::vector<std::string> out;
    for (const DownloadItem& item : list.items()) {
        out.push_back(item.fileName);
    }
    return out;
}

TEST(VisibleList, FilterSearchAndOrder) {
    ItemList items;
    items.reset(fixture());
    VisibleList list(items);
    struct Case {
        SidebarItem sidebar;
        std::string search;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // c and Báo Cáo share a date: the list order decides.
        {SidebarItem::all(), "", {"e.mp4", "b.zip", "c.zip", "Báo Cáo.pdf", "a.mp4", "f.bin"}},
        {SidebarItem::active(), "", {"e.mp4", "b.zip", "f.bin"}},
        {SidebarItem::done(), "", {"a.mp4"}},
        {SidebarItem::problems(), "", {"c.zip", "Báo Cáo.pdf"}},
        {SidebarItem::of(FileCategory::video), "", {"e.mp4", "a.mp4"}},
        {SidebarItem::of(FileCategory::image), "", {}},
        {SidebarItem::all(), "ZIP", {"b.zip", "c.zip"}},
        // Letters beyond ASCII fold too, in the query and in the name.
        {SidebarItem::all(), "báo cáo", {"Báo Cáo.pdf"}},
        {SidebarItem::all(), "BÁO", {"Báo Cáo.pdf"}},
        // The link is searched when the name does not match.
        {SidebarItem::all(), "LOCALHOST", {"f.bin"}},
        {SidebarItem::problems(), "zip", {"c.zip"}},
        {SidebarItem::done(), "zip", {}},
    };
    for (const Case& c : cases) {
        list.setSidebar(c.sidebar);
        list.setSearch(c.search);
        EXPECT_EQ(names(list), c.expected) << "search '" << c.search << "'";
        for (int row = 0; row < list.size(); ++row) {
            EXPECT_EQ(list.row(list.ids()[static_cast<size_t>(row)]), row);
            EXPECT_EQ(list.at(row)->id, list.ids()[static_cast<size_t>(row)]);
        }
    }
    EXPECT_EQ(list.at(-1), nullptr);
    EXPECT_EQ(list.at(list.size()), nullptr);
    EXPECT_EQ(list.row(Uuid::make()), std::nullopt);
}

// The rows a list model would hold, rebuilt from the list's signals alone.
// At each signal of a removal the list reads as a model must: the rows
// still there before it, gone after it, the rest in place.
struct Replay {
    explicit Replay(VisibleList& list) : rows(list.ids()) {
        QObject::connect(&list, &VisibleList::visibleReset, [this, &list] { rows = list.ids(); });
        QObject::connect(&list, &VisibleList::visibleInserted, [this, &list](int row) {
            rows.insert(rows.begin() + row, list.ids()[static_cast<size_t>(row)]);
        });
        QObject::connect(&list, &VisibleList::visibleAboutToRemove,
                         [this, &list](int first, int last) {
                             ASSERT_LE(0, first);
                             ASSERT_LE(first, last);
                             ASSERT_LT(last, static_cast<int>(rows.size()));
                             EXPECT_EQ(list.size(), static_cast<int>(rows.size()));
                             expectKept(list, last + 1);
                             expectKept(list, first - 1);
                         });
        QObject::connect(&list, &VisibleList::visibleRemoved, [this, &list](int first, int last) {
            rows.erase(rows.begin() + first, rows.begin() + last + 1);
            ++runs;
            EXPECT_EQ(list.size(), static_cast<int>(rows.size()));
            expectKept(list, first);
            expectKept(list, first - 1);
        });
        QObject::connect(
            &list, &VisibleList::visibleRowsChanged, [this](const std::vector<int>& changed) {
                this->changed.insert(this->changed.end(), changed.begin(), changed.end());
            });
    }
    // A row beside a removed run holds a listed item, the one replayed there.
    void expectKept(const VisibleList& list, int row) const {
        if (row < 0 || row >= static_cast<int>(rows.size())) {
            return;
        }
        const DownloadItem* item = list.at(row);
        ASSERT_NE(item, nullptr) << row;
        EXPECT_EQ(item->id, rows[static_cast<size_t>(row)]) << row;
    }
    std::vector<Uuid> rows;
    std::vector<int> changed;
    int runs = 0;
};

// Following the list's change hints step by step ends where building the
// visible list afresh does, rows, counts and running items alike, and the
// signals alone keep a copy of the rows in step.
TEST(VisibleList, FollowingChangesMatchesBuildingAfresh) {
    struct Step {
        const char* what;
        bool countsMove;  // a state, a category or the total changes
        std::function<void(ItemList&)> change;
    };
    const auto at = [](ItemList& items, const std::string& name) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].fileName == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no " << name;
        return size_t(0);
    };
    const std::vector<Step> steps = {
        {"newest added at the end", true,
         [](ItemList& items) {
             items.append(made("g.zip", DownloadState::queued, 50, FileCategory::archive));
         }},
        {"added in front, tied with c", true,
         [](ItemList& items) {
             items.insert(0, made("h.mp4", DownloadState::failed, 20, FileCategory::video));
         }},
        {"paused resumes", true,
         [&](ItemList& items) {
             items.edit(at(items, "b.zip"),
                        [](DownloadItem& item) { item.state = DownloadState::downloading; });
         }},
        {"downloading completes", true,
         [&](ItemList& items) {
             items.edit(at(items, "f.bin"),
                        [](DownloadItem& item) { item.state = DownloadState::completed; });
         }},
        {"renamed into and out of the search", false,
         [&](ItemList& items) {
             items.edit(at(items, "a.mp4"), [](DownloadItem& item) { item.fileName = "a.zip"; });
             items.edit(at(items, "c.zip"), [](DownloadItem& item) { item.fileName = "c.tar"; });
             // A name beyond ASCII was folded once for an earlier search.
             items.edit(at(items, "Báo Cáo.pdf"),
                        [](DownloadItem& item) { item.fileName = "Báo Cáo.zip"; });
         }},
        {"two removed", true,
         [&](ItemList& items) {
             items.erase(at(items, "e.mp4"));
             items.erase(at(items, "Báo Cáo.zip"));
         }},
        {"moved to the front", false,
         [&](ItemList& items) { items.moveToFront(at(items, "c.tar")); }},
    };
    for (const SidebarItem& sidebar : {SidebarItem::all(), SidebarItem::active(),
                                       SidebarItem::problems(), SidebarItem::done()}) {
        for (const std::string search : {"", "zip", "mp4", "cáo"}) {
            ItemList items;
            items.reset(fixture());
            items.takeChanges();
            VisibleList list(items);
            list.setSidebar(sidebar);
            list.setSearch(search);
            Replay replay(list);
            for (const Step& step : steps) {
                SCOPED_TRACE(std::string(step.what) + " / search '" + search + "'");
                replay.changed.clear();
                step.change(items);
                QSignalSpy counts(&list, &VisibleList::countsChanged);
                list.follow(items.takeChanges());

                VisibleList fresh(items);
                fresh.setSidebar(sidebar);
                fresh.setSearch(search);
                EXPECT_EQ(list.ids(), fresh.ids());
                EXPECT_EQ(replay.rows, list.ids());
                EXPECT_EQ(list.counts(), fresh.counts());
                EXPECT_EQ(list.activeIds(), fresh.activeIds());
                for (int row : replay.changed) {
                    ASSERT_LT(row, list.size());
                }
                for (size_t row = 0; row < list.ids().size(); ++row) {
                    EXPECT_EQ(list.row(list.ids()[row]), static_cast<int>(row));
                }
                EXPECT_EQ(counts.count(), step.countsMove ? 1 : 0);
            }
        }
    }
}

TEST(VisibleList, AnItemChangedInPlaceAnnouncesItsRowOnly) {
    ItemList items;
    items.reset(fixture());
    items.takeChanges();
    VisibleList list(items);
    Replay replay(list);
    QSignalSpy reset(&list, &VisibleList::visibleReset);
    QSignalSpy counts(&list, &VisibleList::countsChanged);
    // Progress changes neither state nor category: one row, no count.
    const size_t position = 1;  // b.zip, the second newest
    items.edit(position, [](DownloadItem& item) { item.etag = "x"; });
    list.follow(items.takeChanges());
    EXPECT_EQ(replay.changed, std::vector<int>{1});
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(counts.count(), 0);
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// New links come in on top of a long list, each edited once it runs and now
// and then one going from the middle. Building the row index over every row
// once per link would make the batch cost a hundred builds of it; kept in
// step, the whole batch costs a few. Time on this thread, measured against
// one build here, so a slow or busy machine does not move the bound.
TEST(VisibleList, ABatchComingInOnTopKeepsTheRowIndexInStep) {
    constexpr int older = 20'000;
    constexpr int batch = 100;
    std::vector<DownloadItem> start = fixture();
    for (int n = 0; n < older; ++n) {
        start.push_back(made("old" + std::to_string(n) + ".bin", DownloadState::completed, 1,
                             FileCategory::other));
    }
    ItemList items;
    items.reset(std::move(start));
    items.takeChanges();
    VisibleList list(items);
    // A new search leaves the index to be built when a row is next asked for;
    // the cheapest of a few builds is the yardstick.
    double oneBuild = 0;
    for (const char* search : {".", "", ".", ""}) {
        list.setSearch(search);
        const double before = threadCpuMs();
        ASSERT_EQ(list.row(list.ids().front()), 0);
        const double took = threadCpuMs() - before;
        oneBuild = oneBuild == 0 ? took : std::min(oneBuild, took);
    }
    Replay replay(list);
    double following = 0;
    auto follow = [&] {
        const ItemChanges changes = items.takeChanges();
        const double before = threadCpuMs();
        list.follow(changes);
        following += threadCpuMs() - before;
    };
    for (int n = 0; n < batch; ++n) {
        items.append(made("new" + std::to_string(n) + ".zip", DownloadState::probing, 100 + n,
                          FileCategory::archive));
        follow();
        // Its row is looked up to announce the change.
        items.edit(items.size() - 1,
                   [](DownloadItem& item) { item.state = DownloadState::downloading; });
        follow();
        if (n % 10 == 9) {
            // One from the middle of the rows goes.
            items.erase(items.size() - 5);
            follow();
        }
    }
    EXPECT_LT(following, 25 * oneBuild) << "one build of the row index: " << oneBuild << " ms";
    EXPECT_EQ(replay.rows, list.ids());
    VisibleList fresh(items);
    EXPECT_EQ(list.ids(), fresh.ids());
    for (size_t row = 0; row < list.ids().size(); ++row) {
        EXPECT_EQ(list.row(list.ids()[row]), static_cast<int>(row));
    }
}

// One change takes many rows out at once, mixed through the list: finished
// items cleared, others renamed out of the search, one completing into the
// "done" filter and one added. The rows go run by run, each run announced
// once, the signals keep a model's copy in step, and the whole costs a few
// builds of the row index, not a pass over the rows above for each row
// removed. Time on this thread against one build, as above.
TEST(VisibleList, ManyRowsLeavingAtOnceGoRunByRun) {
    constexpr int count = 20'000;
    for (const SidebarItem& sidebar : {SidebarItem::all(), SidebarItem::done()}) {
        SCOPED_TRACE(sidebar == SidebarItem::all() ? "all" : "done");
        std::vector<DownloadItem> start;
        for (int n = 0; n < count; ++n) {
            // Seven in ten finished, then a paused and two failed.
            const int kind = n % 10;
            const DownloadState state = kind < 7    ? DownloadState::completed
                                        : kind == 7 ? DownloadState::paused
                                                    : DownloadState::failed;
            start.push_back(
                made("f" + std::to_string(n) + ".zip", state, n, FileCategory::archive));
        }
        ItemList items;
        items.reset(std::move(start));
        items.takeChanges();
        // Three lists timed alone (the least of their times is the figure,
        // as for the build), one followed by a model's copy.
        std::vector<std::unique_ptr<VisibleList>> timedLists;
        for (int n = 0; n < 3; ++n) {
            timedLists.push_back(std::make_unique<VisibleList>(items));
        }
        VisibleList& timed = *timedLists.front();
        VisibleList list(items);
        std::vector<VisibleList*> all{&list};
        for (const auto& each : timedLists) {
            all.push_back(each.get());
        }
        double oneBuild = 0;
        for (VisibleList* each : all) {
            each->setSidebar(sidebar);
            for (const char* search : {".zip", "zip", ".zip", "zip"}) {
                each->setSearch(search);
                const double before = threadCpuMs();
                ASSERT_EQ(each->row(each->ids().front()), 0);
                const double took = threadCpuMs() - before;
                oneBuild = oneBuild == 0 ? took : std::min(oneBuild, took);
            }
        }
        const std::vector<Uuid> shown = list.ids();
        Replay replay(list);

        for (size_t i = 0; i < items.size() / 2; i += 40) {
            items.edit(i, [](DownloadItem& item) { item.fileName = "renamed.bin"; });
        }
        const size_t completing = items.size() - 3;
        ASSERT_EQ(items[completing].state, DownloadState::paused);
        items.edit(completing, [](DownloadItem& item) { item.state = DownloadState::completed; });
        const Uuid completed = items[completing].id;
        items.append(made("new.zip", DownloadState::completed, count + 1, FileCategory::archive));
        const Uuid added = items[items.size() - 1].id;
        items.eraseIf([&](const DownloadItem& item) {
            return item.state == DownloadState::completed && item.fileName != "renamed.bin" &&
                   item.id != completed && item.id != added;
        });
        const ItemChanges changes = items.takeChanges();

        double following = 0;
        for (const auto& each : timedLists) {
            const double before = threadCpuMs();
            each->follow(changes);
            const double took = threadCpuMs() - before;
            following = following == 0 ? took : std::min(following, took);
        }
        list.follow(changes);

        VisibleList fresh(items);
        fresh.setSidebar(sidebar);
        fresh.setSearch("zip");
        EXPECT_EQ(list.ids(), fresh.ids());
        EXPECT_EQ(timed.ids(), fresh.ids());
        EXPECT_EQ(replay.rows, list.ids());
        EXPECT_EQ(list.counts(), fresh.counts());
        for (size_t row = 0; row < list.ids().size(); ++row) {
            ASSERT_EQ(list.row(list.ids()[row]), static_cast<int>(row));
            ASSERT_EQ(timed.row(timed.ids()[row]), static_cast<int>(row));
        }
        // One announcement per run of neighbouring rows that went.
        int runs = 0;
        bool inRun = false;
        for (const Uuid& id : shown) {
            const bool gone = !fresh.row(id);
            runs += gone && !inRun ? 1 : 0;
            inRun = gone;
        }
        // Under "all" the kept rows break the finished into a run each ten.
        EXPECT_GT(runs, sidebar == SidebarItem::all() ? count / 20 : 0);
        EXPECT_EQ(replay.runs, runs);
        // A pass over the rows above each row removed costs hundreds of
        // builds here; what is left is a hash look-up or two per change.
        EXPECT_LT(following, 15 * oneBuild) << "one build of the row index: " << oneBuild << " ms";
    }
}

// Clearing the finished from a long list, whether or not the rows' index was
// asked for since the filter last changed, makes no heap allocation per row
// leaving: the index is not built only to be taken apart. What is left reads
// as a list built afresh, each row where the index says.
TEST(VisibleList, ClearingManyRowsBuildsNoIndexForThem) {
    constexpr int count = 10'000;
    struct Case {
        SidebarItem sidebar;
        bool indexAsked;
    };
    const Case cases[] = {
        {SidebarItem::all(), false},
        {SidebarItem::all(), true},
        {SidebarItem::done(), false},
        {SidebarItem::of(FileCategory::archive), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sidebar == SidebarItem::all() ? "all" : "other") +
                     (c.indexAsked ? ", index asked" : ", index not asked"));
        std::vector<DownloadItem> start;
        for (int n = 0; n < count; ++n) {
            const DownloadState state =
                n % 10 < 7 ? DownloadState::completed : DownloadState::paused;
            start.push_back(made("f" + std::to_string(n) + ".zip", state, n,
                                 n % 2 == 0 ? FileCategory::archive : FileCategory::other));
        }
        ItemList items;
        items.reset(std::move(start));
        items.takeChanges();
        VisibleList list(items);
        list.setSidebar(SidebarItem::active());
        list.setSidebar(c.sidebar);
        if (c.indexAsked) {
            ASSERT_EQ(list.row(list.ids().back()), list.size() - 1);
        }
        const size_t removed = items.eraseIf(
            [](const DownloadItem& item) { return item.state == DownloadState::completed; });
        const ItemChanges changes = items.takeChanges();
        size_t allocations = 0;
        {
            test::AllocationCount counted;
            list.follow(changes);
            allocations = counted.allocations();
        }
        if (test::AllocationCount::counts()) {
            EXPECT_LT(allocations, removed / 10) << removed << " items removed";
        }
        VisibleList fresh(items);
        fresh.setSidebar(c.sidebar);
        EXPECT_EQ(list.ids(), fresh.ids());
        EXPECT_EQ(list.counts(), fresh.counts());
        for (size_t row = 0; row < list.ids().size(); ++row) {
            ASSERT_EQ(list.row(list.ids()[row]), static_cast<int>(row));
        }
    }
}

}  // namespace
}  // namespace kesto
