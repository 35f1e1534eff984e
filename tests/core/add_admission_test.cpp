// What becomes of a link being added, decided from the list, the settings,
// the probe's answer and a stand-in disk, without a manager.
#include "core/engine/add_admission.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/engine/item_list.h"
#include "core/model/file_names.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "support/scripted_engine.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using Entry = AddAdmission::Entry;
using Probed = AddAdmission::Probed;

// No test here creates these folders. They serve as path values to be joined and compared.
const fs::path kDownloads = "/home/u/Downloads";
const fs::path kChosen = "/home/u/Chosen";

// The text must be a link that parses, because the result is dereferenced without a check.
Url link(std::string_view text) {
    return *Url::parse(text);
}

// The file name is fixed and unrelated to the link, so a duplicate message holding "listed.bin"
// shows that the name came from the listed item. Leaving out the size means it is unknown, which
// is what separates starting over from resuming for a failed item.
DownloadItem listed(std::string_view url, DownloadState state, std::optional<int64_t> size = {},
                    fs::path folder = kDownloads) {
    DownloadItem item(Uuid::make(), link(url), "listed.bin", std::move(folder), {});
    item.state = state;
    item.totalBytes = size;
    return item;
}

TEST(AddAdmission, ALinkAgainstTheList) {
    // The expected messages below are Vietnamese texts compared word for word, so the language is
    // pinned for the length of the test.
    ScopedLanguage vietnamese(Language::vietnamese);
    const std::string same = "http://127.0.0.1/a.bin";
    struct Case {
        const char* what;
        AddRequest request;
        std::vector<DownloadItem> list;
        bool skipDuplicates;
        Entry expected;
    };
    // Positions count from 0 in the order of each case's list. With a failed item at 0 and a
    // probing one at 1, the answer is a duplicate at position 1: an unfinished download of the
    // same link outweighs a failed one that could be resumed. Force turns this round, passing over
    // the finished item at 0 to resume the failed one at 1. A chosen folder also counts: a failed
    // item in kDownloads is not taken up for a request naming kChosen, which gets a probe of its
    // own.
    const Case cases[] = {
        {"not http",
         {.url = link("ftp://127.0.0.1/a.zip")},
         {},
         true,
         {.kind = Entry::Kind::refused, .message = "Chỉ tải được link http/https."}},
        {"a stream's playlist",
         {.url = link("http://127.0.0.1/live/index.M3U8")},
         {},
         true,
         {.kind = Entry::Kind::refused,
          .message = "Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải."}},
        {"a new link takes its name from the link and the download folder",
         {.url = link("http://127.0.0.1/dir/a%20b.zip?x=1")},
         {},
         true,
         {.kind = Entry::Kind::probe, .name = "a b.zip", .folder = kDownloads}},
        {"a chosen name and folder",
         {.url = link(same), .fileName = "mine.bin", .directory = kChosen},
         {},
         true,
         {.kind = Entry::Kind::probe, .name = "mine.bin", .folder = kChosen}},
        {"listed and unfinished",
         {.url = link(same)},
         {listed("http://127.0.0.1/other", DownloadState::queued),
          listed(same, DownloadState::paused)},
         true,
         {.kind = Entry::Kind::duplicate,
          .position = 1,
          .message = "Link này đang có trong danh sách: listed.bin"}},
        {"listed and finished",
         {.url = link(same)},
         {listed(same, DownloadState::completed)},
         true,
         {.kind = Entry::Kind::duplicate,
          .position = 0,
          .message = "Tệp này đã tải xong trước đó: listed.bin"}},
        {"a listed failed item does not hide a live one after it",
         {.url = link(same)},
         {listed(same, DownloadState::failed, 10), listed(same, DownloadState::probing)},
         true,
         {.kind = Entry::Kind::duplicate,
          .position = 1,
          .message = "Link này đang có trong danh sách: listed.bin"}},
        {"forced past a listed one",
         {.url = link(same), .force = true},
         {listed(same, DownloadState::completed)},
         true,
         {.kind = Entry::Kind::probe, .name = "a.bin", .folder = kDownloads}},
        {"duplicates allowed by the settings",
         {.url = link(same)},
         {listed(same, DownloadState::downloading)},
         false,
         {.kind = Entry::Kind::probe, .name = "a.bin", .folder = kDownloads}},
        {"a failed item of known size is resumed",
         {.url = link(same)},
         {listed("http://127.0.0.1/other", DownloadState::queued),
          listed(same, DownloadState::failed, 10)},
         true,
         {.kind = Entry::Kind::resume, .position = 1}},
        {"forced, the failed item is taken up rather than the finished one",
         {.url = link(same), .force = true},
         {listed(same, DownloadState::completed), listed(same, DownloadState::failed, 10)},
         true,
         {.kind = Entry::Kind::resume, .position = 1}},
        {"a failed item of unknown size starts over",
         {.url = link(same)},
         {listed(same, DownloadState::failed)},
         true,
         {.kind = Entry::Kind::startOver, .position = 0}},
        {"a failed item in the chosen folder",
         {.url = link(same), .directory = kChosen},
         {listed(same, DownloadState::failed, 10, kChosen)},
         true,
         {.kind = Entry::Kind::resume, .position = 0}},
        {"a failed item in another folder than the chosen one",
         {.url = link(same), .directory = kChosen},
         {listed(same, DownloadState::failed, 10)},
         true,
         {.kind = Entry::Kind::probe, .name = "a.bin", .folder = kChosen}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ItemList list;
        for (const DownloadItem& item : c.list) {
            // Appending in the case's order keeps each item's place in the list equal to its index
            // there, which the expected positions depend on.
            list.append(item);
        }
        KestoSettings settings;
        settings.downloadFolder = kDownloads;
        // Only this setting varies between cases. With it off, a link that is already downloading
        // goes on to a probe instead of being reported as a duplicate.
        settings.skipDuplicates = c.skipDuplicates;
        const Entry entry = AddAdmission::enter(c.request, list, settings);
        EXPECT_EQ(entry.kind, c.expected.kind);
        // Fields a case does not name are compared at their defaults, so a probe must also come
        // back without a message and a refusal without a name or folder.
        EXPECT_EQ(entry.position, c.expected.position);
        EXPECT_EQ(entry.message, c.expected.message);
        EXPECT_EQ(entry.name, c.expected.name);
        EXPECT_EQ(entry.folder, c.expected.folder);
    }
}

// Stands in for the disk: the files it holds, and kinds sorted into
// subfolders by their names alone.
AddAdmission::Disk standInDisk(const std::map<fs::path, int64_t>& files) {
    // The map is captured by copy, so the returned functions stay usable after the caller's map,
    // often a temporary, is gone.
    return {
        .fileSize = [files](const fs::path& path) -> std::optional<int64_t> {
            const auto found = files.find(path);
            // A path the map lacks gives no size rather than 0, which keeps a missing file
            // distinct from an empty one.
            return found == files.end() ? std::nullopt : std::optional(found->second);
        },
        .categoryFolder = [](FileCategory category,
                             const fs::path& base) { return base / category.folderName(); },
    };
}

// Builds the item as it stands in the list while its probe runs. The fallback name "watch" is the
// last segment of the link these tests use, and the fallback folder is the one their settings
// name.
DownloadItem probing(const AddRequest& request) {
    DownloadItem item(Uuid::make(), request.url, request.fileName.value_or("watch"),
                      request.directory.value_or(kDownloads), {});
    item.state = DownloadState::probing;
    return item;
}

// A successful answer with the server's name always "v.mp4", leaving size and type to vary. The
// single header is there so a test can check that the probe's headers reach the accepted item.
LinkProber::Outcome answered(std::optional<int64_t> size, std::string mime = "video/mp4") {
    return LinkProber::Success{test::probed(size, "v.mp4", std::move(mime)),
                               {{"User-Agent", "ua"}}};
}

TEST(AddAdmission, AnAnsweredProbeNamesTheFileOrFindsItOnDisk) {
    ScopedLanguage vietnamese(Language::vietnamese);
    const AddRequest plain{.url = link("http://127.0.0.1/watch")};
    // The chosen name has no extension, yet the file is expected as "clip.mp4": the answer
    // supplies the ending even when the caller supplies the name.
    AddRequest chosen = plain;
    chosen.fileName = "clip";
    chosen.directory = kChosen;
    AddRequest forced = plain;
    forced.force = true;
    // The settings are folded into one choice because no case needs two of them changed. Sorting
    // leaves the duplicate check on, and allowing duplicates leaves sorting off.
    enum class Rules { plain, sorted, duplicatesAllowed };
    const fs::path sorted = kDownloads / "Video";
    struct Case {
        const char* what;
        const AddRequest& request;
        std::optional<int64_t> size;
        Rules rules;
        fs::path onDisk;  // a file of 10 bytes there, when given
        // Where the item is to be written; none when the file on disk is
        // taken for it.
        std::optional<fs::path> file;
    };
    // A file on disk is taken for the download only when path and size both match. With sorting
    // on, a 10-byte "v.mp4" in the Video folder matches, while the same file directly in
    // kDownloads does not, since the path looked up is the sorted one. A size of 11 against the 10
    // on disk is accepted, and so is an unknown size. In these accepted cases the destination may
    // equal the path already on disk: no other name is picked at this step.
    const Case cases[] = {
        {"a file", plain, 10, Rules::plain, {}, kDownloads / "v.mp4"},
        {"sorted by kind", plain, 10, Rules::sorted, {}, sorted / "v.mp4"},
        {"a chosen folder is not sorted", chosen, 10, Rules::sorted, {}, kChosen / "clip.mp4"},
        {"the same file on disk", plain, 10, Rules::sorted, sorted / "v.mp4", std::nullopt},
        {"a file in the folder it is not sorted into", plain, 10, Rules::sorted,
         kDownloads / "v.mp4", sorted / "v.mp4"},
        {"a file of another size on disk", plain, 11, Rules::plain, kDownloads / "v.mp4",
         kDownloads / "v.mp4"},
        {"forced past the file on disk", forced, 10, Rules::plain, kDownloads / "v.mp4",
         kDownloads / "v.mp4"},
        {"duplicates allowed by the settings", plain, 10, Rules::duplicatesAllowed,
         kDownloads / "v.mp4", kDownloads / "v.mp4"},
        {"a size not told matches no file", plain, std::nullopt, Rules::plain, kDownloads / "v.mp4",
         kDownloads / "v.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KestoSettings settings;
        settings.downloadFolder = kDownloads;
        settings.sortIntoFolders = c.rules == Rules::sorted;
        settings.skipDuplicates = c.rules != Rules::duplicatesAllowed;
        std::map<fs::path, int64_t> files;
        // An empty path stands for an empty disk. Any file placed there has 10 bytes, so the
        // probe's size alone decides whether the sizes agree.
        if (!c.onDisk.empty()) {
            files.emplace(c.onDisk, 10);
        }
        const DownloadItem listed = probing(c.request);
        const LinkProber::Outcome outcome = answered(c.size);
        const Probed probed =
            AddAdmission::probed(c.request, listed, outcome, settings, true, standInDisk(files));
        // With a duplicate there is no destination to compare, so the checks on the accepted item
        // are skipped.
        if (!c.file) {
            EXPECT_EQ(probed.kind, Probed::Kind::duplicate);
            EXPECT_EQ(probed.message, "Máy đã có tệp “v.mp4” cùng dung lượng — không tải lại.");
            continue;
        }
        ASSERT_EQ(probed.kind, Probed::Kind::accepted);
        EXPECT_EQ(probed.item.destinationURL(), *c.file);
        // The accepted item keeps the id of the listed one: the probe's answer fills in the
        // existing entry and does not make a second.
        EXPECT_EQ(probed.item.id, listed.id);
        EXPECT_EQ(probed.item.state, DownloadState::queued);
        EXPECT_EQ(probed.item.category, FileCategory::video);
        EXPECT_EQ(probed.item.totalBytes, c.size);
        EXPECT_EQ(probed.item.headers, outcome->headers);
    }

    KestoSettings settings;
    settings.downloadFolder = kDownloads;
    // The name "v.mp4" gives no hint of a stream, so the refusal here must come from the type, and
    // the mixed capitals show that their case does not matter. The link itself ends in nothing
    // telling, which is why this can only be found out after the probe.
    const Probed stream =
        AddAdmission::probed(plain, probing(plain), answered(10, "Application/X-MpegURL"), settings,
                             true, standInDisk({}));
    EXPECT_EQ(stream.kind, Probed::Kind::refused);
    EXPECT_EQ(stream.message, "Đây là luồng phát trực tuyến, không phải tệp — Mirelund không tải.");
}

// A failed probe leaves the item listed as failed; only a failure that
// another try may mend marks it to be resumed with the network.
TEST(AddAdmission, AFailedProbe) {
    ScopedLanguage vietnamese(Language::vietnamese);
    // Both ways of failing to find the host share this text. The address in it is the host of the
    // link requested below.
    const std::string notFound = "Không tìm thấy máy chủ 127.0.0.1 — kiểm tra lại link.";
    struct Case {
        const char* what;
        TransferError error;
        bool networkUp;
        bool networkFailure;
        std::string message;
    };
    // Neither the error nor the state of the network settles the flag alone. A host not found is
    // marked only when the network is down, as the link may otherwise be wrong. A timeout is
    // marked even with the network up, and a 404 is not marked even with it down, because the
    // server did answer.
    const Case cases[] = {
        {"a host not found with the network up", TransferError::url(UrlError::cannotFindHost), true,
         false, notFound},
        {"a host not found with the network down", TransferError::url(UrlError::dnsLookupFailed),
         false, true, notFound},
        {"no answer in time", TransferError::url(UrlError::timedOut), true, true,
         "Máy chủ không phản hồi (quá thời gian chờ)."},
        {"a missing file", ProbeError::http(404).asTransferError(), false, false,
         "Không tìm thấy tệp (link hỏng hoặc hết hạn)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AddRequest request{.url = link("http://127.0.0.1/watch")};
        KestoSettings settings;
        settings.downloadFolder = kDownloads;
        const DownloadItem listed = probing(request);
        // The error takes the place of a successful outcome in the same argument, so failures go
        // through the same call as answers do.
        const Probed probed = AddAdmission::probed(request, listed, std::unexpected(c.error),
                                                   settings, c.networkUp, standInDisk({}));
        EXPECT_EQ(probed.kind, Probed::Kind::failed);
        EXPECT_EQ(probed.message, c.message);
        EXPECT_EQ(probed.item.state, DownloadState::failed);
        // The message is expected twice, in the result and on the item, so the item carries the
        // reason for its failure with it.
        EXPECT_EQ(probed.item.errorMessage, c.message);
        EXPECT_EQ(probed.item.networkFailure, c.networkFailure);
        // With no answer to name the file, the provisional name stays.
        EXPECT_EQ(probed.item.fileName, listed.fileName);
    }
}

// Whatever gives a name its parts (the caller, the server, the link's last
// segment, the type), the name listed is one the cleaning rule leaves as it
// is: no control or direction characters, short enough for the partial file,
// and read back from the saved list unchanged.
TEST(AddAdmission, EveryNameIsCleanedAndCutWhateverGaveIt) {
    // These two lengths fall on either side of the cut: the 300-character ending is shortened,
    // while the 16-character one survives whole even beside a name that is itself cut.
    const std::string longExtension(300, 'e');
    const std::string sixteen = "abcdefghijklmnop";
    struct Case {
        const char* what;
        std::string link;
        std::optional<std::string> given;
        std::string server;  // the probe's name, cleaned by the prober already
        std::optional<std::string> mime;
        std::string provisional;  // listed while the probe runs
        std::string name;
    };
    // Each control or direction character becomes one "-", so the three encoded bytes of the
    // right-to-left override leave a single dash. For the long ending, "x." plus 198 letters makes
    // 200 characters, and "report." plus 193 makes 200 again. A 16-letter ending is kept beside a
    // 200-character stem, 217 in all. In the first case the leading dots go and the line break
    // turns into a dash, giving "-evil". The type's ".pdf" appears only in the final name, as the
    // type is unknown until the probe answers.
    const Case cases[] = {
        {"a line break in the link's extension", "http://127.0.0.1/..%0Aevil", std::nullopt, "evil",
         std::nullopt, "-evil", "evil.-evil"},
        {"a terminal escape in the link's extension", "http://127.0.0.1/x.%1B%5B31mred",
         std::nullopt, "report", std::nullopt, "x.-[31mred", "report.-[31mred"},
        {"CR, DEL and 0x01 in the link's extension", "http://127.0.0.1/x.a%0Db%7Fc%01d",
         std::nullopt, "report", std::nullopt, "x.a-b-c-d", "report.a-b-c-d"},
        {"a right-to-left override in the link's extension", "http://127.0.0.1/x.%E2%80%AEfdp",
         std::nullopt, "invoice", std::nullopt, "x.-fdp", "invoice.-fdp"},
        {"an extension of 300 characters in the link", "http://127.0.0.1/x." + longExtension,
         std::nullopt, "report", std::nullopt, "x." + std::string(198, 'e'),
         "report." + std::string(193, 'e')},
        {"a long server name beside the link's extension", "http://127.0.0.1/f." + sixteen,
         std::nullopt, std::string(240, 'n'), std::nullopt, "f." + sixteen,
         std::string(200, 'n') + "." + sixteen},
        {"a given name with a terminal escape", "http://127.0.0.1/get", "a\x1b[2J\u202Eb", "get",
         "application/pdf", "a-[2J-b", "a-[2J-b.pdf"},
        {"a given name too long keeps its extension", "http://127.0.0.1/get",
         std::string(300, 'g') + ".pdf", "get", std::nullopt, std::string(200, 'g') + ".pdf",
         std::string(200, 'g') + ".pdf"},
        {"the type's extension", "http://127.0.0.1/get", std::nullopt, "download",
         "application/pdf", "get", "download.pdf"},
    };
    KestoSettings settings;
    settings.downloadFolder = kDownloads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AddRequest request{.url = link(c.link), .fileName = c.given};
        // The list is empty, so no duplicate or failed item can get in the way and every case must
        // reach the probe.
        const Entry entry = AddAdmission::enter(request, ItemList{}, settings);
        ASSERT_EQ(entry.kind, Entry::Kind::probe);
        EXPECT_EQ(entry.name, c.provisional);
        // The item is built from the entry's own name and folder, so the second step works on what
        // the first really produced.
        DownloadItem listed(Uuid::make(), request.url, entry.name, entry.folder, {});
        listed.state = DownloadState::probing;
        const LinkProber::Outcome outcome =
            LinkProber::Success{test::probed(10, c.server, c.mime), {}};
        const Probed probed =
            AddAdmission::probed(request, listed, outcome, settings, true, standInDisk({}));
        ASSERT_EQ(probed.kind, Probed::Kind::accepted);
        const std::string& name = probed.item.fileName;
        EXPECT_EQ(name, c.name);
        // Common Linux file systems allow 255 bytes in a name, and size() counts bytes. The
        // longest name here has 217, and the leading dot and ".kesto" add 7, making 224.
        EXPECT_LE(("." + name + ".kesto").size(), 255u);
        // Saving and loading must not alter the name. If decoding cleaned it differently, the item
        // would point at another file after a restart.
        const auto back = ItemStore::decode(ItemStore::encode({probed.item}));
        ASSERT_TRUE(back);
        ASSERT_EQ(back->items.size(), 1u);
        EXPECT_EQ(back->items[0].fileName, name) << "the next start reads it back as it is";
    }
}

}  // namespace
}  // namespace kesto
