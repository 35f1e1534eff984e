// Adding links to the manager and replacing an item's link: what is refused
// before any request, how names and folders are chosen, duplicates, and what
// a failed probe leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>

#include "core/engine/download_manager.h"
#include "core/engine/item_list.h"
#include "core/engine/name_request.h"
#include "support/manager_harness.h"

namespace kesto {
namespace {

using namespace test;

TEST(DownloadManagerAdd, RelativeFoldersAreKeptAsAbsoluteFolders) {
    Harness h;
    KestoSettings settings = h.settings();
    settings.downloadFolder = "relative-downloads";
    settings.sortIntoFolders = false;
    h.build({}, settings);
    // Relative folders are resolved against the working directory of the process, so the expected
    // paths are built from it.
    const fs::path here = fs::current_path();
    EXPECT_EQ(h.manager->settings().downloadFolder, here / "relative-downloads");
    // Settings reach the manager in three ways: when it is built, through an update function, and
    // by assigning a whole value. Each must make the folder absolute, or a later change of the
    // working directory would move the downloads.
    h.manager->updateSettings([](KestoSettings& s) { s.downloadFolder = "other"; });
    EXPECT_EQ(h.manager->settings().downloadFolder, here / "other");
    KestoSettings assigned = h.manager->settings();
    assigned.downloadFolder = "third";
    h.manager->setSettings(assigned);
    EXPECT_EQ(h.manager->settings().downloadFolder, here / "third");

    // Runs once the probe has been asked, with the index of that call, and answers it with a file
    // of 10 bytes.
    const auto answer = [&](size_t call) {
        h.prober->succeed(call, probed(10, "f.bin", "application/octet-stream"));
    };
    ASSERT_EQ(h.add(url("http://127.0.0.1:1/f.bin"), answer, std::nullopt, fs::path("out")).kind,
              AddResult::Kind::added);
    ASSERT_EQ(h.add(url("http://127.0.0.1:1/g.bin"), answer).kind, AddResult::Kind::added);
    ASSERT_EQ(h.manager->items().size(), 2u);
    // A folder passed with the link is made absolute in the same way as the one in the settings.
    EXPECT_EQ(h.manager->items()[0].directory, here / "out");
    EXPECT_EQ(h.manager->items()[1].directory, here / "third");
    // Read back from the stored text, the folder is the same.
    const auto decoded = ItemStore::decode(ItemStore::encode(h.manager->items()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->items[0].directory, here / "out");
}

// ---------------------------------------------------------------------------
// Adding links

TEST(DownloadManagerAdd, RefusedBeforeAnyRequest) {
    // A link and the message it is refused with; no probe may be asked for any of these rows.
    struct Case {
        const char* link;
        std::string message;
    };
    const std::string stream = "Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải.";
    // The stream check looks at the extension in the path whatever its case and is not misled by a
    // query: both ".M3U8" and "manifest.mpd?token=1" are refused.
    const Case cases[] = {
        {"ftp://127.0.0.1/a.zip", "Chỉ tải được link http/https."},
        {"http://127.0.0.1/live/index.M3U8", stream},
        {"https://127.0.0.1/x/manifest.mpd?token=1", stream},
    };
    for (const Case& c : cases) {
        Harness h;
        h.build();
        const auto link = Url::parse(c.link);
        ASSERT_TRUE(link) << c.link;
        // No answer is supplied because no probe may be asked; the refusal has to come from the
        // link alone, and it leaves no item behind.
        EXPECT_EQ(h.add(*link, nullptr), AddResult::failed(c.message)) << c.link;
        EXPECT_TRUE(h.prober->calls.empty());
        EXPECT_TRUE(h.manager->items().empty());
    }
    Harness h;
    h.build();
    // Capitals in the scheme are fine.
    h.manager->add({.url = url("HTTPS://127.0.0.1/a.zip")}, [](AddResult) {});
    // The loop has not run since add was called, so the probe is asked within add itself.
    EXPECT_EQ(h.prober->calls.size(), 1u);
}

TEST(DownloadManagerAdd, NamingRules) {
    // A link, an optional name from the user and the probe's answer, with the name and category
    // they must lead to.
    struct Case {
        const char* what;
        const char* link;
        std::optional<std::string> given;
        ProbeResult probe;
        std::string name;
        FileCategory category;
    };
    // A name that has an extension keeps it, as "my.name.bin" does. Otherwise one is looked for in
    // turn: "clip" takes ".mkv" from the suggested "v.mkv" although the type is video/mp4, "file"
    // takes ".zip" from the link, and "get" takes ".txt" from the type. If none is found the name
    // stays bare.
    const Case cases[] = {
        {"suggested name", "http://127.0.0.1/download", std::nullopt, probed(10, "report.pdf"),
         "report.pdf", FileCategory::document},
        {"extension from the link", "http://127.0.0.1/file.zip", std::nullopt, probed(10, "file"),
         "file.zip", FileCategory::archive},
        {"extension from the type", "http://127.0.0.1/get", std::nullopt,
         probed(10, "get", "text/plain"), "get.txt", FileCategory::document},
        {"given name gets the type's extension", "http://127.0.0.1/get", "report",
         probed(10, "get", "application/pdf"), "report.pdf", FileCategory::document},
        {"given name with extension stays", "http://127.0.0.1/a.iso", "my.name.bin",
         probed(10, "a.iso"), "my.name.bin", FileCategory::other},
        {"given name prefers the suggestion's extension", "http://127.0.0.1/x", "clip",
         probed(10, "v.mkv", "video/mp4"), "clip.mkv", FileCategory::video},
        {"no extension anywhere", "http://127.0.0.1/blob", std::nullopt, probed(10, "blob"), "blob",
         FileCategory::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // With a limit of 0 nothing starts, so the item can be looked at while it is still queued.
        KestoSettings settings = h.limited(0);
        h.build({}, settings);
        const AddResult result = h.add(
            url(c.link), [&](size_t call) { h.prober->succeed(call, c.probe); }, c.given);
        // Has to stop the test on failure, since the id is dereferenced in the next line.
        ASSERT_EQ(result.kind, AddResult::Kind::added);
        const DownloadItem& item = h.find(*result.id);
        EXPECT_EQ(item.fileName, c.name);
        EXPECT_EQ(item.category, c.category);
        EXPECT_EQ(item.state, DownloadState::queued);
        EXPECT_EQ(item.totalBytes, 10);
        EXPECT_EQ(item.etag, "\"e1\"");
        EXPECT_EQ(item.url, url(c.link));  // not the final address
        // No headers were passed with the link; the item still gets the program's own User-Agent.
        EXPECT_EQ(item.headers.at("User-Agent"), Prober::appUA());
    }
}

TEST(DownloadManagerAdd, FoldersAndUniqueNames) {
    Harness h;
    KestoSettings settings = h.limited(0);
    settings.sortIntoFolders = true;
    h.build({}, settings);
    // All three links get the same answer, so the differences in folder and name below come from
    // the manager and not from the probe.
    const auto video = [&](size_t call) {
        h.prober->succeed(call, probed(10, "v.mp4", "video/mp4"));
    };
    const AddResult sorted = h.add(url("http://127.0.0.1/1"), video);
    // Sorting by category applies to the download folder of the settings: a video goes into its
    // "Video" subfolder.
    EXPECT_EQ(h.find(*sorted.id).directory, h.downloads() / "Video");
    const fs::path chosen = h.dir.path() / "Chosen";
    const AddResult given = h.add(url("http://127.0.0.1/2"), video, std::nullopt, chosen);
    // A folder chosen for one link is used as it is, with no category folder below it even though
    // sorting is on.
    EXPECT_EQ(h.find(*given.id).directory, chosen);
    // A queued item's name is taken although no file exists yet.
    const AddResult second = h.add(url("http://127.0.0.1/3"), video, std::nullopt, chosen);
    EXPECT_EQ(h.find(*second.id).fileName, "v (2).mp4");
}

// The one question every way of naming a download asks: a name is free when
// nothing on disk and no listed item in that folder, in any state, holds it
// or its partial file.
TEST(NameRequest, ANameIsFreeOnlyWhenNoFileAndNoListedItemHoldsIt) {
    // What stands in the way of the name, or seems to. Each value is set up by one branch of the
    // switch below.
    enum class Holder {
        nothing,
        file,
        folder,
        danglingLink,
        queued,
        paused,
        failed,
        completedFileGone,
        completedElsewhere,
        folderSpelledOtherwise,
        requester,
        livePartial,
        strayPartial,
        requestersFinishedFile,
        linkAsPartial,
        danglingLinkAsPartial,
        folderAsPartial,
        pipeAsPartial,
    };
    // One row names a holder and tells whether the wanted name may still be used.
    struct Case {
        const char* what;
        Holder holder;
        bool free;
    };
    const Case cases[] = {
        {"nothing", Holder::nothing, true},
        {"a file", Holder::file, false},
        {"a folder", Holder::folder, false},
        {"a dangling link", Holder::danglingLink, false},
        {"a queued item", Holder::queued, false},
        {"a paused item", Holder::paused, false},
        {"a failed item", Holder::failed, false},
        {"a completed item whose file is gone", Holder::completedFileGone, false},
        {"a completed item of another folder", Holder::completedElsewhere, true},
        {"an item whose folder is written with a double slash", Holder::folderSpelledOtherwise,
         false},
        {"the item asking", Holder::requester, true},
        {"a live download writing its partial file", Holder::livePartial, false},
        {"a partial file no download uses", Holder::strayPartial, true},
        {"the asking item's own finished file", Holder::requestersFinishedFile, true},
        // A download would write through whatever else stands under the
        // partial file's name.
        {"a link as the partial file", Holder::linkAsPartial, false},
        {"a dangling link as the partial file", Holder::danglingLinkAsPartial, false},
        {"a folder as the partial file", Holder::folderAsPartial, false},
        {"a pipe as the partial file", Holder::pipeAsPartial, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = dir.path() / "Downloads";
        fs::create_directories(folder);
        const std::string name = "paper.bin";
        // The owner is the id of the item asking, whose own entry in the list must not block it.
        // ownFileOnDisk says that a file under the name is the asking item's own.
        NameRequest request{
            .folder = folder, .name = name, .owner = Uuid::make(), .ownFileOnDisk = false};
        ItemList list;
        // The partial files that running downloads write to; a file found here is in use, and one
        // not found here is a leftover.
        std::set<fs::path> claimed;
        // Puts an item with the wanted name into the list, in the given state and folder. The id
        // is random unless the case passes one.
        const auto listed = [&](DownloadState state, fs::path directory, Uuid id = Uuid::make()) {
            DownloadItem item(id, url("http://127.0.0.1:1/" + name), name, std::move(directory),
                              {});
            item.state = state;
            list.append(std::move(item));
        };
        // Spelled out by hand instead of asking the item for it, so a change of the naming scheme
        // shows up here.
        const fs::path partial = folder / ("." + name + ".kesto");
        switch (c.holder) {
            case Holder::nothing:
                break;
            case Holder::file:
                std::ofstream(folder / name) << "x";
                break;
            case Holder::folder:
                fs::create_directory(folder / name);
                break;
            case Holder::danglingLink:
                // The link's target does not exist. A check that follows links would report that
                // nothing is there, so the entry itself has to be looked at.
                fs::create_symlink(dir.path() / "gone", folder / name);
                break;
            case Holder::queued:
                listed(DownloadState::queued, folder);
                break;
            case Holder::paused:
                listed(DownloadState::paused, folder);
                break;
            case Holder::failed:
                listed(DownloadState::failed, folder);
                break;
            case Holder::completedFileGone:
                // No file is created: the entry in the list alone holds the name, even for a
                // finished item whose file has gone.
                listed(DownloadState::completed, folder);
                break;
            case Holder::completedElsewhere:
                listed(DownloadState::completed, dir.path() / "Other");
                break;
            case Holder::folderSpelledOtherwise:
                // As text this differs from the folder asked about; as a path the doubled slash
                // makes no difference, so both name the same place.
                listed(DownloadState::paused, dir.path().string() + "//Downloads");
                break;
            case Holder::requester:
                // Same name and folder as the request, but also the same id, so it is the asking
                // item itself.
                listed(DownloadState::probing, folder, *request.owner);
                break;
            case Holder::livePartial:
                std::ofstream(partial) << "x";
                // Marks the partial file as in use. The stray case below creates the same file
                // without this mark and leaves the name free.
                claimed.insert(partial);
                break;
            case Holder::strayPartial:
                std::ofstream(partial) << "x";
                break;
            case Holder::requestersFinishedFile:
                std::ofstream(folder / name) << "x";
                request.ownFileOnDisk = true;
                break;
            case Holder::linkAsPartial:
                std::ofstream(dir.path() / "elsewhere") << "x";
                // The target is a real file outside the folder, which a download opening its
                // partial file would overwrite through the link.
                fs::create_symlink(dir.path() / "elsewhere", partial);
                break;
            case Holder::danglingLinkAsPartial:
                fs::create_symlink(dir.path() / "gone", partial);
                break;
            case Holder::folderAsPartial:
                fs::create_directory(partial);
                break;
            case Holder::pipeAsPartial:
                // A plain open of a pipe for writing waits until someone reads from it, so a pipe
                // under that name could hang a download.
                ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
                break;
        }
        const auto claims = [&](const fs::path& path) { return claimed.contains(path); };
        EXPECT_EQ(request.isFree(list, claims), c.free);
        // A free name comes back unchanged. A taken one gets a number before its extension, and
        // "paper (2).bin" is free in each of these cases.
        EXPECT_EQ(request.freeName(list, claims), c.free ? name : "paper (2).bin");
    }
}

// An item taken out of the list keeps its name while its removal may be
// undone: a new link wanting that name gets the next one, and an undo never
// brings back a name or a partial file another item holds by then.
TEST(DownloadManagerOperations, NamesOfItemsWaitingForAnUndoStayTheirs) {
    // What happens to the name between taking the item out and putting it back.
    enum class Meanwhile {
        newLinkAdded,          // a new link of the same name
        finishedFileRenamed,   // a finished item renamed to the name
        unfinishedItemListed,  // an unfinished item of that name is listed
    };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        std::string newItemName;  // newLinkAdded: the name the new link gets
        std::string restoredName;
        bool partialCarried;  // else the restored item starts again
    };
    const Case cases[] = {
        {"a new link takes the next name", Meanwhile::newLinkAdded, "big (2).bin", "big.bin", true},
        {"a finished file renamed to the name", Meanwhile::finishedFileRenamed, "", "big (2).bin",
         true},
        {"an unfinished item of that name", Meanwhile::unfinishedItemListed, "", "big (2).bin",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        // An unfinished item with 400 of 1000 bytes. Its partial file gets the same 400 bytes
        // below, so record and disk agree.
        DownloadItem big = h.item("big.bin", DownloadState::paused);
        big.totalBytes = 1000;
        big.segments = {Segment{0, 999, 400}};
        DownloadItem done = h.item("done.bin", DownloadState::completed);
        done.totalBytes = 10;
        std::vector<DownloadItem> stored{big, done};
        if (c.meanwhile == Meanwhile::unfinishedItemListed) {
            // What a list edited by hand, or an older build, may hold.
            stored.push_back(h.item("big.bin", DownloadState::paused));
        }
        h.build(stored, h.limited(0));
        h.touch(big.partPath(), 400);
        h.touch(done.destinationURL(), 10);

        // Takes the item out and hands it back together with its place in the list; both are
        // needed for restore.
        auto detached = h.manager->detach(big.id);
        ASSERT_TRUE(detached);
        switch (c.meanwhile) {
            case Meanwhile::newLinkAdded: {
                const AddResult added =
                    h.add(url("http://127.0.0.1/other/big.bin"),
                          [&](size_t call) { h.prober->succeed(call, probed(2000, "big.bin")); });
                // The new link's probe suggests the very name that was taken out, and the number
                // shows that the name still counts as taken.
                ASSERT_EQ(added.kind, AddResult::Kind::added);
                EXPECT_EQ(h.find(*added.id).fileName, c.newItemName);
                break;
            }
            case Meanwhile::finishedFileRenamed:
                // The extension is put back, so "big" becomes "big.bin". The rename goes through
                // while the unfinished item is out of the list, which is why that item has to take
                // another name on its return.
                ASSERT_EQ(h.manager->rename(done.id, "big"), "big.bin");
                break;
            case Meanwhile::unfinishedItemListed:
                break;
        }
        // Goes back to the index it was taken from. Its name is decided now, against the list and
        // the disk as they are at this moment.
        h.manager->restore(detached->item, static_cast<int64_t>(detached->index), false);
        const DownloadItem& restored = h.find(big.id);
        EXPECT_EQ(restored.fileName, c.restoredName);
        const std::vector<DownloadItem>& items = h.manager->items();
        // Whichever item had to give way, no two entries may share the restored name.
        EXPECT_EQ(std::count_if(
                      items.begin(), items.end(),
                      [&](const DownloadItem& item) { return item.fileName == restored.fileName; }),
                  1);
        if (c.partialCarried) {
            EXPECT_EQ(restored.downloadedBytes(), 400);
            // When the name changed, the partial file moved along: the 400 bytes are then found
            // under ".big (2).bin.kesto", so the download can go on from there.
            EXPECT_EQ(fs::file_size(restored.partPath()), 400u);
        } else {
            // Two items pointed to one partial file, so its bytes cannot be credited to the
            // restored one; it begins at 0 under its new name.
            EXPECT_EQ(restored.downloadedBytes(), 0);
            // The file the other item may have written in stays its own.
            EXPECT_TRUE(fs::exists(big.partPath()));
        }
    }
}

// A finished download started again is a copy under a new name; a paused
// download already holds the next numbered name with its partial file, so
// the copy must not take it too (both would write one partial file).
TEST(DownloadManagerOperations, ACopyOfAFinishedItemTakesNoNameAListedItemHolds) {
    Harness h;
    DownloadItem done = h.item("paper.bin", DownloadState::completed);
    done.totalBytes = 3'000'000;
    // The range is fully received, as for a finished file, while the paused item below has half of
    // the same 3,000,000 bytes.
    done.segments = {Segment{0, 2'999'999, 3'000'000}};
    DownloadItem paused = h.item("paper (2).bin", DownloadState::paused);
    paused.url = done.url;
    paused.totalBytes = 3'000'000;
    paused.segments = {Segment{0, 2'999'999, 1'500'000}};
    h.touch(done.destinationURL(), 3'000'000);
    // Only the partial file of "paper (2).bin" exists on disk. A check for the finished name alone
    // would call that name free.
    h.touch(paused.partPath(), 1'500'000);
    h.build({done, paused}, h.limited(0));

    // Restarting a finished item does not reuse its entry; the id returned belongs to a new item.
    const auto copyId = h.manager->restart(done.id);
    ASSERT_TRUE(copyId);
    const DownloadItem& copy = h.find(*copyId);
    // "paper.bin" is on disk and "paper (2).bin" belongs to the paused item, so 3 is the first
    // free number.
    EXPECT_EQ(copy.fileName, "paper (3).bin");
    EXPECT_NE(copy.partPath(), paused.partPath());
    EXPECT_EQ(h.find(paused.id).fileName, "paper (2).bin");
    EXPECT_EQ(h.find(paused.id).downloadedBytes(), 1'500'000);

    // A link added later to that folder takes none of the three names.
    const AddResult added = h.add(url("http://127.0.0.1:1/again"), [&](size_t call) {
        h.prober->succeed(call, probed(10, "paper.bin"));
    });
    // The suggested "paper.bin" is 10 bytes and the file on disk 3,000,000, so this is no
    // duplicate but a name clash, settled with the next number.
    EXPECT_EQ(h.find(*added.id).fileName, "paper (4).bin");
}

TEST(DownloadManagerAdd, DuplicatesInTheListAndOnDisk) {
    Harness h;
    KestoSettings settings = h.limited(0);
    DownloadItem done = h.item("done.bin", DownloadState::completed);
    DownloadItem queued = h.item("q.bin");
    h.build({done, queued}, settings);
    // Both refusals are found by the link in the list, before any probe. The message depends on
    // whether the listed item is finished or still waiting.
    EXPECT_EQ(h.add(done.url, nullptr),
              AddResult::duplicate(done.id, "Tệp này đã tải xong trước đó: done.bin"));
    EXPECT_EQ(h.add(queued.url, nullptr),
              AddResult::duplicate(queued.id, "Link này đang có trong danh sách: q.bin"));
    // Forced: a new item.
    const AddResult forced = h.add(
        done.url, [&](size_t call) { h.prober->succeed(call, probed(10, "done.bin")); },
        std::nullopt, std::nullopt, true);
    EXPECT_EQ(forced.kind, AddResult::Kind::added);
    EXPECT_NE(forced.id, done.id);

    // A file of the same name and size already there.
    h.touch(h.downloads() / "same.bin", 10);
    // Known only once the probe tells name and size. There is no id in the result because the
    // match is a file on disk, not an item in the list.
    EXPECT_EQ(h.add(url("http://127.0.0.1/s1"),
                    [&](size_t call) { h.prober->succeed(call, probed(10, "same.bin")); }),
              AddResult::duplicate(std::nullopt,
                                   "Máy đã có tệp “same.bin” cùng dung lượng — không tải lại."));
    // The two stored items and the forced one. The refused link was listed while its probe ran and
    // must be gone again.
    EXPECT_EQ(h.manager->items().size(), 3u);
    // Another size gets the next free name.
    const AddResult other = h.add(url("http://127.0.0.1/s2"), [&](size_t call) {
        h.prober->succeed(call, probed(11, "same.bin"));
    });
    EXPECT_EQ(h.find(*other.id).fileName, "same (2).bin");

    // While a link is still probing, adding it again is a duplicate.
    h.manager->add({.url = url("http://127.0.0.1/slow.bin")}, [](AddResult) {});
    h.loop.runPending();
    const Uuid probing = h.manager->items().back().id;
    EXPECT_EQ(h.add(url("http://127.0.0.1/slow.bin"), nullptr),
              AddResult::duplicate(probing, "Link này đang có trong danh sách: slow.bin"));
}

TEST(DownloadManagerAdd, AFailedItemOfTheSameLinkIsTakenUp) {
    Harness h;
    KestoSettings settings = h.limited(0);
    DownloadItem sized = h.item("sized.bin", DownloadState::failed);
    // A known size lets the item be resumed without asking the server again; the unsized one below
    // has to be probed afresh.
    sized.totalBytes = 1000;
    sized.errorMessage = "x";
    DownloadItem unsized = h.item("unsized.bin", DownloadState::failed);
    DownloadItem elsewhere = h.item("else.bin", DownloadState::failed);
    elsewhere.totalBytes = 5;
    h.touch(unsized.partPath());
    h.build({sized, unsized, elsewhere}, settings);

    // Known size: resumed in place, its name kept.
    EXPECT_EQ(h.add(sized.url, nullptr, "other.bin", std::nullopt, true, {{"Cookie", "c=1"}}),
              AddResult::added(sized.id));
    EXPECT_EQ(h.find(sized.id).state, DownloadState::queued);
    EXPECT_EQ(h.find(sized.id).fileName, "sized.bin");
    EXPECT_EQ(h.find(sized.id).errorMessage, std::nullopt);
    EXPECT_EQ(h.find(sized.id).headers.at("Cookie"), "c=1");

    // Unknown size: replaced by a new item, and the stale partial file goes
    // since the new item does not use it.
    const AddResult fresh = h.add(
        unsized.url, [&](size_t call) { h.prober->succeed(call, probed(10, "renamed.bin")); });
    EXPECT_EQ(fresh.kind, AddResult::Kind::added);
    EXPECT_FALSE(h.listed(unsized.id));
    EXPECT_FALSE(fs::exists(unsized.partPath()));

    // A given folder that differs: not taken up.
    const AddResult separate = h.add(
        elsewhere.url, [&](size_t call) { h.prober->succeed(call, probed(5, "else.bin")); },
        std::nullopt, h.dir.path() / "Other");
    EXPECT_NE(separate.id, elsewhere.id);
    EXPECT_EQ(h.find(elsewhere.id).state, DownloadState::failed);
}

TEST(DownloadManagerAdd, ARetakenPartialFileUsedByTheNewItemStays) {
    Harness h;
    KestoSettings settings = h.limited(0);
    DownloadItem unsized = h.item("same.bin", DownloadState::failed);
    h.touch(unsized.partPath());
    h.build({unsized}, settings);
    const AddResult fresh = h.add(unsized.url, [&](size_t call) {
        // The same name is suggested again, so the new item's partial path is that of the item it
        // replaces. Deleting the old file here would take away the one the new download is to
        // write.
        h.prober->succeed(call, probed(std::nullopt, "same.bin"));
    });
    EXPECT_EQ(h.find(*fresh.id).partPath(), unsized.partPath());
    EXPECT_TRUE(fs::exists(unsized.partPath()));
}

TEST(DownloadManagerAdd, ProbeFailuresAndStreamTypes) {
    ScopedLanguage vietnamese(Language::vietnamese);  // the table's messages are made now
    // A probe's error and the state of the network when it came, with the message and the kind of
    // failure the item must record.
    struct Case {
        const char* what;
        TransferError error;
        bool networkUp;
        bool networkFailure;
        std::string message;
    };
    // A failed host lookup counts as a network failure only while the network is down; with the
    // network up the link itself is at fault. A time-out counts as one even with the network up,
    // and a redirect loop or a 404 does not.
    const Case cases[] = {
        {"host lookup with the network up", TransferError::url(UrlError::cannotFindHost), true,
         false, "Không tìm thấy máy chủ 127.0.0.1 — kiểm tra lại link."},
        {"host lookup with the network down", TransferError::url(UrlError::cannotFindHost), false,
         true, "Không tìm thấy máy chủ 127.0.0.1 — kiểm tra lại link."},
        {"time-out", TransferError::url(UrlError::timedOut), true, true,
         "Máy chủ không phản hồi (quá thời gian chờ)."},
        {"redirect loop is permanent", TransferError::url(UrlError::httpTooManyRedirects), true,
         false, "Link chuyển hướng lỗi (vòng lặp hoặc trỏ tới chỗ không có)."},
        {"404", ProbeError::http(404).asTransferError(), true, false,
         "Không tìm thấy tệp (link hỏng hoặc hết hạn)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.build();
        // The network state is reported before the link is added, because the failure is judged by
        // it when the probe's answer arrives.
        h.send({.networkUp = c.networkUp});
        const AddResult result = h.add(url("http://127.0.0.1/f.bin"), [&](size_t call) {
            h.prober->answer(call, std::unexpected(c.error));
        });
        EXPECT_EQ(result, AddResult::failed(c.message));
        // Unlike a link refused up front, one whose probe failed stays in the list, with the
        // message the caller got stored in the item.
        ASSERT_EQ(h.manager->items().size(), 1u);
        const DownloadItem& item = h.manager->items().front();
        EXPECT_EQ(item.state, DownloadState::failed);
        EXPECT_EQ(item.errorMessage, c.message);
        EXPECT_EQ(item.networkFailure, c.networkFailure);
    }

    // The link "watch" gives no hint of a stream. The type in the probe's answer does, and then
    // the item already listed is taken out again.
    for (const char* type : {"application/vnd.apple.mpegurl", "application/dash+xml"}) {
        Harness h;
        h.build();
        EXPECT_EQ(h.add(url("http://127.0.0.1/watch"),
                        [&](size_t call) { h.prober->succeed(call, probed(10, "watch", type)); }),
                  AddResult::failed(
                      "Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải."));
        EXPECT_TRUE(h.manager->items().empty()) << type;
    }

    // Removed by the user while its probe ran.
    Harness h;
    h.build();
    std::optional<AddResult> result;
    h.manager->add({.url = url("http://127.0.0.1/gone.bin")}, [&](AddResult r) { result = r; });
    // The removal comes before the answer. The late success must neither bring the item back nor
    // leave the caller without a result.
    h.manager->remove(h.manager->items().front().id, false);
    h.prober->succeed(0, probed(10, "gone.bin"));
    h.loop.runPending();
    EXPECT_EQ(result, AddResult::failed("Đã huỷ"));
    EXPECT_TRUE(h.manager->items().empty());
}

// A link dropped once its probe is back leaves the saved list as any removed
// item does, though a save made while it was probing holds it: else a crash
// before quitting would list it again.
TEST(DownloadManagerAdd, ALinkDroppedAfterItsProbeLeavesTheSavedList) {
    const struct {
        const char* what;
        ProbeResult answer;
        AddResult::Kind kind;
    } cases[] = {
        {"a stream", probed(10, "watch", "application/vnd.apple.mpegurl"), AddResult::Kind::failed},
        {"the file already on disk", probed(10, "same.bin"), AddResult::Kind::duplicate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.build({}, h.limited(0));
        // Has the name and the 10 bytes of the second case's answer, which makes that link a
        // duplicate of a file on disk.
        h.touch(h.downloads() / "same.bin", 10);
        std::optional<AddResult> result;
        h.manager->add({.url = url("http://127.0.0.1/watch")}, [&](AddResult r) { result = r; });
        h.loop.runPending();
        h.manager->flush();
        // A separate store reads the file again, so this checks what is on disk and not what the
        // manager holds in memory. Without the entry here the final check would prove nothing.
        ASSERT_EQ(ItemStore(h.store.fileURL()).load().size(), 1u) << "saved while probing";

        h.prober->succeed(0, c.answer);
        h.loop.runPending();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, c.kind);
        EXPECT_TRUE(h.manager->items().empty());
        // The manager is not flushed this time, just the store after a second has passed, so
        // dropping the link must itself have led to a new save.
        h.loop.advance(1s);
        h.loop.runPending();
        h.store.flush();
        EXPECT_TRUE(ItemStore(h.store.fileURL()).load().empty());
    }
}

// ---------------------------------------------------------------------------
// Link replacement

TEST(DownloadManagerReplace, FailuresLeaveTheItemAsItWas) {
    ScopedLanguage vietnamese(Language::vietnamese);  // the table's messages are made now
    // One answer to the probe of a new link. A row with no error expects the link to be taken
    // over.
    struct Case {
        const char* what;
        std::optional<int64_t> itemSize;
        LinkProber::Outcome answer;
        bool removeMeanwhile;
        std::optional<ReplaceError> error;
        std::string message;
    };
    // Only two known sizes that differ refuse the link: 2000 against 1000 is another file. If
    // either side does not know its size, nothing contradicts the link and it is accepted.
    const Case cases[] = {
        {"different size", 1000, LinkProber::Success{probed(2000, "x"), {}}, false,
         ReplaceError::differentFile(1000, 2000),
         "Link mới là tệp khác (dung lượng 2000 thay vì 1000)"},
        {"404", 1000, std::unexpected(ProbeError::http(404).asTransferError()), false,
         ReplaceError::probe("Không tìm thấy tệp (link hỏng hoặc hết hạn)"),
         "Không tìm thấy tệp (link hỏng hoặc hết hạn)"},
        {"removed during the probe", 1000, LinkProber::Success{probed(1000, "x"), {}}, true,
         ReplaceError::notFound(), "Không còn mục này"},
        {"size not told is accepted", 1000,
         LinkProber::Success{probed(std::nullopt, "x", std::nullopt, false), {}}, false,
         std::nullopt, ""},
        {"unknown item size is accepted", std::nullopt, LinkProber::Success{probed(2000, "x"), {}},
         false, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        DownloadItem item = h.item("f.bin", DownloadState::needsNewLink);
        item.totalBytes = c.itemSize;
        item.acceptsRanges = true;
        // Half of the file is there. Losing these ranges on a refused or an accepted link would
        // throw away 500 bytes already fetched.
        item.segments = {Segment{0, 499, 500}, Segment{500, 999, 0}};
        item.errorMessage = "expired";
        item.headers = {{"Cookie", "k=v"}};
        h.build({item});
        // Two layers: an empty optional means that the callback has not run, and the expected
        // inside it tells success from failure.
        std::optional<std::expected<void, ReplaceError>> result;
        const Url fresh = url("http://127.0.0.1/new.bin");
        // With no headers given, the new link is probed with those the item already has, so its
        // cookies still go along.
        h.manager->replaceLink(item.id, fresh, std::nullopt, [&](auto r) { result = r; });
        ASSERT_EQ(h.prober->calls.size(), 1u);
        EXPECT_EQ(h.prober->calls[0].headers, item.headers);
        // Removed after the probe was asked and before it is answered, so the item must be looked
        // up again by its id when the answer comes.
        if (c.removeMeanwhile) {
            h.manager->remove(item.id, false);
        }
        h.prober->answer(0, c.answer);
        h.loop.runPending();
        ASSERT_TRUE(result);
        if (c.error) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error(), *c.error);
            EXPECT_EQ(result->error().errorDescription(), c.message);
            if (!c.removeMeanwhile) {
                // The whole item is compared: state, old link and old error message must all be
                // untouched after a refusal.
                EXPECT_EQ(h.find(item.id), item);
            }
        } else {
            ASSERT_TRUE(*result);
            const DownloadItem& now = h.find(item.id);
            EXPECT_EQ(now.url, fresh);
            EXPECT_EQ(now.state, DownloadState::downloading);  // queued, then started
            EXPECT_EQ(now.errorMessage, std::nullopt);
            EXPECT_EQ(now.segments, item.segments);
            // An item of unknown size stays so, even though the probe told 2000 bytes.
            EXPECT_EQ(now.totalBytes, item.totalBytes);
            // The item allowed ranges before, so the new server's answer decides: in the case
            // without a told size it turns them off.
            EXPECT_EQ(now.acceptsRanges, c.answer->result.acceptsRanges);
            EXPECT_EQ(now.etag, c.answer->result.etag);
        }
    }
    Harness h;
    h.build();
    std::optional<std::expected<void, ReplaceError>> result;
    // This id was never listed. The caller still gets its result through the callback, and no
    // probe is spent on it.
    h.manager->replaceLink(Uuid::make(), url("http://127.0.0.1/x"), std::nullopt,
                           [&](auto r) { result = r; });
    h.loop.runPending();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), ReplaceError::notFound());
    EXPECT_TRUE(h.prober->calls.empty());
}

TEST(DownloadManagerReplace, ARunningDownloadIsStoppedAndRangesAreNeverTurnedOn) {
    Harness h;
    DownloadItem item = h.item("f.bin");
    // The flag starts off, and the new server will claim that it does accept ranges.
    item.acceptsRanges = false;
    h.build({item});
    // With the default settings the item starts when the manager is built, so a running download
    // exists and can be held on to here.
    auto old = h.factory->of(item.id);
    // An empty set of headers is not the same as none given: it replaces the item's own, and the
    // probe goes out without any.
    h.manager->replaceLink(item.id, url("http://127.0.0.1/n"), DownloadManager::Headers{},
                           [](auto) {});
    EXPECT_TRUE(h.prober->calls[0].headers.empty());
    h.prober->succeed(0, probed(std::nullopt, "n", std::nullopt, true));
    h.loop.runPending();
    // The running download is asked once to pause. It confirms through reportPaused below, and
    // after that a second download exists for the same item.
    EXPECT_EQ(old->pauses, 1);
    old->reportPaused();
    h.loop.runPending();
    EXPECT_EQ(h.factory->madeFor(item.id), 2u);
    // A new link can turn ranges off but not on: the item was being fetched without them, and the
    // probe's yes does not change that.
    EXPECT_FALSE(h.find(item.id).acceptsRanges);
    // The replaced headers were empty, and the program's User-Agent is still put in.
    EXPECT_EQ(h.find(item.id).headers.at("User-Agent"), Prober::appUA());
}

}  // namespace
}  // namespace kesto
