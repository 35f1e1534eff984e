#include "core/engine/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace kesto {

std::chrono::duration<double> RetryPolicy::backoff(int retries) {
    const int exponent = std::clamp(retries, 0, 6);
    return std::chrono::duration<double>(std::min(30.0, 0.5 * std::ldexp(1.0, exponent)));
}

bool RetryPolicy::growthDue(int connLimit, int maxConnections, std::optional<int> serverCap,
                            std::chrono::duration<double> sinceLastGrow) {
    if (connLimit >= maxConnections) {
        return false;
    }
    const int cap = serverCap.value_or(maxConnections);
    const double wait = connLimit < cap ? 4.0 : 60.0;
    return sinceLastGrow.count() > wait;
}

bool RetryPolicy::shrinkDue(int failStreak, std::chrono::duration<double> sinceLastShrink) {
    return failStreak >= 3 && sinceLastShrink.count() > 3.0;
}

}  // namespace kesto
