/*
 * Runs ListIO's import and export against real files in the harness's directory, with a fake file
 * panel whose `answer` stands for the user's choice. An import is judged by the add sheet it opens
 * or the error toast it leaves, and by the "add.import" usage count; an export by the bytes on
 * disk and its toast. `answer` has to be set before each call. Message texts depend on the
 * interface language, so tests expecting English hold a ScopedLanguage for their whole run.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/list_io.h"
#include "support/fake_file_panels.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Binary mode keeps byte order marks, "\r\n" and invalid UTF-8 exactly as given. The stream closes
// on return, so the bytes are in the file before an import reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that can't be opened reads as an empty string, which no test here expects, so a missing
// export fails its comparison.
std::string readBack(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An event that was never counted and a store without any counts both give 0.
int64_t usageCount(ModelHarness& h, std::string_view event) {
    const auto counts = h.defaults.value(std::string(UsageCounter::countsKey));
    if (!counts || !counts->is_object() || !counts->contains(event)) {
        return 0;
    }
    return counts->at(std::string(event)).get<int64_t>();
}

// Sharing is switched on so that a count of 0 says something about the import, not about the
// setting.
KestoSettings counting(const ModelHarness& h) {
    KestoSettings settings = h.settings();
    settings.shareUsage = true;
    return settings;
}

TEST(ListIOImport, UnusableFilesGiveAnErrorToast) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build({}, counting(h));
    test::FakeFilePanels panels;
    const auto dir = h.dir.path();
    // 0xE9 opens a three-byte sequence in UTF-8, and the line break after it can't continue one.
    writeFile(dir / "latin1.txt", "https://a.org/caf\xE9\n");
    std::filesystem::create_directories(dir / "folder.txt");
    writeFile(dir / "huge.txt", "https://a.org/x\n");
    // Grows the file to one byte over the limit without writing 16 MiB. It still begins with a
    // valid link, so its size is the reason it is turned down.
    std::filesystem::resize_file(dir / "huge.txt", ListIO::maxListBytes + 1);
    writeFile(dir / "comments.txt", "# only a comment\n\n");
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing.txt", "Couldn't read the file missing.txt: No such file or directory"},
        {"folder.txt", "Couldn't read the file folder.txt: Invalid argument"},
        {"latin1.txt", "The file latin1.txt isn't UTF-8 text."},
        {"huge.txt", "The file huge.txt is too large — a link list holds at most 16 MiB."},
        {"comments.txt", "The file has no links."},
    };
    for (const Case& c : cases) {
        // Cleared each time, so a toast left by the previous case can't pass for this one's.
        model.toasts().setToast(std::nullopt);
        panels.answer = dir / c.file;
        ListIO::importList(model.parts(), panels, nullptr);
        ASSERT_TRUE(model.toasts().toast().has_value()) << c.file;
        EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error) << c.file;
        EXPECT_EQ(model.toasts().toast()->text, c.message) << c.file;
        EXPECT_FALSE(model.ui().addSheet().has_value()) << c.file;
    }
    EXPECT_EQ(usageCount(h, "add.import"), 0);

    // A cancelled panel does nothing at all.
    model.toasts().setToast(std::nullopt);
    // No answer stands for a panel closed without a choice.
    panels.answer.reset();
    ListIO::importList(model.parts(), panels, nullptr);
    EXPECT_FALSE(model.toasts().toast().has_value());
    EXPECT_EQ(panels.prompts.back(), "Import");
}

TEST(ListIOImport, OpensTheAddSheetWithTheLinksAsWritten) {
    ModelHarness h;
    AppModel& model = h.build({}, counting(h));
    test::FakeFilePanels panels;
    const auto file = h.dir.path() / "list.txt";
    // The byte order mark sits right before "#", and that line must still be taken as a comment.
    // The file also mixes "\r\n" with "\n", holds a blank line, an ftp link to be dropped and one
    // link twice.
    writeFile(file,
              "\xEF\xBB\xBF# my list\r\n\r\nhttps://a.org/x.zip\nftp://a.org/no\n"
              "https://a.org/x.zip\nhttps://a.org/photo[1-3].jpg\n");
    panels.answer = file;
    ListIO::importList(model.parts(), panels, nullptr);
    ASSERT_TRUE(model.ui().addSheet().has_value());
    EXPECT_FALSE(model.ui().addSheet()->fromClipboard);
    // The repeated link is still there twice, and the brackets are percent-encoded, which is what
    // keeps the sheet from reading them as a range.
    EXPECT_EQ(model.ui().addSheet()->text,
              "https://a.org/x.zip\nhttps://a.org/x.zip\nhttps://a.org/photo%5B1-3%5D.jpg");
    EXPECT_EQ(usageCount(h, "add.import"), 1);
    // The sheet keeps the bracketed link whole instead of expanding it.
    const auto links = AddLinksSheet::parseLinks(model.ui().addSheet()->text);
    // Three lines give two links because the repeated one counts once. Had [1-3] been expanded,
    // there would be four.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].string(), "https://a.org/photo%5B1-3%5D.jpg");
}

TEST(ListIOExport, WritesEveryItemAndReports) {
    ModelHarness h;
    ScopedLanguage english{Language::english};
    // Three different states, to show that the export doesn't filter by state.
    const auto a = h.item("a.bin", DownloadState::completed);
    const auto b = h.item("b.bin", DownloadState::failed);
    const auto c = h.item("c.bin", DownloadState::paused);
    AppModel& model = h.build({a, b, c});
    test::FakeFilePanels panels;
    const auto file = h.dir.path() / "out.txt";
    panels.answer = file;
    ListIO::exportList(model.parts(), panels, nullptr);
    EXPECT_EQ(panels.suggested.back(), "download-list.txt");
    std::string expected;
    for (const DownloadItem& item : h.manager().items()) {
        expected += item.url.string() + "\n";
    }
    EXPECT_EQ(readBack(file), expected);
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::ok);
    EXPECT_EQ(model.toasts().toast()->text, "Exported 3 links.");

    // Round trip: the exported file imports as the same links.
    panels.answer = file;
    // The links are already in the download list, and the import must offer them all the same.
    ListIO::importList(model.parts(), panels, nullptr);
    ASSERT_TRUE(model.ui().addSheet().has_value());
    // The sheet's text has no break after its last link, while the file ends with one.
    EXPECT_EQ(model.ui().addSheet()->text + "\n", expected);
}

TEST(ListIOExport, EmptyListAndTheVietnameseName) {
    ModelHarness h;
    AppModel& model = h.build();
    test::FakeFilePanels panels;
    panels.answer = h.dir.path() / "empty.txt";
    ListIO::exportList(model.parts(), panels, nullptr);
    EXPECT_EQ(panels.suggested.back(), "danh-sach-tai.txt");
    // With no items the file still gets one line break, so the breaks are not simply one per item.
    EXPECT_EQ(readBack(h.dir.path() / "empty.txt"), "\n");
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->text, L("Đã xuất %@ link.", 0));
}

TEST(ListIOExport, AFailedWriteLeavesTheOldFileAndSaysWhy) {
    ModelHarness h;
    std::vector<DownloadItem> items;
    // Forty links, one to a line, are sure to exceed the 64 bytes allowed below.
    for (int i = 0; i < 40; ++i) {
        items.push_back(h.item("file-" + std::to_string(i) + ".bin"));
    }
    AppModel& model = h.build(items);
    // The limit set below holds for every file this process writes, so the manager's pending
    // writes go out first.
    h.manager().flush();
    test::FakeFilePanels panels;
    const auto file = h.dir.path() / "old.txt";
    writeFile(file, "old\n");
    panels.answer = file;
    // Writing runs into a file-size limit (root can write anywhere, so a
    // read-only folder would not do).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG,
    // the error the toast must name.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; with the hard one untouched, the process may raise it again
    // without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ListIO::exportList(model.parts(), panels, nullptr);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Put back after the limit, so the default action never meets the small limit, and before the
    // checks, so that nothing they write is cut off.
    std::signal(SIGXFSZ, oldHandler);

    // The old content must survive, so a failed export may not have truncated or partly
    // overwritten its target.
    EXPECT_EQ(readBack(file), "old\n");
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error);
    EXPECT_EQ(model.toasts().toast()->text, L("Không lưu được: %@", std::strerror(EFBIG)));
    size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(h.dir.path())) {
        // Counts files named after the target with a leading dot, as a half-written temporary
        // would be; "old.txt" itself doesn't match.
        leftovers += entry.path().filename().string().starts_with(".old.txt") ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace kesto
