/*
 * Checks what a start does with files left over in download folders. The first test passes each
 * way of reading the list, combined with each claim on a partial file, to orphans and compares the
 * resulting plan without touching the disk. The other two build a plan of name moves by hand, put
 * real files in a temporary folder, run moveOldNames and then compare both the reported outcomes
 * and the bytes on disk.
 */
#include "core/engine/startup_sweep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/engine/item_list.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using Reading = ItemStore::Reading;

// Which partial files a start removes, keeps for good or leaves to their
// items, by how the list was read and what claims each file.
TEST(StartupSweep, OnlyAListReadWholeLetsAnUnclaimedPartialFileGo) {
    const fs::path folder = "/home/u/Downloads";
    // The ways a partial file can belong to something. A completed item of the same name is among
    // them but gives no claim, because its own file is the finished one.
    enum class Claim { none, listedItem, listedName, completedName, noted, held };
    const struct {
        const char* what;
        Claim claim;
    } claims[] = {
        {"claimed by nothing", Claim::none},
        {"its item listed", Claim::listedItem},
        {"its name an unfinished listed item's", Claim::listedName},
        {"its name only a completed item's", Claim::completedName},
        {"its item in a note of a finishing download", Claim::noted},
        {"held by a live download or an undo", Claim::held},
    };
    // Combined with the claims this makes 36 cases. Only the first reading proves that an item
    // missing from the list is really gone; after the others it may have been lost with the list.
    const struct {
        const char* what;
        Reading reading;
    } readings[] = {
        {"read whole", Reading::whole},
        {"empty beside a backup", Reading::emptyBesideBackup},
        {"damaged, the backup read", Reading::fromBackup},
        {"missing, the backup read", Reading::missingBesideBackup},
        {"damaged, no backup", Reading::damaged},
        {"missing, no backup", Reading::missing},
    };
    for (const auto& r : readings) {
        for (const auto& c : claims) {
            SCOPED_TRACE(std::string(r.what) + ", file " + c.what);
            // The id that the partial file is marked with. It is new for each case, and no item
            // has it unless the claim puts one in the list.
            const Uuid owner = Uuid::make();
            const fs::path partial = folder / ".a.bin.kesto";
            std::vector<DownloadItem> items;
            // An unrelated item, present in all cases, so the list is never empty and its content
            // alone cannot explain why a file is kept.
            DownloadItem other(Uuid::make(), *Url::parse("http://127.0.0.1/x"), "x.bin", folder,
                               {});
            items.push_back(other);
            if (c.claim == Claim::listedItem) {
                // Under another name than the file's: the mark names the item.
                DownloadItem own(owner, *Url::parse("http://127.0.0.1/a"), "renamed.bin", folder,
                                 {});
                own.state = DownloadState::paused;
                items.push_back(own);
            }
            // These items share the file's name but not its id, so the name by itself decides. An
            // unfinished item would write to this partial file, a completed one would not.
            if (c.claim == Claim::listedName || c.claim == Claim::completedName) {
                DownloadItem named(Uuid::make(), *Url::parse("http://127.0.0.1/b"), "a.bin", folder,
                                   {});
                named.state =
                    c.claim == Claim::listedName ? DownloadState::paused : DownloadState::completed;
                items.push_back(named);
            }
            ItemList list;
            list.reset(items);
            std::set<Uuid> noted;
            if (c.claim == Claim::noted) {
                noted.insert(owner);
            }
            // Answers for this one path, as a live download or an undo would.
            const StartupRecovery::Held held = [&](const fs::path& path) {
                return c.claim == Claim::held && path == partial;
            };
            const auto plan =
                StartupRecovery::orphans(r.reading, list, noted, {{partial, owner}}, held);

            const bool unclaimed = c.claim == Claim::none || c.claim == Claim::completedName;
            StartupRecovery::Orphans expected;
            // An unclaimed file lands in exactly one of the two lists: removed after a whole
            // reading, kept after any other. A claimed file is in neither, whatever the reading,
            // because its item takes care of it.
            if (unclaimed) {
                (r.reading == Reading::whole ? expected.remove : expected.keep).push_back(partial);
            }
            EXPECT_EQ(plan, expected);
        }
    }
}

