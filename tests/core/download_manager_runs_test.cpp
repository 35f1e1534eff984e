// How the manager keeps each run of an item until its last word, what it
// takes from a run's report, and how it finds finished files again after a
// crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/engine/finish_journal.h"
#include "core/engine/queue_policy.h"
#include "core/support/atomic_file.h"
#include "core/support/json.h"
#include "support/manager_harness.h"
#include "support/stored_item.h"

namespace kesto {
namespace {

using namespace test;

int64_t fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// Every way a run is let go, with its last report arriving after the manager
// let go of it (only the manager still holds the downloader): the bytes it
// wrote since its previous report reach the item and today's count, and the
// item's next run starts from them instead of fetching them again.
TEST(DownloadManagerRuns, EveryWayARunEndsMergesItsLastReport) {
    enum class Ending { userPause, condition, preemption, replacement, restart, removal, undone };
    struct Case {
        const char* what;
        Ending ending;
        bool listed;            // the item is still in the list afterwards
        DownloadState state;    // its state once its slot is free again
        int64_t bytes;          // what it claims afterwards (and the partial file holds)
        bool nextRunFromBytes;  // a next run starts (after `resumeIt`) from those bytes
    };
    using S = DownloadState;
    const Case cases[] = {
        {"user pause", Ending::userPause, true, S::paused, 600, false},
        {"network lost", Ending::condition, true, S::downloading, 600, true},
        {"pre-empted by a prioritised item", Ending::preemption, true, S::downloading, 600, true},
        {"link replaced", Ending::replacement, true, S::downloading, 600, true},
        {"restarted", Ending::restart, true, S::downloading, 0, true},
        {"removed", Ending::removal, false, S::queued, 0, false},
        {"removed, then the removal undone", Ending::undone, true, S::downloading, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        DownloadItem a = h.item("a.bin");
        DownloadItem b = h.item("b.bin");
        h.build({a, b}, h.limited(1));
        std::weak_ptr<ScriptedDownloader> run = h.factory->of(a.id);
        h.factory->all.clear();  // only the manager holds the run now
        run.lock()->report(run.lock()->with(S::downloading, 100), 100);
        h.loop.runPending();
        h.loop.advance(1s);
        const int64_t todayBefore = h.manager->bytesToday();
        h.touch(a.partPath(), 600);  // written since the report
        std::optional<DetachedItem> detached;

        switch (c.ending) {
            case Ending::userPause:
                h.manager->pause(a.id, true);
                break;
            case Ending::condition:
                h.send({.networkUp = false});
                break;
            case Ending::preemption:
                h.manager->prioritize(b.id);
                break;
            case Ending::replacement:
                h.manager->replaceLink(a.id, url("http://127.0.0.1:1/new"), std::nullopt,
                                       [](auto) {});
                h.prober->succeed(0, probed(1000, "a.bin"));
                h.loop.runPending();
                break;
            case Ending::restart:
                h.manager->restart(a.id);
                break;
            case Ending::removal:
                h.manager->remove(a.id, false);
                break;
            case Ending::undone:
                detached = h.manager->detach(a.id);
                break;
        }
        h.loop.runPending();
        ASSERT_FALSE(run.expired()) << "let go before its last report";
        EXPECT_EQ(h.factory->madeFor(a.id), 0u) << "a new run would fetch the bytes again";

        run.lock()->report(run.lock()->with(S::paused, 600), 500);
        h.loop.runPending();
        EXPECT_TRUE(run.expired());
        if (detached) {
            h.manager->restore(detached->item, static_cast<int64_t>(detached->index),
                               detached->wasActive);
        }
        h.loop.advance(1s);
        EXPECT_EQ(h.manager->bytesToday(), todayBefore + 500);
        ASSERT_EQ(h.listed(a.id), c.listed);
        if (!c.listed) {
            continue;
        }
        switch (c.ending) {
            case Ending::condition:
                h.send({.networkUp = true});
                break;
            case Ending::preemption:
            case Ending::undone:  // b took the free slot meanwhile
                h.manager->pause(b.id, false);
                break;
            default:
                break;
        }
        EXPECT_EQ(h.find(a.id).state, c.state);
        EXPECT_EQ(h.find(a.id).downloadedBytes(), c.bytes);
        EXPECT_EQ(fileSize(a.partPath()), c.bytes);
        ASSERT_EQ(h.factory->madeFor(a.id), c.nextRunFromBytes ? 1u : 0u);
        if (c.nextRunFromBytes) {
            EXPECT_EQ(h.factory->of(a.id)->item.downloadedBytes(), c.bytes);
        }
    }
}

// The user's own limit is the manager's: a run's report, made from the copy
// the run started with, never takes it back, whatever the order.
// The list is synced to disk, the partial file's data is not: a save that
// claims more of a partial file syncs that file first, once per save however
// many reports came, and a save that claims nothing new syncs nothing.
TEST(DownloadManagerRuns, ASaveSyncsThePartialDataItsClaimsRestOnFirst) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a}, h.limited(1));
    struct Synced {
        fs::path file;
        int64_t claimedOnDisk = -1;  // what the saved list claimed at that moment
    };
    std::mutex mutex;
    std::vector<Synced> synced;
    const fs::path list = h.dir.path() / "items.json";
    h.store.setDataSync([&](const fs::path& file) {
        std::ifstream in(list, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        int64_t claimed = -1;
        if (const auto parsed = parseJson(text); parsed && parsed->is_array()) {
            for (const auto& entry : *parsed) {
                if (const auto item = test::decodeStoredObject(entry); item && item->id == a.id) {
                    claimed = item->downloadedBytes();
                }
            }
        }
        std::lock_guard lock(mutex);
        synced.push_back({file, claimed});
    });
    auto run = h.factory->of(a.id);
    auto syncs = [&] {
        h.store.flush();
        std::lock_guard lock(mutex);
        return synced;
    };

    run->report(run->with(DownloadState::downloading, 100), 100);
    run->report(run->with(DownloadState::downloading, 300), 200);
    h.loop.runPending();
    h.loop.advance(1s);
    auto seen = syncs();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].file, a.partPath());
    EXPECT_EQ(seen[0].claimedOnDisk, 0) << "the list reached the disk before the data";

    run->report(run->with(DownloadState::downloading, 300), 0);  // nothing new
    h.loop.runPending();
    h.loop.advance(1s);
    EXPECT_EQ(syncs().size(), 1u);

    run->report(run->with(DownloadState::paused, 700), 400);  // the last word of a pause
    h.loop.runPending();
    h.loop.advance(1s);
    seen = syncs();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].claimedOnDisk, 300);
    h.manager->flush();
    EXPECT_EQ(syncs().size(), 2u);
}

