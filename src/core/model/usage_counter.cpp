/*
 * Keeps per-event counts and a list of days of use in the user defaults. Each hit reads the stored
 * object, checks it, adds to one count, writes the whole object back and then marks the day, all
 * under one lock so that concurrent hits are not lost. Stored data is treated as possibly damaged:
 * a malformed object or list is replaced by a fresh one instead of being repaired. A quiet counter
 * or a disabled one records nothing.
 */
#include "core/model/usage_counter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "core/support/executor.h"
#include "core/support/user_defaults.h"

namespace kesto {

namespace {

// Indexed by UsageEvent::Value, so the order must match the enum exactly. An event added to the
// enum without its text at the same position would shift or blank the stored keys.
constexpr std::string_view kRawValues[UsageEvent::kCount] = {
    "add.paste",  "add.drop",    "add.ext",      "add.scheme",   "add.clip",      "add.batch",
    "add.grab",   "add.intent",  "add.import",   "dl.done",      "dl.fail",       "dl.expired",
    "dl.big",     "dl.video",    "dl.pause",     "dl.resume",    "dl.retry",      "dl.restart",
    "dl.prio",    "dl.limit",    "dl.remove",    "dl.pause.all", "dl.resume.all", "link.replace",
    "sched.open", "sched.start", "sched.stop",   "speed.global", "after.set",     "after.run",
    "file.open",  "file.reveal", "onboard.done", "set.network",  "set.clip",      "set.files",
    "app.crash",  "app.hang",    "app.unclean",
};

// A stored count as an integer, or nullopt when the value is not one. A count
// from a damaged or hand-edited file may be anything, so it is brought into
// [0, maxCount] before any arithmetic.
std::optional<int64_t> storedCount(const Json& value) {
    // Tested first because is_number_integer() also holds for unsigned values, and one above the
    // int64_t range would turn negative there and be clamped to 0 instead of maxCount.
    if (value.is_number_unsigned()) {
        return static_cast<int64_t>(
            std::min<uint64_t>(value.get<uint64_t>(), UsageCounter::maxCount));
    }
    if (value.is_number_integer()) {
        return std::clamp<int64_t>(value.get<int64_t>(), 0, UsageCounter::maxCount);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Whole floats count, so 3.0 gives 3, while 2.5, NaN and infinities are refused.
        if (!std::isfinite(d) || d != std::floor(d))
            return std::nullopt;
        // Clamped while still a double, since casting one outside the int64_t range is undefined.
        return static_cast<int64_t>(std::clamp<double>(d, 0, UsageCounter::maxCount));
    }
    return std::nullopt;
}

}  // namespace

std::string_view UsageEvent::rawValue() const {
    return kRawValues[m_value];
}

std::optional<UsageEvent> UsageEvent::fromRaw(std::string_view raw) {
    // The match is exact and case-sensitive; the index found is the enum value.
    for (int i = 0; i < kCount; ++i) {
        if (kRawValues[i] == raw)
            return UsageEvent(static_cast<Value>(i));
    }
    return std::nullopt;
}

UsageCounter::UsageCounter(UserDefaults& defaults, bool quiet)
    : m_defaults(defaults), m_quiet(quiet) {}

UsageCounter& UsageCounter::shared() {
    // Built once, on the first call, even when threads race for it. The environment is read only
    // then, so later changes to it do not alter quietness.
    static UsageCounter instance(UserDefaults::standard(), isQuietEnvironment(environmentNames()));
    return instance;
}

bool UsageCounter::isQuietEnvironment(const std::vector<std::string>& variableNames) {
    return std::any_of(variableNames.begin(), variableNames.end(), [](const std::string& name) {
        return name.starts_with("GTEST_") || name.starts_with("KESTO_");
    });
}

std::vector<std::string> UsageCounter::environmentNames() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // For an entry without '=', find() returns npos and substr() keeps the whole text.
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

bool UsageCounter::enabled() const {
    std::lock_guard lock(m_lock);
    return m_enabled;
}

void UsageCounter::setEnabled(bool enabled) {
    std::lock_guard lock(m_lock);
    m_enabled = enabled;
}

void UsageCounter::hit(UsageEvent event, const Executor& clock) {
    hit(event, 1, Date::fromWall(clock.wallNow()));
}

void UsageCounter::hit(UsageEvent event, int64_t times, Date now) {
    // m_quiet is const and needs no lock, unlike m_enabled below.
    if (times <= 0 || m_quiet)
        return;
    std::lock_guard lock(m_lock);
    if (!m_enabled)
        return;

    const std::string key(countsKey);
    Json counts = Json::object();
    if (auto stored = m_defaults.value(key); stored && stored->is_object()) {
        // All or nothing: a single value that is not a count discards every stored count, and
        // counting starts again from an empty object.
        bool allCounts = std::all_of(stored->begin(), stored->end(),
                                     [](const Json& v) { return storedCount(v).has_value(); });
        if (allCounts) {
            for (auto it = stored->begin(); it != stored->end(); ++it)
                counts[it.key()] = *storedCount(it.value());
        }
    }
    const std::string name(event.rawValue());
    int64_t old = counts.contains(name) ? counts[name].get<int64_t>() : 0;
    // Limiting `times` before the addition keeps the sum from overflowing even for the largest
    // int64_t. With 999,999 stored and 5 added, 1,000,004 is cut to 1,000,000.
    counts[name] = std::min(old + std::min(times, maxCount), maxCount);
    m_defaults.set(key, std::move(counts));

    // The lock is already held and std::mutex is not recursive, so calling markDay() here would
    // deadlock.
    markDayLocked(now);
}

void UsageCounter::markDay(Date now) {
    if (m_quiet)
        return;
    std::lock_guard lock(m_lock);
    if (!m_enabled)
        return;
    markDayLocked(now);
}

// The caller must hold m_lock. The set drops duplicates, so marking the same day again leaves the
// list as it was.
void UsageCounter::markDayLocked(Date now) {
    const std::string key(daysKey);
    std::set<std::string> days;
    if (auto stored = m_defaults.value(key); stored && stored->is_array()) {
        bool allTexts = std::all_of(stored->begin(), stored->end(),
                                    [](const Json& v) { return v.is_string(); });
        if (allTexts) {
            for (const auto& v : *stored)
                days.insert(v.get<std::string>());
        }
    }
    days.insert(dayString(now));
    // The format sorts in date order; keep the most recent days.
    Json out = Json::array();
    // With 32 distinct days and a limit of 31, skip is 1 and the oldest is left out.
    size_t skip = days.size() > maxDays ? days.size() - maxDays : 0;
    for (auto it = std::next(days.begin(), static_cast<std::ptrdiff_t>(skip)); it != days.end();
         ++it)
        out.push_back(*it);
    m_defaults.set(key, std::move(out));
}

// Works on a quiet or disabled counter too, so old statistics can still be erased.
void UsageCounter::reset() {
    std::lock_guard lock(m_lock);
    m_defaults.remove(std::string(countsKey));
    m_defaults.remove(std::string(daysKey));
}

std::string UsageCounter::dayString(Date date) {
    double seconds = date.unixSeconds();
    // Beyond what time_t and the calendar hold, a date has no day to mark.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
        seconds = 0;
    // Rounds down also before 1970: -0.5 becomes -1, which belongs to the previous second, where a
    // plain cast would give 0.
    auto t = static_cast<time_t>(std::floor(seconds));
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return buffer;
}

}  // namespace kesto