// Gives the bytes of a regular file, or none for anything else, including a missing file. The
// status is taken without following links, so a link put in a file's place cannot pass for the
// file.
std::optional<std::string> contents(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file under a stored name that was cleaned goes to the clean name, or to
// the next free one; never over anything, and only when it is a regular
// file: whatever else stands there stays, and so does every other file.
TEST(StartupSweep, AFileUnderACleanedNameMovesWithoutReplacingAnything) {
    using Outcome = StartupSweep::NameMoved::Outcome;
    enum class Put { nothing, file, link, folder };
    // What already occupies the clean name: something on disk, or a name that the plan lists as
    // taken although no file is there.
    enum class Taken { no, byFile, byPartialFile, byListedItem };
    struct Case {
        const char* what;
        bool finished;
        Put stored;
        Taken clean;
        Outcome outcome;
        std::string name;
    };
    // A taken name moves on to the next free one, from "a-b.bin" to "a-b (2).bin". Where nothing
    // is moved, the reported name stays the planned one.
    const Case cases[] = {
        {"a partial file", false, Put::file, Taken::no, Outcome::moved, "a-b.bin"},
        {"a finished file", true, Put::file, Taken::no, Outcome::moved, "a-b.bin"},
        {"nothing under the stored name", false, Put::nothing, Taken::no, Outcome::nothing,
         "a-b.bin"},
        {"a partial file, a file under the clean name", false, Put::file, Taken::byFile,
         Outcome::moved, "a-b (2).bin"},
        {"a partial file, a partial file under the clean name", false, Put::file,
         Taken::byPartialFile, Outcome::moved, "a-b (2).bin"},
        {"a partial file, the clean name a listed item's", false, Put::file, Taken::byListedItem,
         Outcome::moved, "a-b (2).bin"},
        {"a finished file, a file under the clean name", true, Put::file, Taken::byFile,
         Outcome::moved, "a-b (2).bin"},
        {"a finished file, the clean name a listed item's", true, Put::file, Taken::byListedItem,
         Outcome::moved, "a-b (2).bin"},
        {"a link under the stored name", false, Put::link, Taken::no, Outcome::kept, "a-b.bin"},
        {"a folder under the stored name", true, Put::folder, Taken::no, Outcome::kept, "a-b.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = dir.path();
        // The target of the link case. Its content is compared at the end of each case, so a move
        // that went through the link and changed it would show.
        const fs::path outside = dir.path() / "outside.txt";
        std::ofstream(outside) << "not a download";
        StartupRecovery::NameMoves plan;
        plan.moves.push_back({.item = Uuid::make(),
                              .folder = folder,
                              .from = "a\nb.bin",
                              .to = "a-b.bin",
                              .finished = c.finished});
        // The folder has a taken name from the start that does not clash, so the cases differ only
        // by what they add to it.
        plan.taken[folder] = {"other.bin"};
        const StartupRecovery::NameMove& move = plan.moves[0];
        switch (c.stored) {
            case Put::nothing:
                break;
            case Put::file:
                std::ofstream(move.fromPath(), std::ios::binary) << "the bytes";
                break;
            case Put::link:
                fs::create_symlink(outside, move.fromPath());
                break;
            case Put::folder:
                fs::create_directory(move.fromPath());
                break;
        }
        // Files that must survive untouched, with the bytes each had before the move.
        std::map<fs::path, std::string> others;
        switch (c.clean) {
            case Taken::no:
                break;
            // The plain name blocks a partial file too, although the partial file's own path would
            // be free. Otherwise the download would run into that file when it finishes.
            case Taken::byFile:
                others[folder / "a-b.bin"] = "another file";
                break;
            // The reverse: the plain name is free, but another partial file already has the path
            // this one would move to.
            case Taken::byPartialFile:
                others[folder / ".a-b.bin.kesto"] = "another partial file";
                break;
            case Taken::byListedItem:
                plan.taken[folder].insert("a-b.bin");
                break;
        }
        for (const auto& [path, bytes] : others) {
            std::ofstream(path, std::ios::binary) << bytes;
        }

        const auto outcomes = StartupSweep::moveOldNames(plan);
        // The outcomes are read by index below, so a wrong count ends the case here.
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].item, move.item);
        EXPECT_EQ(outcomes[0].planned, "a-b.bin");
        EXPECT_EQ(outcomes[0].outcome, c.outcome);
        EXPECT_EQ(outcomes[0].name, c.name);
        // A reason is given exactly when something was found and left in place. A move needs none,
        // and neither does a stored name with nothing under it.
        EXPECT_EQ(outcomes[0].why.empty(), c.outcome != Outcome::kept);
        if (c.outcome == Outcome::moved) {
            EXPECT_EQ(contents(move.pathOf(c.name)), "the bytes");
            // Looks at the entry itself, not at what a link would lead to, so a leftover link
            // would count as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(move.fromPath())));
        }
        if (c.stored == Put::link || c.stored == Put::folder) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(move.fromPath())));
            // What was kept must not have been copied or linked under the clean name either.
            EXPECT_FALSE(fs::exists(fs::symlink_status(move.pathOf("a-b.bin"))));
        }
        for (const auto& [path, bytes] : others) {
            EXPECT_EQ(contents(path), bytes) << path;
        }
        EXPECT_EQ(contents(outside), "not a download");
    }
}

// Three stored names that clean alike, two partial files and a finished
// file: each keeps its own bytes under a name of its own.
TEST(StartupSweep, StoredNamesThatCleanAlikeEndUnderNamesOfTheirOwn) {
    test::TempDir dir;
    StartupRecovery::NameMoves plan;
    // The third name uses an octal escape, which ends after three digits. Written in hex, the "b"
    // that follows would be read as part of the character.
    const std::vector<std::string> stored = {"a\nb.bin", "a\rb.bin", "a\001b.bin"};
    for (const std::string& name : stored) {
        // Only the last one is a finished file, so both kinds of path compete for the same clean
        // name.
        plan.moves.push_back({.item = Uuid::make(),
                              .folder = dir.path(),
                              .from = name,
                              .to = "a-b.bin",
                              .finished = name == stored.back()});
        // Each file holds its own stored name, so files that were swapped or overwritten can be
        // told apart afterwards.
        std::ofstream(plan.moves.back().fromPath(), std::ios::binary) << name;
    }
    // No name is taken at first, so every clash in this test comes from the moves made before.
    plan.taken[dir.path()] = {};

    const auto outcomes = StartupSweep::moveOldNames(plan);
    ASSERT_EQ(outcomes.size(), 3u);
    // The moves are settled in the order of the plan. The finished file gets "(3)" although the
    // two before it are partial files and leave the plain "a-b.bin" unused on disk: a name given
    // to one item is gone for the others.
    const std::string expected[] = {"a-b.bin", "a-b (2).bin", "a-b (3).bin"};
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].outcome, StartupSweep::NameMoved::Outcome::moved);
        EXPECT_EQ(outcomes[i].name, expected[i]);
        // The path is built from the new name by the move itself, so partial and finished files
        // are both found where their items will look for them.
        EXPECT_EQ(contents(plan.moves[i].pathOf(expected[i])), stored[i]);
    }
}

}  // namespace
}  // namespace kesto
