/*
 * Checks the decisions taken at start about downloads that were interrupted or whose names
 * changed. The tests cover settling the note of a download caught while finishing, reading from
 * disk the facts that decision needs, finding a name for a restored item, and planning which files
 * follow cleaned names. Apart from the test that reads the disk, they pass in lists, file sizes
 * and held paths as plain values, so their folders need not exist. What look returns has the same
 * type that finishing takes, which joins those two steps.
 */
#include "core/engine/startup_recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/item_list.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using Kind = StartupRecovery::Finishing::Kind;
using Files = StartupRecovery::NotedFiles;

// Makes a new id on each call, so two items built with the same name and folder are still
// different downloads. The tests on taken names depend on this.
DownloadItem itemIn(const fs::path& folder, const std::string& name, DownloadState state) {
    DownloadItem item(Uuid::make(), *Url::parse("http://127.0.0.1/" + name), name, folder, {});
    item.state = state;
    return item;
}

// What a start makes of a note of a download caught while it was moved into
// place, by what the list and the disk hold.
TEST(StartupRecovery, ANoteIsSettledByTheListAndTheDisk) {
    const fs::path folder = "/home/u/Downloads";
    // The item as the note recorded it. The listed item is a copy of it, so both share one id and
    // the cases differ in state or folder alone.
    const DownloadItem noted = itemIn(folder, "a.bin", DownloadState::downloading);
    // With "elsewhere" the same item is listed as downloading but in another folder, so the note
    // and the list disagree about where its files are.
    enum class Listed { no, downloading, completed, elsewhere };
    struct Case {
        const char* what;
        Listed listed;
        bool itemInNote;
        // In order: the size of the file under the final name, whether anything stands under the
        // partial name, and the size of the partial file. A size is given only for a regular file.
        Files files;
        bool finalNameFree;
        Kind kind;
        // Whether the decision must carry an item to put back into the list.
        bool relisted;
    };
    // The noted size is 1000 throughout. A final file of 1000 bytes with nothing under the partial
    // name counts as moved, provided no other item has the name. A partial file of 1000 bytes
    // counts as complete even with a 10-byte file under the final name, while 999 bytes settle
    // nothing. An unlisted item comes back only when its files bear the note out and the note
    // holds the item.
    const Case cases[] = {
        {"moved",
         Listed::downloading,
         true,
         {1000, false, std::nullopt},
         true,
         Kind::completed,
         false},
        {"moved, its name another item's",
         Listed::downloading,
         true,
         {1000, false, std::nullopt},
         false,
         Kind::none,
         false},
        {"moved, a partial file beside it",
         Listed::downloading,
         true,
         {1000, true, 10},
         true,
         Kind::none,
         false},
        {"moved, something under the partial name",
         Listed::downloading,
         true,
         {1000, true, std::nullopt},
         true,
         Kind::none,
         false},
        {"the final name no regular file",
         Listed::downloading,
         true,
         {std::nullopt, false, std::nullopt},
         true,
         Kind::none,
         false},
        {"not moved",
         Listed::downloading,
         true,
         {std::nullopt, true, 1000},
         true,
         Kind::allBytes,
         false},
        {"not moved, another file under the final name",
         Listed::downloading,
         true,
         {10, true, 1000},
         true,
         Kind::allBytes,
         false},
        {"a partial file short of the noted size",
         Listed::downloading,
         true,
         {std::nullopt, true, 999},
         true,
         Kind::none,
         false},
        {"already completed",
         Listed::completed,
         true,
         {1000, false, std::nullopt},
         true,
         Kind::none,
         false},
        {"listed in another folder",
         Listed::elsewhere,
         true,
         {1000, false, std::nullopt},
         true,
         Kind::untrusted,
         false},
        {"unlisted, moved",
         Listed::no,
         true,
         {1000, false, std::nullopt},
         true,
         Kind::completed,
         true},
        {"unlisted, not moved",
         Listed::no,
         true,
         {std::nullopt, true, 1000},
         true,
         Kind::allBytes,
         true},
        {"unlisted, nothing on disk",
         Listed::no,
         true,
         {std::nullopt, false, std::nullopt},
         true,
         Kind::none,
         false},
        {"unlisted, no item in the note",
         Listed::no,
         false,
         {1000, false, std::nullopt},
         true,
         Kind::none,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FinishJournal::Entry entry{noted.id, folder,
                                   "a.bin",  "a (2).bin",
                                   1000,     c.itemInNote ? ItemStore::encodeItem(noted) : ""};
        // Copied afresh for each case, so a changed folder or state does not reach the next one.
        DownloadItem listed = noted;
        listed.state =
            c.listed == Listed::completed ? DownloadState::completed : DownloadState::downloading;
        if (c.listed == Listed::elsewhere) {
            listed.directory = "/home/u/Elsewhere";
        }
        // A null item stands for a download that is not in the list.
        const auto decision = StartupRecovery::finishing(
            entry, c.listed == Listed::no ? nullptr : &listed, c.files, c.finalNameFree, folder);
        EXPECT_EQ(decision.kind, c.kind);
        // Must stop the case on a mismatch; the checks inside the next block read the item.
        ASSERT_EQ(decision.relist.has_value(), c.relisted);
        if (decision.relist) {
            EXPECT_EQ(decision.relist->id, noted.id);
            // The note held the item as downloading. It comes back as queued, since no run is
            // behind it after a start.
            EXPECT_EQ(decision.relist->state, DownloadState::queued);
        }
    }

    // A note whose item is another download's is not listed again.
    FinishJournal::Entry other{Uuid::make(), folder, "a.bin",
                               "a (2).bin",  1000,   ItemStore::encodeItem(noted)};
    // The disk facts are those of the case "unlisted, moved", which gives a completed download.
    // Here the note's id differs from the id of the item inside it, and that alone turns the
    // result into the default: nothing to do and nothing to list.
    EXPECT_EQ(StartupRecovery::finishing(other, nullptr, {1000, false, std::nullopt}, true, folder),
              StartupRecovery::Finishing{});
}

// Only regular files count, read without following a link: a link under the
// final name to a file of the noted size is not the finished download.
TEST(StartupRecovery, TheDiskIsReadWithoutFollowingLinks) {
    enum class Put { nothing, file, linkToFull, danglingLink, folder };
    struct Case {
        const char* what;
        Put final;
        Put partial;
        Files files;
    };
    // A link or a folder under the final name reads the same as nothing. Under the partial name a
    // link still sets the flag, without a size, so finishing can tell an empty place from one that
    // is occupied by something else.
    const Case cases[] = {
        {"both regular", Put::file, Put::file, {1000, true, 1000}},
        {"nothing", Put::nothing, Put::nothing, {std::nullopt, false, std::nullopt}},
        {"a link as the final name",
         Put::linkToFull,
         Put::nothing,
         {std::nullopt, false, std::nullopt}},
        {"a link as the partial file",
         Put::nothing,
         Put::linkToFull,
         {std::nullopt, true, std::nullopt}},
        {"a dangling link as the partial file",
         Put::file,
         Put::danglingLink,
         {1000, true, std::nullopt}},
        {"a folder as the final name",
         Put::folder,
         Put::nothing,
         {std::nullopt, false, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        // Exactly as long as the noted size, so a look that followed the link would report 1000
        // bytes and the case would fail.
        const fs::path full = dir.path() / "elsewhere.bin";
        std::ofstream(full) << std::string(1000, 'x');
        const FinishJournal::Entry entry{Uuid::make(), dir.path(), "a.bin", "a (2).bin", 1000, ""};
        // Puts one kind of entry at a path. The dangling link points at a name in the same
        // temporary folder that is never created.
        const auto put = [&](Put what, const fs::path& at) {
            switch (what) {
                case Put::nothing:
                    break;
                case Put::file:
                    std::ofstream(at) << std::string(1000, 'y');
                    break;
                case Put::linkToFull:
                    fs::create_symlink(full, at);
                    break;
                case Put::danglingLink:
                    fs::create_symlink(dir.path() / "gone", at);
                    break;
                case Put::folder:
                    fs::create_directory(at);
                    break;
            }
        };
        put(c.final, dir.path() / entry.finalName);
        // The path comes from partialOf, the same function that tells recovery where the partial
        // file is, so the test does not repeat the naming rule.
        put(c.partial, StartupRecovery::partialOf(entry));
        EXPECT_EQ(StartupRecovery::look(entry), c.files);
    }
}

// A restored item whose name another item took meanwhile moves to a free
// name, with its partial file only when no other download can have written
// in it.
TEST(StartupRecovery, ARestoredItemWhoseNameWasTakenMovesOn) {
    // A folder that does not exist keeps files on disk out of the outcome: the list and the held
    // paths decide whether a name is free.
    const fs::path folder = "/nonexistent-kesto-folder/Downloads";
    // The state of a second item that has the same name in the same folder, or none if there is no
    // such item.
    enum class Other { none, unfinished, completed };
    struct Case {
        const char* what;
        DownloadState state;
        Other other;
        bool ownRunStopping;
        bool heldElsewhere;
        // True moves the item to a new name together with its partial file, false moves the item
        // and leaves the file behind.
        std::optional<bool> carry;  // none: keeps its name
    };
    // An item that is itself completed keeps its name even when an unfinished one shares it. A
    // finished rival lets the partial file come along, but with the item's own run still stopping
    // the same rival gives false. A partial file held by another download forces a new name
    // although no listed item has the old one.
    const Case cases[] = {
        {"its name still its own", DownloadState::paused, Other::none, false, false, std::nullopt},
        {"completed meanwhile", DownloadState::completed, Other::unfinished, false, false,
         std::nullopt},
        {"taken by a finished item", DownloadState::paused, Other::completed, false, false, true},
        {"taken by an unfinished item", DownloadState::paused, Other::unfinished, false, false,
         false},
        {"its own run still stopping", DownloadState::paused, Other::completed, true, false, false},
        {"its partial file held by another download", DownloadState::paused, Other::none, false,
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DownloadItem restored = itemIn(folder, "a.bin", c.state);
        // The restored item is already in the list when its name is checked. The first case shows
        // that it must not count as its own rival.
        std::vector<DownloadItem> items{restored};
        if (c.other != Other::none) {
            items.push_back(itemIn(
                folder, "a.bin",
                c.other == Other::completed ? DownloadState::completed : DownloadState::paused));
        }
        ItemList list;
        list.reset(items);
        // Reports one path as held, the restored item's partial file, and only in the case that
        // asks for it.
        const auto held = [&](const fs::path& path) {
            return c.heldElsewhere && path == restored.partPath();
        };
        const auto settled = StartupRecovery::restoredName(list, restored, c.ownRunStopping, held);
        // Both sides must agree before the carry value is read below.
        ASSERT_EQ(settled.has_value(), c.carry.has_value());
        if (settled) {
            EXPECT_NE(settled->name, "a.bin");
            // The new name is tested with the same list and held paths that restoredName was
            // given, and on behalf of the same item. The test leaves open which name is chosen, as
            // long as it is free and not the old one.
            EXPECT_TRUE((NameRequest{folder, settled->name, restored.id, true}.isFree(list, held)));
            EXPECT_EQ(settled->carry, *c.carry);
        }
    }
}

// Which files a start moves after names were cleaned at load: the partial
// file of an unfinished item, the finished file of a completed one, each
// from its stored name to the name the list shows; nothing for an entry the
// list does not bear out. The names other items hold stay out of reach.
TEST(StartupRecovery, TheFilesOfCleanedNamesFollowTheirItems) {
    const fs::path folder = "/home/u/Downloads";
    const fs::path other = "/home/u/Other";
    struct Case {
        const char* what;
        DownloadState state;
        std::string listedName;
        // The stored names the load handed on for the item; none: unlisted.
        std::vector<std::string> stored;
        bool listed;
        // The stored name moved from; none: no move.
        std::optional<std::string> from;
    };
    // Control characters in the stored names show up as hyphens in the listed ones. Of two stored
    // names for one item, the move starts from the one that cleans to the listed name: "k\tl.bin"
    // gives "k-l.bin", "old\nname.bin" does not. "m\nn.bin" does not clean to "mine.bin", so that
    // item stays put. A letter after a hex escape must not itself be a hex digit, or it would
    // become part of the escape.
    const Case cases[] = {
        {"paused", DownloadState::paused, "a-b.bin", {"a\nb.bin"}, true, "a\nb.bin"},
        {"failed", DownloadState::failed, "c-z.bin", {"c\x1bz.bin"}, true, "c\x1bz.bin"},
        {"queued", DownloadState::queued, "e-q.bin", {"e\x7fq.bin"}, true, "e\x7fq.bin"},
        {"completed", DownloadState::completed, "g-h.bin", {"g\rh.bin"}, true, "g\rh.bin"},
        {"named twice, by a backup and by the list",
         DownloadState::paused,
         "k-l.bin",
         {"old\nname.bin", "k\tl.bin"},
         true,
         "k\tl.bin"},
        {"renamed since under a plain name",
         DownloadState::paused,
         "mine.bin",
         {"m\nn.bin"},
         true,
         std::nullopt},
        {"not listed", DownloadState::paused, "p-q.bin", {"p\nq.bin"}, false, std::nullopt},
        {"listed, its stored name plain",
         DownloadState::paused,
         "plain.bin",
         {},
         true,
         std::nullopt},
    };
    std::vector<DownloadItem> items;
    std::vector<ItemStore::Renamed> renamed;
    std::vector<Uuid> ids;
    // An id is kept for unlisted cases too, so that ids and cases share one index when the
    // expected moves are built.
    for (const Case& c : cases) {
        const DownloadItem item = itemIn(folder, c.listedName, c.state);
        ids.push_back(item.id);
        if (c.listed) {
            items.push_back(item);
        }
        for (const std::string& name : c.stored) {
            renamed.push_back({item.id, name});
        }
    }
    // Items that only hold names: one beside the moving ones, one elsewhere.
    items.push_back(itemIn(folder, "beside.bin", DownloadState::completed));
    // Its folder has no move in it, so the folder must not appear among the taken names.
    items.push_back(itemIn(other, "elsewhere.bin", DownloadState::paused));
    ItemList list;
    list.reset(items);

    const StartupRecovery::NameMoves plan = StartupRecovery::nameMoves(list, renamed);
    std::vector<StartupRecovery::NameMove> expected;
    // The moves are compared in order, so this relies on the plan following the order in which the
    // items and stored names were given.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (c.from) {
            expected.push_back({.item = ids[i],
                                .folder = folder,
                                .from = *c.from,
                                .to = c.listedName,
                                .finished = c.state == DownloadState::completed});
        }
    }
    EXPECT_EQ(plan.moves, expected);
    // The partial file of an unfinished item, the file itself of a finished one.
    ASSERT_EQ(plan.moves.size(), 5u);
    // Move 0 belongs to a paused item, so its path is that of a partial file: a dot in front of
    // the name and ".kesto" after it. pathOf applies the same rule to any other name, which is
    // needed when the clean one turns out to be occupied.
    EXPECT_EQ(plan.moves[0].fromPath(), folder / ".a\nb.bin.kesto");
    EXPECT_EQ(plan.moves[0].pathOf("a (2).bin"), folder / ".a (2).bin.kesto");
    // Move 3 belongs to the completed item, whose file stands under its plain name.
    EXPECT_EQ(plan.moves[3].fromPath(), folder / "g\rh.bin");
    // Every name in the folder but those being settled now.
    const std::unordered_set<std::string> taken{"mine.bin", "plain.bin", "beside.bin"};
    // "mine.bin" and "plain.bin" count as taken because their items do not move. The names the
    // five moves lead to are left out, as is "p-q.bin", which no listed item has.
    EXPECT_EQ(plan.taken, (std::map<fs::path, std::unordered_set<std::string>>{{folder, taken}}));

    // Without stored names there is nothing to settle, so even the taken names stay empty although
    // the list has items.
    EXPECT_EQ(StartupRecovery::nameMoves(list, {}), StartupRecovery::NameMoves{});
}

}  // namespace
}  // namespace kesto
