#include "core/engine/live_figures.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

// What the app reads of the running items after a tick: a run let go still
// counts for today's bytes but shows no speed; a run waiting out a back-off
// shows as retrying with no speed until a tick sees it; nothing is left of
// an item once its run is gone.
TEST(LiveFigures, TheViewHoldsOnlyWhatTheRunningItemsShow) {
    const Uuid running = Uuid::make();
    const Uuid letGo = Uuid::make();
    const Uuid waiting = Uuid::make();
    SpeedWindow window;
    bool runningCurrent = true;
    const LiveFigures::CurrentRun current = [&](const Uuid& id) -> const SpeedWindow* {
        return (id == running && runningCurrent) || id == waiting ? &window : nullptr;
    };
    LiveFigures figures;
    figures.reported(running, 800);
    figures.reported(letGo, 300);
    figures.reported(running, -5);  // never takes bytes away
    EXPECT_TRUE(figures.setRetrying({waiting}));
    EXPECT_FALSE(figures.setRetrying({waiting}));
    EXPECT_EQ(figures.view().at(waiting), (RunView{std::nullopt, 0, true}));
    EXPECT_EQ(LiveFigures::retryingCount(figures.view()), 1);

    LiveFigures::Changes changes;
    EXPECT_EQ(figures.tick(current, changes), 1100);
    EXPECT_TRUE(changes.speeds);
    EXPECT_EQ(figures.view(), (LiveFigures::View{{running, RunView{800.0, 0, false}},
                                                 {waiting, RunView{std::nullopt, 0, true}}}));
    EXPECT_EQ(figures.totalSpeed(), 800.0);

    // An idle tick halves the speed; the run let go then takes it all.
    changes = {};
    EXPECT_EQ(figures.tick(current, changes), 0);
    EXPECT_TRUE(changes.idleTicks);
    EXPECT_EQ(figures.view().at(running), (RunView{400.0, 1, false}));
    EXPECT_TRUE(figures.eraseSpeed(running));
    EXPECT_FALSE(figures.eraseSpeed(running));
    EXPECT_EQ(figures.totalSpeed(), 0.0);
    runningCurrent = false;
    EXPECT_TRUE(figures.setRetrying({}));
    changes = {};
    figures.tick(current, changes);
    EXPECT_TRUE(changes.idleTicks);
    EXPECT_FALSE(changes.speeds);
    EXPECT_TRUE(figures.view().empty());
}

}  // namespace
}  // namespace kesto
