#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "core/engine/item_list.h"
#include "core/model/item_store.h"
#include "core/support/atomic_file.h"
#include "support/allocation_count.h"
#include "support/temp_dir.h"

namespace kesto {

namespace {

DownloadItem listItem(int number) {
    const std::string name = std::to_string(number) + ".bin";
    DownloadItem item(Uuid::make(), *Url::parse("https://example.com/" + name), name,
                      "/home/u/Downloads", {});
    item.totalBytes = 100;
    item.segments = {{0, 99, number % 100}};
    item.state = DownloadState::paused;
    return item;
}

// The list's text as the writer makes it from the runs.
std::string joined(const std::vector<ItemStore::EncodedRun>& runs, size_t* texts = nullptr) {
    std::string out = "[";
    for (const auto& run : runs) {
        for (const auto& text : *run) {
            if (texts != nullptr) {
                ++*texts;
            }
            out += text.text();
            out += ',';
        }
    }
    if (out.size() > 1) {
        out.pop_back();
    }
    return out + "]";
}

}  // namespace

// A list read from its file hands its unchanged neighbours to the writer as
// stretches of the file's text, and what it hands over is the list's text
// after every kind of change: edits, inserts, removals, moves, an item the
// file held in another hand and an entry that did not read.
TEST(ItemList, SavedTextsStayTheListThroughEveryChange) {
    test::TempDir dir;
    std::vector<DownloadItem> items;
    for (int i = 0; i < 3000; ++i) {
        items.push_back(listItem(i));
    }
    std::string file = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string own = ItemStore::encodeItem(items[i]);
        if (i == 1000) {
            file += "{\"not\":\"an item\"},";
        }
        file += (i == 1500 ? "{ " + own.substr(1, own.size() - 2) + " }" : own) + ",";
    }
    file.back() = ']';
    std::ofstream(dir.path() / "items.json", std::ios::binary) << file;

    ItemStore store(dir.path() / "items.json");
    ItemStore::Loaded loaded = store.loadEncoded();
    ASSERT_EQ(loaded.items.size(), items.size());
    ItemList list;
    list.reset(std::move(loaded.items), std::move(loaded.texts));

    size_t texts = 0;
    EXPECT_EQ(joined(list.encoded(), &texts), ItemStore::encode(list.items()));
    // Three runs, cut where the bad entry and the other hand's item were.
    EXPECT_LE(texts, 8u);

    int next = 3000;
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"edit", [&] { list.edit(5, [](DownloadItem& item) { item.segments[0].received = 99; }); }},
        {"edit the last", [&] { list.replace(list.size() - 1, listItem(next++)); }},
        {"insert in front", [&] { list.insert(0, listItem(next++)); }},
        {"insert inside", [&] { list.insert(1700, listItem(next++)); }},
        {"append", [&] { list.append(listItem(next++)); }},
        {"erase", [&] { list.erase(1200); }},
        {"erase the first", [&] { list.erase(0); }},
        {"move to front", [&] { list.moveToFront(2500); }},
        {"erase every seventh",
         [&] {
             int n = 0;
             list.eraseIf([&n](const DownloadItem&) { return n++ % 7 == 3; });
         }},
        {"edit again", [&] { list.edit(40, [](DownloadItem& item) { item.fileName = "x.bin"; }); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        texts = 0;
        EXPECT_EQ(joined(list.encoded(), &texts), ItemStore::encode(list.items())) << name;
        EXPECT_LT(texts, list.size() / 4) << name;
    }

    // The writer makes the same text from them.
    store.saveEncoded(list.encoded());
    store.flush();
    const auto written = readFile(store.fileURL());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, ItemStore::encode(list.items()));
}

// Clearing finished items from a long list tells observers exactly what
// changed, as any other change does, and costs no heap allocation per item
// taken out: the allocations grow with the items kept (their lookups are
// made again), not with those removed, changes logged before in the same
// turn or not. Each change is told once, also for an identifier held twice.
TEST(ItemList, ARemovalOfManyTellsEachChangeOnceWithoutAnAllocationPerItem) {
    struct Case {
        const char* name;
        bool changesBefore;  // an edit, an added item and an item added then removed
        bool heldTwice;      // a removed item's identifier held by a second item
    };
    const Case cases[] = {
        {"nothing logged before", false, false},
        {"changes logged before", true, false},
        {"an identifier held twice", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DownloadItem> items;
        for (int i = 0; i < 10000; ++i) {
            DownloadItem item = listItem(i);
            // One in a hundred is kept.
            if (i % 100 != 50) {
                item.state = DownloadState::completed;
            }
            items.push_back(std::move(item));
        }
        if (c.heldTwice) {
            items[7000].id = items[10].id;
        }
        ItemList list;
        list.reset(items);
        (void)list.takeChanges();

        std::set<Uuid> changed;
        std::set<Uuid> added;
        if (c.changesBefore) {
            // A kept item and a finished one edited; an item added that stays
            // (paused) and one added and gone with the finished.
            list.edit(50, [](DownloadItem& item) { item.fileName = "kept.bin"; });
            list.edit(20, [](DownloadItem& item) { item.fileName = "gone.bin"; });
            DownloadItem staying = listItem(20000);
            DownloadItem going = listItem(20001);
            going.state = DownloadState::completed;
            changed.insert(list[50].id);
            added.insert(staying.id);
            list.insert(0, std::move(staying));
            list.append(std::move(going));
        }
        std::set<Uuid> removed;
        size_t removing = 0;
        for (const DownloadItem& item : list.items()) {
            if (item.state == DownloadState::completed) {
                ++removing;
                removed.insert(item.id);
            }
        }
        if (c.changesBefore) {
            removed.erase(list.items().back().id);  // readers never saw it
        }
        std::optional<test::AllocationCount> counted(std::in_place);
        const size_t count = list.eraseIf(
            [](const DownloadItem& item) { return item.state == DownloadState::completed; });
        const ItemChanges changes = list.takeChanges();
        const size_t allocations = counted->allocations();
        counted.reset();
        // An identifier held twice (a damaged list) takes the way that
        // looks up what was logged, item by item.
        if (test::AllocationCount::counts() && !c.heldTwice) {
            // 9,900 removed, 100 or so kept: a node of a map per item removed
            // would be ten times this.
            EXPECT_LT(allocations, count / 10) << count << " removed";
        }
        EXPECT_EQ(count, removing);
        EXPECT_EQ(list.size() + removing, items.size() + (c.changesBefore ? 2 : 0));
        EXPECT_EQ(std::set<Uuid>(changes.removed.begin(), changes.removed.end()), removed);
        EXPECT_EQ(changes.removed.size(), removed.size()) << "an item told twice";
        EXPECT_EQ(std::set<Uuid>(changes.changed.begin(), changes.changed.end()), changed);
        EXPECT_EQ(std::set<Uuid>(changes.added.begin(), changes.added.end()), added);
        EXPECT_FALSE(changes.reordered);
        EXPECT_FALSE(list.hasChanges());
        for (const Uuid& id : removed) {
            EXPECT_EQ(list.find(id), nullptr);
        }
    }
}

}  // namespace kesto