TEST(DownloadManagerRuns, TheOwnLimitSurvivesReportsPauseResumeAndRestart) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    auto first = h.factory->of(a.id);
    // A report is on its way when the limit is set.
    first->report(first->with(DownloadState::downloading, 50), 50);
    h.manager->setSpeedLimit(a.id, 300);
    h.loop.runPending();
    EXPECT_EQ(h.find(a.id).speedLimitKBps, 300);
    EXPECT_EQ(first->limits, (std::vector<std::optional<int64_t>>{300}));

    h.manager->pause(a.id, false);
    first->report(first->with(DownloadState::paused, 80), 30);
    h.loop.runPending();
    EXPECT_EQ(h.find(a.id).speedLimitKBps, 300);

    h.manager->resume(a.id, false);
    ASSERT_EQ(h.factory->madeFor(a.id), 2u);
    EXPECT_EQ(h.factory->of(a.id)->item.speedLimitKBps, 300);
    auto second = h.factory->of(a.id);
    second->report(second->with(DownloadState::downloading, 90), 10);
    h.loop.runPending();

    h.manager->flush();
    h.manager.reset();
    h.build();
    EXPECT_EQ(h.find(a.id).speedLimitKBps, 300);
    EXPECT_EQ(h.factory->of(a.id)->item.speedLimitKBps, 300);
}

