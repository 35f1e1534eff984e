/*
 * Checks which partial downloads can be previewed, how the private folder and the link in it are
 * made, and what the window says when something fails. The rule tests work on items built in
 * memory, and the folder tests call the static steps directly on a temporary directory. The window
 * tests point XDG_RUNTIME_DIR at such a directory before calling show(), then run the event loop
 * until the error label is filled. The fixture puts the variable back and hides the window, which
 * can outlive a single test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "app/window/preview_window.h"
#include "core/model/localization.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Segments are written as first byte, last byte and bytes received, with the last byte included: a
// file of 10,000,000 bytes is one segment from 0 to 9,999,999. The name must form a valid address,
// because the parsed result is dereferenced unchecked.
DownloadItem media(std::string name, std::optional<int64_t> total, std::vector<Segment> segments,
                   DownloadState state = DownloadState::paused) {
    DownloadItem item(Uuid::make(), *Url::parse("http://127.0.0.1:1/" + name), name, "/tmp", {});
    item.totalBytes = total;
    item.segments = std::move(segments);
    item.state = state;
    return item;
}

TEST(PreviewRule, PrefixAndPreviewableByExtensionSizeAndState) {
    constexpr int64_t open = Segment::openEnd;
    struct Case {
        const char* what;
        DownloadItem item;
        int64_t prefix;
        bool previewable;
    };
    // The prefix is what can be read from byte 0 without a gap, whatever the order of the
    // segments. In the case that runs on, the range from 0 is full with 5,000,000 bytes and the
    // next holds 10, giving 5,000,010. With a hole, counting stops at the 1,000,000 bytes of the
    // first range, and the later full range adds nothing. A known size needs a tenth of the file,
    // so 999,999 of 10,000,000 is refused; an unknown size needs 2,000,000 bytes.
    const Case cases[] = {
        {"upper-case extension, 3 MB in",
         media("clip.MP4", 10'000'000, {{0, 9'999'999, 3'000'000}}), 3'000'000, true},
        {"hole after a tenth",
         media("a.mp3", 10'000'000, {{0, 4'999'999, 1'000'000}, {5'000'000, 9'999'999, 5'000'000}}),
         1'000'000, true},
        {"one byte short of a tenth",
         media("a.mp3", 10'000'000, {{0, 4'999'999, 999'999}, {5'000'000, 9'999'999, 5'000'000}}),
         999'999, false},
        {"runs on into the second range",
         media("a.m4a", 10'000'000, {{5'000'000, 9'999'999, 10}, {0, 4'999'999, 5'000'000}}),
         5'000'010, true},
        {"unknown size below 2 MB", media("a.mov", std::nullopt, {{0, open, 1'500'000}}), 1'500'000,
         false},
        {"unknown size at 2 MB", media("a.mov", std::nullopt, {{0, open, 2'000'000}}), 2'000'000,
         true},
        {"completed", media("a.mov", 100, {{0, 99, 100}}, DownloadState::completed), 100, false},
        {"not a playable kind", media("a.mkv", 100, {{0, 99, 100}}), 100, false},
        {"no extension", media("movie", 100, {{0, 99, 100}}), 100, false},
        // A hidden file's name is all base, as everywhere else.
        {"hidden file named like a kind", media(".mp4", 100, {{0, 99, 100}}), 100, false},
        {"not planned yet", media("a.wav", 100, {}), 0, false},
        // A tiny file: a tenth of it rounds down to 0, yet nothing is there.
        {"tiny file, nothing in", media("a.aac", 9, {{0, 8, 0}}, DownloadState::downloading), 0,
         false},
        {"tiny file, one byte in", media("a.aac", 9, {{0, 8, 1}}, DownloadState::downloading), 1,
         true},
        {"expired link keeps its prefix",
         media("a.m4v", 1000, {{0, 999, 100}}, DownloadState::needsNewLink), 100, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contiguousPrefix(c.item), c.prefix) << c.what;
        EXPECT_EQ(canPreview(c.item), c.previewable) << c.what;
    }
}

TEST(PreviewFolder, PrivateFolderIsMadeOnlyForItsOwner) {
    test::TempDir dir;
    const fs::path runtime = dir.path() / "run";
    fs::create_directory(runtime);
    auto folder = PreviewWindow::privateFolder(runtime);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, runtime / "Kesto" / "kesto-preview");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder of ours left open to others is closed again.
    ::chmod(folder->c_str(), 0777);
    ASSERT_TRUE(PreviewWindow::privateFolder(runtime).has_value());
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Something planted where the folder goes is refused, not followed.
    const fs::path planted = dir.path() / "planted";
    fs::create_directories(planted / "Kesto");
    fs::create_directory(planted / "elsewhere");
    // The link leads to a real directory that belongs to the same user, so a check that followed
    // it would find nothing wrong.
    fs::create_directory_symlink(planted / "elsewhere", planted / "Kesto" / "kesto-preview");
    EXPECT_FALSE(PreviewWindow::privateFolder(planted).has_value());

    if (::getuid() == 0) {
        // Only root can hand a folder to another user.
        const fs::path foreign = dir.path() / "foreign";
        fs::create_directories(foreign / "Kesto" / "kesto-preview");
        // Only the parent changes hands; the inner folder still belongs to the caller. The refusal
        // therefore depends on checking the parent too, and the message must name it.
        ASSERT_EQ(::chown((foreign / "Kesto").c_str(), 4242, 4242), 0);
        auto refused = PreviewWindow::privateFolder(foreign);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find((foreign / "Kesto").string()), std::string::npos);
    }
}

TEST(PreviewFolder, LinkCarriesTheExtensionAsWrittenAndIsReplaced) {
    test::TempDir dir;
    DownloadItem item = media("Clip.MP4", 1000, {{0, 999, 500}});
    item.directory = dir.path();
    auto link = PreviewWindow::makeLink(item, dir.path());
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(link->filename().string(), item.id.string() + ".MP4");
    // Reading the link does not touch its target, so the partial file need not exist here.
    EXPECT_EQ(fs::read_symlink(*link), item.partPath());
    item.fileName = "Other.MP4";
    // The id and extension are unchanged, so the link's name is the same and the old link is still
    // in place. Creating a symbolic link fails on an existing path, so the old one has to make way
    // first.
    link = PreviewWindow::makeLink(item, dir.path());
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(fs::read_symlink(*link), item.partPath());
}

// Waits, bounded, for the preview window to show an error.
QString waitForError() {
    // Events are processed in the loop because the failure may arrive through them. An empty
    // result means that ten seconds passed without an error, so callers must test for it.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (QWidget* window = PreviewWindow::window()) {
            auto* label = window->findChild<QLabel*>(QStringLiteral("previewError"));
            // isHidden() asks whether the label itself was hidden, not whether its window is on
            // screen.
            if (label && !label->isHidden() && !label->text().isEmpty()) {
                return label->text();
            }
        }
    }
    return {};
}

class PreviewWindowShow : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // The value is copied because a later setenv() may invalidate the pointer from getenv().
        // An empty optional records that the variable was not set, which differs from set but
        // empty.
        m_old = old ? std::optional<std::string>(old) : std::nullopt;
    }
    void TearDown() override {
        if (m_old) {
            setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        if (QWidget* window = PreviewWindow::window()) {
            window->hide();
        }
    }
    std::optional<std::string> m_old;
    // The tests compare English texts such as "Play", so the language is fixed for the life of
    // each fixture.
    ScopedLanguage language{Language::english};
};

TEST_F(PreviewWindowShow, AFolderThatCannotBeTrustedIsSaidInTheWindow) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "Kesto");
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "Kesto" / "kesto-preview");
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    DownloadItem item = media("clip.mp4", 1000, {{0, 999, 500}});
    item.directory = dir.path();
    PreviewWindow::show(item);
    ASSERT_NE(PreviewWindow::window(), nullptr);
    EXPECT_TRUE(PreviewWindow::window()->windowTitle().contains(QStringLiteral("clip.mp4")));
    EXPECT_FALSE(waitForError().isEmpty());
    // Nothing to play: the button is there but cannot be pressed.
    auto* play = PreviewWindow::window()->findChild<QPushButton*>(QStringLiteral("previewPlay"));
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(play->isEnabled());
    EXPECT_EQ(play->toolTip(), QStringLiteral("Play"));
}

TEST_F(PreviewWindowShow, APlayerFailureIsShownNotSwallowed) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "run");
    setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    // The partial file is gone (the download finished and moved it).
    DownloadItem item = media("gone.mp4", 1000, {{0, 999, 500}});
    item.directory = dir.path();
    PreviewWindow::show(item);
    const QString error = waitForError();
    // Only the start is compared, so whatever detail follows it may vary.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Couldn't play the preview")))
        << error.toStdString();

    // Beside the error the controls no longer say it plays: the button
    // offers to play again, and does so.
    QWidget* window = PreviewWindow::window();
    auto* play = window->findChild<QPushButton*>(QStringLiteral("previewPlay"));
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->toolTip(), QStringLiteral("Play"));
    EXPECT_TRUE(play->isEnabled());
    EXPECT_FALSE(window->findChild<QSlider*>()->isEnabled());
    play->click();
    // No events run between the click and this check, so the click itself must hide the old error.
    // That also makes the next wait see a new failure, not the text left from the first.
    EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("previewError"))->isHidden());
    EXPECT_FALSE(waitForError().isEmpty());
    EXPECT_EQ(play->toolTip(), QStringLiteral("Play"));
}

}  // namespace
}  // namespace kesto
