/*
 * Drives the schedule sheet's controls and checks that each change reaches the manager's settings
 * without a save step, and that a change in the settings reaches the sheet. The switches also
 * decide which rows are visible, so settings and visibility are checked together after the clicks.
 * Each test builds its own model through the harness.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>

#include "app/kit/when_done_options.h"
#include "app/sheets/schedule_sheet.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

TEST(ScheduleSheet, EveryControlWritesItsSettingAtOnce) {
    ModelHarness h;
    AppModel& model = h.build();
    auto& manager = h.manager();
    ScheduleSheet sheet(model.parts());
    // isVisible() is true only when the parents are shown as well, so the sheet must be on screen
    // before rows are checked.
    sheet.show();
    // Defaults: switched off, the hint instead of the rows, nothing to do when done.
    EXPECT_FALSE(sheet.startSwitch()->isChecked());
    EXPECT_TRUE(sheet.offHint()->isVisible());
    EXPECT_FALSE(sheet.startRow()->isVisible());
    EXPECT_FALSE(sheet.stopSwitch()->isVisible());
    EXPECT_EQ(sheet.whenDonePicker()->currentData().toString(), QStringLiteral("none"));
    EXPECT_EQ(sheet.width(), 440);

    sheet.startSwitch()->click();
    EXPECT_TRUE(manager.settings().scheduleOn);
    EXPECT_TRUE(sheet.startRow()->isVisible());
    EXPECT_EQ(sheet.startPicker()->time(), QTime(2, 0));
    EXPECT_TRUE(sheet.stopSwitch()->isVisible());
    EXPECT_FALSE(sheet.stopRow()->isVisible());
    sheet.stopSwitch()->click();
    EXPECT_TRUE(manager.settings().scheduleStopOn);
    EXPECT_TRUE(sheet.stopRow()->isVisible());
    EXPECT_EQ(sheet.stopPicker()->time(), QTime(7, 0));

    struct Case {
        QTime time;
        int64_t minutes;
    };
    // Times are stored as minutes since midnight: 23:59 is 23 × 60 + 59 = 1439. The last case
    // leaves 75, which is checked again after the schedule is switched off.
    for (const Case& c :
         {Case{QTime(23, 59), 1439}, Case{QTime(0, 0), 0}, Case{QTime(1, 15), 75}}) {
        sheet.startPicker()->setTime(c.time);
        EXPECT_EQ(manager.settings().scheduleStart, c.minutes);
    }

    // Off hides the stop row even with the stop switch on; the times stay.
    sheet.startSwitch()->click();
    EXPECT_FALSE(sheet.stopRow()->isVisible());
    EXPECT_TRUE(sheet.offHint()->isVisible());
    EXPECT_TRUE(manager.settings().scheduleStopOn);
    EXPECT_EQ(manager.settings().scheduleStart, 75);

    const int sleep = sheet.whenDonePicker()->findData(QStringLiteral("sleep"));
    // findData() returns -1 when no entry matches.
    ASSERT_GE(sleep, 0);
    sheet.whenDonePicker()->setCurrentIndex(sleep);
    // Setting the index in code does not emit activated(), which Qt keeps for a user's choice, so
    // the test emits it.
    Q_EMIT sheet.whenDonePicker()->activated(sleep);
    EXPECT_EQ(manager.settings().whenDone, "sleep");

    // A change made elsewhere shows at once.
    manager.updateSettings([](KestoSettings& s) { s.whenDone = "quit"; });
    EXPECT_EQ(sheet.whenDonePicker()->currentData().toString(), QStringLiteral("quit"));
}

TEST(ScheduleSheet, WhenDoneTitlesFollowTheTable) {
    ModelHarness h;
    AppModel& model = h.build();
    ScheduleSheet sheet(model.parts());
    const auto& options = WhenDoneOptions::all();
    // The counts must agree before entries are compared by position, so a missing or reordered
    // option fails.
    ASSERT_EQ(sheet.whenDonePicker()->count(), static_cast<int>(options.size()));
    for (size_t i = 0; i < options.size(); ++i) {
        EXPECT_EQ(sheet.whenDonePicker()->itemData(static_cast<int>(i)).toString().toStdString(),
                  options[i].id);
    }
}

}  // namespace
}  // namespace kesto