TEST(QueuePolicy, PlanStartsQueuedItemsInOrderUpToTheFreeSlots) {
    const Uuid u1 = Uuid::make(), u2 = Uuid::make(), u3 = Uuid::make();
    using P = QueuePolicy;
    const P::AutoPause none{};
    const P::AutoPause network{P::PauseKind::network};
    struct Case {
        const char* what;
        P::AutoPause pause;
        int64_t maxConcurrent;
        P::Runs runs;
        std::vector<P::Candidate> candidates;
        P::Plan plan;
    };
    const Case cases[] = {
        {"three slots, three queued", none, 3, {0}, {{u1}, {u2}, {u3}}, {false, {u1, u2, u3}}},
        {"one slot left", none, 3, {2}, {{u1}, {u2}}, {false, {u1}}},
        {"no slot left", none, 3, {3}, {{u1}}, {false, {}}},
        {"a lower limit stops nothing", none, 1, {3}, {{u1}}, {false, {}}},
        {"an item winding down keeps its slot without starting",
         none,
         2,
         {0},
         {{u1, true}, {u2}, {u3}},
         {false, {u2}}},
        {"runs waiting out a back-off hold no slot",
         none,
         3,
         {0, 3},
         {{u1}, {u2}},
         {false, {u1, u2}}},
        {"a run whose wait is over goes on before the queued items below it",
         none,
         3,
         {2, 1},
         {{u2, false, false, 5}, {u1, false, true, 3}},
         {false, {}, {u1}}},
        {"and after those above it",
         none,
         3,
         {2, 1},
         {{u1, false, true, 4}, {u2, false, false, 1}},
         {false, {u2}, {}}},
        {"paused with runs going releases them", network, 3, {2}, {}, {true, {}}},
        {"paused with runs only waiting releases them too", network, 3, {0, 2}, {}, {true, {}}},
        {"paused with nothing running", network, 3, {0}, {{u1}}, {false, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(P::plan(c.pause, c.maxConcurrent, c.runs, c.candidates), c.plan);
    }
    EXPECT_EQ(P::freeSlots(3, 5), 0u);
    EXPECT_EQ(P::freeSlots(3, 1), 2u);
}

TEST(QueuePolicy, ThePreemptedItemIsTheActiveOneNearestTheEnd) {
    const Uuid front = Uuid::make(), r1 = Uuid::make(), r2 = Uuid::make(), r3 = Uuid::make();
    using R = QueuePolicy::Running;
    struct Case {
        const char* what;
        std::vector<R> running;
        int64_t maxConcurrent;
        std::optional<Uuid> preempted;
    };
    const Case cases[] = {
        {"all slots taken", {{r1, 1, true}, {r3, 7, true}, {r2, 4, true}}, 3, r3},
        {"a free slot: nobody gives way", {{r1, 1, true}, {r2, 4, true}}, 3, std::nullopt},
        {"a probing item without a run is skipped", {{r1, 1, true}, {r2, 9, false}}, 2, r1},
        {"the prioritised item itself is never chosen", {{front, 0, true}}, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QueuePolicy::preemptee(c.running, front, c.maxConcurrent), c.preempted);
    }
}

// A note of a file being moved into place, as a crash leaves it, and what the
// next start makes of it.
TEST(DownloadManagerRuns, ANoteOfAFinishingDownloadIsSettledAtStart) {
    enum class Disk { moved, notMoved, movedWrongSize, nothing, linkAsMoved, linkAsPartial };
    struct Case {
        const char* what;
        Disk disk;
        DownloadState state;
        std::string fileName;
        int64_t claimed;
        bool listed = true;
    };
    const Case cases[] = {
        {"moved before the list was saved", Disk::moved, DownloadState::completed, "a (2).bin",
         1000},
        {"noted but not moved yet", Disk::notMoved, DownloadState::downloading, "a.bin", 1000},
        {"a file of another size under the noted name", Disk::movedWrongSize,
         DownloadState::downloading, "a.bin", 200},
        {"neither file left", Disk::nothing, DownloadState::downloading, "a.bin", 200},
        // A link is nobody's download, whatever file of the noted size it
        // points at.
        {"a link under the noted name", Disk::linkAsMoved, DownloadState::downloading, "a.bin",
         200},
        {"a link as the partial file", Disk::linkAsPartial, DownloadState::downloading, "a.bin",
         200},
        {"unlisted, a link under the noted name", Disk::linkAsMoved, DownloadState::downloading,
         "a.bin", 200, false},
        {"unlisted, a link as the partial file", Disk::linkAsPartial, DownloadState::downloading,
         "a.bin", 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        DownloadItem a = h.item("a.bin", DownloadState::downloading);
        a.totalBytes = 1000;
        a.acceptsRanges = true;
        a.segments = {Segment{0, 999, 200}};  // the last save lagged behind
        h.touch(a.destinationURL(), 10);      // someone else's a.bin
        const fs::path moved = h.downloads() / "a (2).bin";
        switch (c.disk) {
            case Disk::moved:
                h.touch(moved, 1000);
                break;
            case Disk::notMoved:
                h.touch(a.partPath(), 1000);
                break;
            case Disk::movedWrongSize:
                h.touch(moved, 999);
                break;
            case Disk::nothing:
                break;
            case Disk::linkAsMoved:
            case Disk::linkAsPartial: {
                const fs::path full = h.dir.path() / "full.bin";
                h.touch(full, 1000);
                fs::create_symlink(full, c.disk == Disk::linkAsMoved ? moved : a.partPath());
                break;
            }
        }
        FinishJournal journal(h.dir.path() / "items.json.finishing");
        journal.record({a.id, a.directory, "a.bin", "a (2).bin", 1000, ItemStore::encodeItem(a)});
        h.build(c.listed ? std::vector<DownloadItem>{a} : std::vector<DownloadItem>{});
        if (!c.listed) {
            EXPECT_FALSE(h.listed(a.id));
            EXPECT_TRUE(h.quarantined.empty());
            continue;
        }
        EXPECT_EQ(h.find(a.id).state, c.state);
        EXPECT_EQ(h.find(a.id).fileName, c.fileName);
        EXPECT_EQ(h.find(a.id).downloadedBytes(), c.claimed);
        EXPECT_EQ(h.quarantined.size(), c.disk == Disk::moved ? 1u : 0u);
        if (c.state == DownloadState::downloading) {
            EXPECT_EQ(h.factory->of(a.id)->item.downloadedBytes(), c.claimed);
        }
        // Forgotten once a list that knows the outcome is on disk.
        EXPECT_TRUE(fs::exists(journal.file()));
        h.loop.advance(1s);
        h.manager->flush();
        EXPECT_FALSE(fs::exists(journal.file()));
    }
}

// A note names a folder and two file names that the next start acts on.
// Only names that stay in their folder are taken, and only the listed item's
// own folder, or for an item the list lacks, the download folder or one of
// its category subfolders.
TEST(DownloadManagerRuns, ANoteIsTakenOnlyWithinItsItemsFolder) {
    struct Case {
        const char* what;
        bool listed;
        const char* folder;  // under the temporary folder
        std::string fileName;
        std::string finalName;
        bool taken;
    };
    const Case cases[] = {
        {"listed, its own folder", true, "Downloads", "a.bin", "a (2).bin", true},
        {"listed, a final name leading out", true, "Downloads", "a.bin", "../x.bin", false},
        {"listed, a final name in a subfolder", true, "Downloads", "a.bin", "sub/x.bin", false},
        {"listed, a control character", true, "Downloads", "a.bin", "x\x01.bin", false},
        {"listed, a partial name leading out", true, "Downloads", "../a.bin", "a (2).bin", false},
        {"listed, another folder", true, "Elsewhere", "a.bin", "a (2).bin", false},
        {"unlisted, the download folder", false, "Downloads", "a.bin", "a (2).bin", true},
        {"unlisted, a category subfolder", false, "Downloads/Video", "a.bin", "a (2).bin", true},
        {"unlisted, another folder", false, "Elsewhere", "a.bin", "a (2).bin", false},
        {"unlisted, a subfolder of no category", false, "Downloads/Private", "a.bin", "a (2).bin",
         false},
        {"unlisted, a final name leading out", false, "Downloads", "a.bin", "../x.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const fs::path folder = h.dir.path() / c.folder;
        DownloadItem a = h.item("a.bin", DownloadState::downloading);
        a.totalBytes = 1000;
        a.segments = {Segment{0, 999, 200}};
        h.touch(folder / c.finalName, 1000);
        FinishJournal journal(h.dir.path() / "items.json.finishing");
        DownloadItem noted = a;
        noted.directory = folder;
        journal.record({a.id, folder, c.fileName, c.finalName, 1000, ItemStore::encodeItem(noted)});
        h.build(c.listed ? std::vector<DownloadItem>{a} : std::vector<DownloadItem>{});
        EXPECT_EQ(h.listed(a.id), c.listed || c.taken);
        if (h.listed(a.id)) {
            const DownloadItem& item = h.find(a.id);
            EXPECT_EQ(item.state == DownloadState::completed, c.taken);
            EXPECT_EQ(item.fileName, c.taken ? c.finalName : "a.bin");
            EXPECT_EQ(item.directory, c.listed ? a.directory.path() : folder);
        }
        EXPECT_EQ(h.quarantined.size(), c.taken ? 1u : 0u);
    }
}

// The note lives where another program may put anything: it is read and
// written only as a regular file of this user, never through a link.
TEST(FinishJournal, TheNoteIsNeitherReadNorWrittenThroughALink) {
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    const FinishJournal::Entry entry{Uuid::make(), dir.path(), "a.bin", "a.bin", 10, ""};
    FinishJournal(target).record(entry);
    const auto before = readFile(target);
    ASSERT_TRUE(before);
    const fs::path note = dir.path() / "items.json.finishing";
    fs::create_symlink(target, note);
    FinishJournal journal(note);
    EXPECT_TRUE(journal.load().empty());
    journal.record({Uuid::make(), dir.path(), "b.bin", "b.bin", 10, ""});
    EXPECT_EQ(readFile(target), before);

    // A pipe in its place is not waited on.
    fs::remove(note);
    ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
    EXPECT_TRUE(FinishJournal(note).load().empty());
}

// The manager notes a finishing download before the move, and forgets it
// once the completed item is saved.
TEST(DownloadManagerRuns, AFinishingRunIsNotedUntilItsCompletionIsSaved) {
    Harness h;
    DownloadItem a = h.item("a.bin");
    h.build({a});
    auto run = h.factory->of(a.id);
    ASSERT_TRUE(run->onFinishing);
    run->onFinishing(run->with(DownloadState::downloading, 1000), "a.bin", 1000);
    FinishJournal journal(h.dir.path() / "items.json.finishing");
    const auto noted = journal.load();
    ASSERT_EQ(noted.size(), 1u);
    const FinishJournal::Entry& entry = noted[0];
    EXPECT_EQ(entry, (FinishJournal::Entry{a.id, a.directory, "a.bin", "a.bin", 1000, entry.item}));
    // The item itself, for a download no saved list holds yet.
    const auto item = test::decodeStoredItem(entry.item);
    ASSERT_TRUE(item.has_value()) << entry.item;
    EXPECT_EQ(item->id, a.id);
    EXPECT_EQ(item->url, a.url);
    DownloadItem done = run->with(DownloadState::completed, 1000);
    run->report(done);
    h.loop.runPending();
    h.manager->flush();
    EXPECT_FALSE(fs::exists(journal.file()));
}

}  // namespace
}  // namespace kesto
