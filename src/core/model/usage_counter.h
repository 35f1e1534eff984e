#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/date.h"

namespace kesto {

class Executor;
class UserDefaults;

// A kind of user action or event that the usage statistics count. Used like
// an enum; the raw value is the key stored under "QKUsageCounts".
class UsageEvent {
  public:
    enum Value {
        addPaste,
        addDrop,
        addExtension,
        addScheme,
        addClipboard,
        addBatch,
        addGrabber,
        addIntent,
        addImport,
        done,
        fail,
        expired,
        big,
        video,
        pause,
        resume,
        retry,
        restart,
        prioritize,
        itemLimit,
        remove,
        pauseAll,
        resumeAll,
        replaceLink,
        scheduleOpen,
        scheduleStart,
        scheduleStop,
        speedLimit,
        afterSet,
        afterRun,
        fileOpen,
        fileReveal,
        onboardDone,
        setNetwork,
        setClipboard,
        setFiles,
        // Kept so stored counts stay readable; nothing on Linux reports
        // crash or hang diagnostics, so these two are never recorded.
        appCrash,
        appHang,
        appUnclean,
    };
    static constexpr int kCount = appUnclean + 1;

    constexpr UsageEvent(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    std::string_view rawValue() const;
    static std::optional<UsageEvent> fromRaw(std::string_view raw);

  private:
    Value m_value;
};

// Local usage statistics: a count per event and the recent days of use, in
// the user defaults. Nothing shows them; they are only written, and only
// while the user shares usage and the process is not a test or development
// run. Callable from any thread.
class UsageCounter {
  public:
    // The user-defaults keys.
    static constexpr std::string_view countsKey = "QKUsageCounts";
    static constexpr std::string_view daysKey = "QKUsageDays";
    static constexpr int64_t maxCount = 1'000'000;
    static constexpr size_t maxDays = 31;

    UsageCounter(UserDefaults& defaults, bool quiet);

    // On the standard defaults, quiet when the environment asks for it.
    static UsageCounter& shared();

    // Quiet under a test runner (GoogleTest's GTEST_ variables) or with any
    // of Kesto's own KESTO_ variables, which only development and tests set.
    static bool isQuietEnvironment(const std::vector<std::string>& variableNames);
    // The names of the process's environment variables.
    static std::vector<std::string> environmentNames();

    bool quiet() const { return m_quiet; }
    bool enabled() const;
    void setEnabled(bool enabled);

    // Adds `times` (at most a million at once) to the event's count, which
    // saturates at a million, and marks the day of `now`.
    void hit(UsageEvent event, int64_t times = 1, Date now = Date::now());
    // One more of `event`, on the day of `clock`'s wall time (virtual under
    // test).
    void hit(UsageEvent event, const Executor& clock);
    // Adds the day of `now` to the days of use (the last 31 distinct ones).
    void markDay(Date now = Date::now());
    // Forgets the counts and the days.
    void reset();

    // "yyyy-MM-dd" of the date in the local time zone.
    static std::string dayString(Date date);

  private:
    void markDayLocked(Date now);

    UserDefaults& m_defaults;
    const bool m_quiet;
    mutable std::mutex m_lock;  // guards m_enabled and each read-modify-write
    bool m_enabled = true;
};

}  // namespace kesto
