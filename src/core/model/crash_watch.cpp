/*
 * At start, reads the flag the previous run left before raising it for this one; start() therefore
 * belongs ahead of cleanExit() in a run.
 */
#include "core/model/crash_watch.h"

#include "core/model/usage_counter.h"
#include "core/support/user_defaults.h"

namespace kesto {

CrashWatch::CrashWatch(UserDefaults& defaults, UsageCounter& counter)
    : m_defaults(defaults), m_counter(counter) {}

CrashWatch& CrashWatch::shared() {
    static CrashWatch instance(UserDefaults::standard(), UsageCounter::shared());
    return instance;
}

void CrashWatch::start() {
    if (m_started)
        return;
    m_started = true;
    // With no stored value the flag counts as clear, so nothing is counted.
    if (m_defaults.boolean(runActiveKey).value_or(false)) {
        m_counter.hit(UsageEvent::appUnclean, 1, Date::now());
    }
    m_defaults.set(runActiveKey, true);
}

void CrashWatch::cleanExit() {
    m_defaults.set(runActiveKey, false);
}

}  // namespace kesto
