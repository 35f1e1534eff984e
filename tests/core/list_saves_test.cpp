#include "core/engine/list_saves.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

// Whether the tick saves and whether quitting may skip the write, by how the
// list was loaded: a damaged or missing file is written even if nothing
// changes, a file that holds the list as it stands is never written again.
TEST(ListSaves, AListRecoveredAtLoadIsWrittenByTheFirstTick) {
    const struct {
        const char* what;
        bool asStored;
        bool rewrite;
        bool tickSaves;
        bool onDiskAtOnce;
    } cases[] = {
        {"read whole, as a save writes it", true, false, false, true},
        {"read whole, written anew by a save", false, false, false, false},
        {"recovered from damage or the backup", false, true, true, false},
        {"recovered, each item's text the file's own", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListSaves saves;
        saves.loaded(c.asStored, c.rewrite);
        EXPECT_EQ(saves.onDisk(true, false), c.onDiskAtOnce);
        EXPECT_EQ(saves.dueAtTick(false), c.tickSaves);
        saves.handOver();
        EXPECT_TRUE(saves.onDisk(true, false)) << "once handed over";
        EXPECT_FALSE(saves.onDisk(true, true)) << "unless that write failed";
        EXPECT_FALSE(saves.onDisk(false, false)) << "or the list changed since";
        EXPECT_FALSE(saves.dueAtTick(false));
    }
}

// A caller who waits while a write is in flight is told only after the next
// one, which holds what it waits for; callers of one turn share one write.
TEST(ListSaves, AWaiterIsServedByASaveAskedForAfterIt) {
    ListSaves saves;
    saves.loaded(true, false);
    std::vector<int> told;
    EXPECT_TRUE(saves.addWaiter([&] { told.push_back(1); }));
    EXPECT_FALSE(saves.addWaiter([&] { told.push_back(2); })) << "the same turn";
    saves.waiterTurnRan();
    ASSERT_TRUE(saves.waiterWriteDue());
    const uint64_t first = saves.handOver().number;
    EXPECT_TRUE(saves.addWaiter([&] { told.push_back(3); }));
    saves.waiterTurnRan();
    EXPECT_FALSE(saves.waiterWriteDue()) << "one write at a time";
    for (auto& done : saves.written(first)) {
        done();
    }
    EXPECT_EQ(told, (std::vector<int>{1, 2}));
    ASSERT_TRUE(saves.waiterWriteDue());
    for (auto& done : saves.written(saves.handOver().number)) {
        done();
    }
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(saves.waiterWriteDue());
}

// What goes with a save is handed over once, with the save that holds it.
TEST(ListSaves, NotesSyncsAndStepsGoWithTheNextSave) {
    ListSaves saves;
    saves.loaded(true, false);
    const Uuid done = Uuid::make();
    saves.completed(done);
    saves.partGrew("/d/.a.bin.kesto");
    saves.partGrew("/d/.a.bin.kesto");
    int ran = 0;
    saves.afterWritten([&] { ++ran; });
    EXPECT_FALSE(saves.onDisk(true, false));
    EXPECT_TRUE(saves.dueAtTick(false)) << "a step waiting is a change";
    ListSaves::Handover handover = saves.handOver();
    EXPECT_EQ(handover.completed, std::vector<Uuid>{done});
    EXPECT_EQ(handover.syncFirst, std::vector<std::filesystem::path>{"/d/.a.bin.kesto"});
    ASSERT_EQ(handover.afterWritten.size(), 1u);
    handover.afterWritten.front()();
    EXPECT_EQ(ran, 1);
    const ListSaves::Handover next = saves.handOver();
    EXPECT_TRUE(next.completed.empty());
    EXPECT_TRUE(next.syncFirst.empty());
    EXPECT_TRUE(next.afterWritten.empty());
    EXPECT_GT(next.number, handover.number);
    EXPECT_TRUE(saves.onDisk(true, false));
}

}  // namespace
}  // namespace kesto
