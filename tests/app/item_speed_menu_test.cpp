#include <gtest/gtest.h>

#include "app/window/item_speed_menu.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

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
    ItemSpeedMenu menu(model, limited.id);
    auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 7);
    EXPECT_TRUE(actions[3]->isChecked());

    actions[0]->trigger();  // the general setting: no limit of its own
    h.loop.runPending();
    EXPECT_EQ(h.manager().find(limited.id)->speedLimitKBps, std::nullopt);
    menu.refresh();
    actions = menu.actions();
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[3]->isChecked());

    actions[5]->trigger();
    h.loop.runPending();
    EXPECT_EQ(h.manager().find(limited.id)->speedLimitKBps, 2048);
}

}  // namespace
}  // namespace kesto
