/*
 * Checks the submenu that sets one download's own speed limit. ItemSpeedMenu::entries is tested
 * first as a plain list of titles and marks; then a real menu is built over the harness's manager,
 * its actions are triggered, and the stored limit is read back once the loop has run. The last
 * test looks at the drawn marks. Actions are picked by position, so these tests rely on the order
 * of titles that the first one fixes.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>

#include "app/window/item_speed_menu.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Returns every marked title and not just the first, so a second mark or a missing one fails the
// comparison.
std::vector<std::string> checked(const std::vector<ItemSpeedMenu::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        if (entry.checked) {
            out.push_back(entry.title);
        }
    }
    return out;
}

TEST(ItemSpeedMenu, TitlesAndCheckMarks) {
    ScopedLanguage english{Language::english};
    std::vector<std::string> titles;
    for (const auto& entry : ItemSpeedMenu::entries(std::nullopt)) {
        titles.push_back(entry.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Follow general setting", "128 KB/s", "256 KB/s",
                                                "512 KB/s", "1 MB/s", "2 MB/s", "5 MB/s"}));
    struct Case {
        std::optional<int64_t> limit;
        std::vector<std::string> marked;
    };
    // Limits are in KB/s with 1024 to the MB, so 5120 marks "5 MB/s". A stored 0 marks the same
    // entry as no limit at all.
    const std::vector<Case> cases = {
        {std::nullopt, {"Follow general setting"}},
        {512, {"512 KB/s"}},
        {5120, {"5 MB/s"}},
        {300, {}},  // not a preset: nothing carries the mark
        {0, {"Follow general setting"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checked(ItemSpeedMenu::entries(c.limit)), c.marked)
            << (c.limit ? std::to_string(*c.limit) : "none");
    }
}

TEST(ItemSpeedMenu, ChoosingAnEntrySetsTheItemsLimit) {
    ModelHarness h;
    DownloadItem limited = h.item("a.bin", DownloadState::paused);
    limited.speedLimitKBps = 512;
    AppModel& model = h.build({limited});
    ItemSpeedMenu menu(model.manager(), limited.id);
    auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 7);
    EXPECT_TRUE(actions[3]->isChecked());

    actions[0]->trigger();  // the general setting: no limit of its own
    h.loop.runPending();
    // Choosing the general setting clears the item's limit altogether and does not store 0.
    EXPECT_EQ(h.manager().find(limited.id)->speedLimitKBps, std::nullopt);
    // The menu is brought up to date from the manager and its actions are fetched again, so the
    // checks do not lean on pointers taken before the refresh.
    menu.refresh();
    actions = menu.actions();
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[3]->isChecked());

    // Position 5 is "2 MB/s", stored as 2 * 1024 = 2048.
    actions[5]->trigger();
    h.loop.runPending();
    EXPECT_EQ(h.manager().find(limited.id)->speedLimitKBps, 2048);
}

// Drawn, the menu marks the limit in force and nothing beside the others:
// no empty check boxes on every entry.
TEST(ItemSpeedMenu, OnlyTheCurrentEntryCarriesAMark) {
    ModelHarness h;
    DownloadItem limited = h.item("a.bin", DownloadState::paused);
    limited.speedLimitKBps = 1024;
    AppModel& model = h.build({limited});
    ItemSpeedMenu menu(model.manager(), limited.id);
    menu.adjustSize();
    const QImage picture = menu.grab().toImage();
    // Pixels unlike the entry's own background in the strip before its text
    // (inside the menu's frame).
    auto marked = [&](QAction* action) {
        const QRect place = menu.actionGeometry(action);
        // The background is sampled near the right edge of the same entry, so the test does not
        // depend on the style's colours.
        const QColor ground = picture.pixelColor(place.right() - 2, place.center().y());
        int ink = 0;
        for (int y = place.top() + 1; y < place.bottom(); ++y) {
            for (int x = place.left() + 3; x < place.left() + 24; ++x) {
                const QColor c = picture.pixelColor(x, y);
                // The three channel differences are added up and must exceed 60; a shade that is
                // off by 20 in each channel gives exactly 60 and is not counted.
                if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                        std::abs(c.blue() - ground.blue()) >
                    60)
                    ++ink;
            }
        }
        return ink > 0;
    };
    const auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 7);
    for (int i = 0; i < actions.size(); ++i) {
        // 1024 KB/s is the entry "1 MB/s" at position 4, the only one that may show ink.
        EXPECT_EQ(marked(actions[i]), i == 4) << actions[i]->text().toStdString();
    }
    // Choosing an entry moves the one mark.
    actions[1]->trigger();
    // Counted without a refresh or a run of the loop, so the menu itself has to clear the old mark
    // when it sets the new one.
    int checked = 0;
    for (QAction* action : actions)
        checked += action->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(actions[1]->isChecked());
}

}  // namespace
}  // namespace kesto
