/*
 * Checks how usage events become stored counts and a list of active days, which environments
 * silence the recording, and how an unclean exit is noticed at the next start. The fixture gives
 * each test its own defaults file and a pinned time zone, since a day's text depends on the zone.
 * Tests seed and read the raw defaults keys, so the stored format is checked along with the
 * behaviour.
 */
#include "core/model/usage_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/model/crash_watch.h"
#include "core/support/user_defaults.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

// 2026-03-05 12:00:00 UTC and the days around it.
Date day(int offset) {
    return Date::fromUnix(1772712000.0 + offset * 86400.0);
}

class UsageCounterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fixed zone so days do not depend on the machine.
        const char* tz = std::getenv("TZ");
        // Copied because the pointer from getenv may stop being valid once setenv runs.
        if (tz)
            m_savedTz = tz;
        setenv("TZ", "UTC0", 1);
        // Makes the C library read TZ again; setenv alone need not do that.
        tzset();
    }
    void TearDown() override {
        if (m_savedTz)
            setenv("TZ", m_savedTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    Json counts() { return m_defaults.value("QKUsageCounts").value_or(Json()); }
    Json days() { return m_defaults.value("QKUsageDays").value_or(Json()); }

    // Declaration order matters: the directory must exist before the defaults file in it, and the
    // counter is built over those defaults.
    test::TempDir m_dir;
    UserDefaults m_defaults{m_dir.path() / "defaults.json"};
    UsageCounter m_counter{m_defaults, false};
    std::optional<std::string> m_savedTz;
};

TEST_F(UsageCounterTest, CountsEventsAndMarksTheDayOnce) {
    m_counter.hit(UsageEvent::done, 1, day(0));
    m_counter.hit(UsageEvent::done, 1, day(0));
    m_counter.hit(UsageEvent::pauseAll, 3, day(0));
    EXPECT_EQ(counts(), Json::parse(R"({"dl.done":2,"dl.pause.all":3})"));
    EXPECT_EQ(days(), Json::parse(R"(["2026-03-05"])"));
    // Written through to the file.
    UserDefaults reread(m_dir.path() / "defaults.json");
    // A second object loads the file while the first is still alive, so hit() must have saved
    // before returning.
    EXPECT_EQ(reread.value("QKUsageCounts"), counts());
}

TEST_F(UsageCounterTest, AdditionSaturatesWhateverIsStored) {
    struct Case {
        Json stored;  // under "dl.done"
        int64_t times;
        Json expected;  // the whole counts dictionary afterwards
    };
    // The stored value is clamped to 0..1,000,000 before the addition: -5 plus 2 gives 0 + 2 = 2,
    // not -3. UINT64_MAX taken as a signed number would be -1 and end at 0 after one hit, so
    // expecting 1,000,000 guards the conversion as well. 4.0 counts as whole and gives 5.
    const Case cases[] = {
        {10, 5'000'000, Json::parse(R"({"dl.done":1000000})")},
        {999'999, 2, Json::parse(R"({"dl.done":1000000})")},
        {1'000'000, 1, Json::parse(R"({"dl.done":1000000})")},
        // Damaged counts are brought into range before adding, never wrapped.
        {INT64_MAX, INT64_MAX, Json::parse(R"({"dl.done":1000000})")},
        {UINT64_MAX, 1, Json::parse(R"({"dl.done":1000000})")},
        {INT64_MIN, 1, Json::parse(R"({"dl.done":1})")},
        {-5, 2, Json::parse(R"({"dl.done":2})")},
        {4.0, 1, Json::parse(R"({"dl.done":5})")},
        {1e300, 1, Json::parse(R"({"dl.done":1000000})")},
        // A value that is not a whole number spoils the whole dictionary.
        {2.5, 1, Json::parse(R"({"dl.done":1})")},
        {"7", 1, Json::parse(R"({"dl.done":1})")},
        {Json(), 1, Json::parse(R"({"dl.done":1})")},
    };
    for (const auto& c : cases) {
        m_defaults.set("QKUsageCounts", Json{{"dl.done", c.stored}});
        m_counter.hit(UsageEvent::done, c.times, day(0));
        EXPECT_EQ(counts(), c.expected) << c.stored.dump() << " + " << c.times;
    }
}

TEST_F(UsageCounterTest, WrongKindsAreReplacedAndOthersKept) {
    m_defaults.set("QKUsageCounts", "text");
    // One bad entry drops the whole list, so the valid 2026-03-01 goes together with the 5.
    m_defaults.set("QKUsageDays", Json::parse(R"(["2026-03-01", 5])"));
    m_counter.hit(UsageEvent::retry, 1, day(0));
    EXPECT_EQ(counts(), Json::parse(R"({"dl.retry":1})"));
    EXPECT_EQ(days(), Json::parse(R"(["2026-03-05"])"));

    m_defaults.set("QKUsageCounts", Json::parse(R"({"dl.fail":4,"other":1})"));
    m_counter.hit(UsageEvent::retry, 1, day(0));
    EXPECT_EQ(counts(), Json::parse(R"({"dl.fail":4,"other":1,"dl.retry":1})"));
}

TEST_F(UsageCounterTest, NothingRecordedWhenDisabledQuietOrNonPositive) {
    // A count of 0 or less must not mark the day either; both keys stay absent, not empty.
    m_counter.hit(UsageEvent::done, 0, day(0));
    m_counter.hit(UsageEvent::done, -1, day(0));
    EXPECT_FALSE(m_defaults.value("QKUsageCounts"));
    EXPECT_FALSE(m_defaults.value("QKUsageDays"));

    m_counter.setEnabled(false);
    EXPECT_FALSE(m_counter.enabled());
    m_counter.hit(UsageEvent::done, 1, day(0));
    m_counter.markDay(day(0));
    EXPECT_FALSE(m_defaults.value("QKUsageCounts"));
    EXPECT_FALSE(m_defaults.value("QKUsageDays"));

    UsageCounter quiet(m_defaults, true);
    quiet.hit(UsageEvent::done, 1, day(0));
    quiet.markDay(day(0));
    EXPECT_FALSE(m_defaults.value("QKUsageCounts"));
    EXPECT_FALSE(m_defaults.value("QKUsageDays"));
}

TEST_F(UsageCounterTest, KeepsTheMostRecent31DistinctDays) {
    // Runs from 2026-02-02 to 2026-03-05, one day more than fits, so the first falls out and
    // day(-30), 2026-02-03, becomes the oldest.
    for (int i = 31; i >= 0; --i)
        m_counter.markDay(day(-i));  // 32 days
    m_counter.markDay(day(0));
    Json stored = days();
    ASSERT_EQ(stored.size(), 31u);
    EXPECT_EQ(stored.front(), UsageCounter::dayString(day(-30)));
    EXPECT_EQ(stored.back(), "2026-03-05");
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    // An older day than all kept ones falls straight out again.
    m_counter.markDay(day(-40));
    EXPECT_EQ(days(), stored);
}

TEST_F(UsageCounterTest, ResetForgetsAndStartsOver) {
    // Uses the day before so leftovers would show: a count of 6, or 2026-03-04 still in the list.
    m_counter.hit(UsageEvent::done, 5, day(-1));
    m_counter.reset();
    EXPECT_FALSE(m_defaults.value("QKUsageCounts"));
    EXPECT_FALSE(m_defaults.value("QKUsageDays"));
    m_counter.hit(UsageEvent::done, 1, day(0));
    EXPECT_EQ(counts(), Json::parse(R"({"dl.done":1})"));
    EXPECT_EQ(days(), Json::parse(R"(["2026-03-05"])"));
}

// Four threads of 20 hits make 80. Reading, adding and storing must be one step: two threads that
// both read 7 and both store 8 would lose a hit.
TEST_F(UsageCounterTest, ConcurrentHitsLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                m_counter.hit(UsageEvent::done, 1, day(0));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counts(), Json::parse(R"({"dl.done":80})"));
}

TEST_F(UsageCounterTest, DayStringUsesTheLocalZone) {
    // 2026-03-04 17:30 UTC is 2026-03-05 00:30 in UTC+7.
    Date moment = Date::fromUnix(1772645400.0);
    EXPECT_EQ(UsageCounter::dayString(moment), "2026-03-04");
    // POSIX offsets are what must be added to reach UTC, so -7 means seven hours ahead of it.
    setenv("TZ", "ICT-7", 1);
    tzset();
    EXPECT_EQ(UsageCounter::dayString(moment), "2026-03-05");
    // Before 1970 a fraction of a second still rounds down to the earlier day.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Cutting -0.5 toward zero would give second 0, which is 1970-01-01; rounding down gives -1,
    // the last second of 1969.
    EXPECT_EQ(UsageCounter::dayString(Date::fromUnix(-0.5)), "1969-12-31");
    EXPECT_EQ(UsageCounter::dayString(Date{0}), "2001-01-01");
}

TEST(UsageEvent, RawValuesRoundTripAndAreDistinct) {
    std::set<std::string_view> seen;
    // Values must run without gaps from 0 to kCount - 1 to be covered. The set keeps views after
    // each event is gone, so the text behind rawValue() must outlive the event.
    for (int i = 0; i < UsageEvent::kCount; ++i) {
        UsageEvent event(static_cast<UsageEvent::Value>(i));
        EXPECT_TRUE(seen.insert(event.rawValue()).second) << event.rawValue();
        EXPECT_EQ(UsageEvent::fromRaw(event.rawValue()), event);
    }
    // These names are the keys of the stored counts, so changing one would separate new hits from
    // those already saved.
    EXPECT_EQ(UsageEvent(UsageEvent::addExtension).rawValue(), "add.ext");
    EXPECT_EQ(UsageEvent(UsageEvent::prioritize).rawValue(), "dl.prio");
    EXPECT_EQ(UsageEvent(UsageEvent::appUnclean).rawValue(), "app.unclean");
    EXPECT_FALSE(UsageEvent::fromRaw("dl.unknown"));
}

TEST(UsageCounterQuiet, DevelopmentAndTestVariablesSilenceTheCounter) {
    struct Case {
        std::vector<std::string> names;
        bool quiet;
    };
    // Names match by case-sensitive prefix, and one match among several is enough. The prefix in
    // mid-name, in lower case, or without its underscore does not count.
    const Case cases[] = {
        {{"HOME", "PATH"}, false},
        {{"HOME", "KESTO_ITEMS"}, true},
        {{"KESTO_HOME"}, true},
        {{"KESTO_"}, true},
        {{"GTEST_SHARD_INDEX"}, true},
        {{"MY_KESTO_HOME", "kesto_items", "GTEST"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsageCounter::isQuietEnvironment(c.names), c.quiet)
            << (c.names.empty() ? "" : c.names.back());
    }
    std::vector<std::string> names;
    {
        test::ScopedEnv probe("KESTO_USAGE_TEST_PROBE", "1");
        names = UsageCounter::environmentNames();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "KESTO_USAGE_TEST_PROBE"), names.end());
}

TEST(CrashWatch, CountsAStartAfterAnUncleanExitOnce) {
    test::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    UsageCounter counter(defaults, false);
    // Falls back to an empty object because a lookup with a default throws on a null Json.
    auto unclean = [&] {
        auto counts = defaults.value("QKUsageCounts").value_or(Json::object());
        return counts.value("app.unclean", 0);
    };

    // Each CrashWatch stands for one run over the same defaults; QKRunActive still being true at
    // start() means the previous run skipped cleanExit().
    CrashWatch first(defaults, counter);
    first.start();
    EXPECT_EQ(defaults.boolean("QKRunActive"), true);
    EXPECT_EQ(unclean(), 0);  // a first run ever is not unclean
    // The run ends without cleanExit(): the next one counts it, once.
    CrashWatch second(defaults, counter);
    second.start();
    // The flag is now true because of this same run, so a repeated start() must not take it for a
    // crash.
    second.start();
    EXPECT_EQ(unclean(), 1);
    second.cleanExit();
    EXPECT_EQ(defaults.boolean("QKRunActive"), false);

    CrashWatch third(defaults, counter);
    third.start();
    EXPECT_EQ(unclean(), 1);
    EXPECT_EQ(defaults.boolean("QKRunActive"), true);
}

}  // namespace
}  // namespace kesto
