/*
 * Checks how the disk card measures a volume and turns the figures into a low-space flag and its
 * texts. measure() is tried on its own with folders that do not exist, setSpace() hands the card
 * fixed figures, and the browser names reach it through the model's interface state. The last test
 * lets a shown card do its own reading and waits for the signal that ends it.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>

#include "app/kit/fmt.h"
#include "app/model/interface_state.h"
#include "app/window/disk_card.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;
namespace fs = std::filesystem;

TEST(DiskCardMeasure, AFolderNotMadeYetIsMeasuredAtItsNearestParent) {
    test::TempDir dir;
    // Serves as the parent in a case below: a path under a plain file can never become a folder.
    std::ofstream(dir.path() / "file.txt") << "x";
    const auto here = DiskCard::measure(dir.path());
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(here->total, 0);
    struct Case {
        const char* what;
        fs::path folder;
        bool known;
    };
    const Case cases[] = {
        {"missing folder", dir.path() / "later" / "deeper", true},
        {"below a plain file", dir.path() / "file.txt" / "sub", true},
        {"no folder at all", fs::path(), false},
    };
    for (const Case& c : cases) {
        const auto space = DiskCard::measure(c.folder);
        ASSERT_EQ(space.has_value(), c.known) << c.what;
        if (space) {
            // The same volume as the existing parent, not a full empty disk.
            EXPECT_EQ(space->total, here->total) << c.what;
        }
    }
}

TEST(DiskCardShows, LowSpaceUnknownSpaceAndBrowsers) {
    ModelHarness h;
    AppModel& model = h.build();
    DiskCard card(model.parts());
    struct Case {
        std::optional<DiskCard::Space> space;
        bool low;
        std::string free;
    };
    // The limit lies at 10'000'000'000 free bytes, and exactly that much is no longer low; one
    // byte less is.
    const Case cases[] = {
        {DiskCard::Space{9'999'999'999, 500'000'000'000}, true,
         L("còn %@", Fmt::bytes(9'999'999'999))},
        {DiskCard::Space{10'000'000'000, 500'000'000'000}, false,
         L("còn %@", Fmt::bytes(10'000'000'000))},
        // Unknown is neither low nor a full disk.
        {std::nullopt, false, L("còn %@", "—")},
    };
    for (const Case& c : cases) {
        card.setSpace(c.space);
        EXPECT_EQ(card.low(), c.low) << c.free;
        EXPECT_EQ(card.freeText().toStdString(), c.free);
    }
    // Firefox's manifest is written, but its extension is not offered yet:
    // it is no browser that can connect.
    const std::pair<std::vector<std::string>, std::string> browsers[] = {
        {{}, L("Chưa nối trình duyệt")},
        {{"Firefox"}, L("Chưa nối trình duyệt")},
        {{"Chromium", "Firefox"}, L("Sẵn sàng cho %@ trình duyệt", 1)},
        {{"Google Chrome", "Chromium", "Firefox"}, L("Sẵn sàng cho %@ trình duyệt", 2)},
    };
    for (const auto& [names, text] : browsers) {
        model.ui().setConnectedBrowsers(names);
        EXPECT_EQ(card.browserText().toStdString(), text) << names.size();
        // The count has to agree with the text: Firefox alone gives zero and the text for no
        // browser, Chromium beside it gives one.
        EXPECT_EQ(card.readyBrowsers() > 0, text != L("Chưa nối trình duyệt"));
    }
}

TEST(DiskCardShows, ReadsTheDownloadFolderOffTheGuiThreadWhenShown) {
    ModelHarness h;
    AppModel& model = h.build();
    h.manager().updateSettings(
        [&](KestoSettings& s) { s.downloadFolder = h.downloads() / "not-made-yet"; });
    DiskCard card(model.parts());
    QSignalSpy read(&card, &DiskCard::spaceRead);
    card.show();
    // wait() counts only signals that arrive while it runs the event loop, so a reading delivered
    // inside show() would fail here.
    ASSERT_TRUE(read.wait(5000));
    ASSERT_TRUE(card.space().has_value());
    EXPECT_GT(card.space()->total, 1);
}

}  // namespace
}  // namespace kesto
