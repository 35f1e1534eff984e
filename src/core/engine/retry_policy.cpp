#include "core/engine/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace kesto {

namespace {

Duration toDuration(double seconds) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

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

RetryPolicy::Decision RetryPolicy::onEnd(const RequestEnd& end, const Counters& counters,
                                         SteadyTime now, double backoffScale) {
    Decision decision;
    decision.counters = counters;
    Counters& after = decision.counters;
    if (end.dismissed) {
        return decision;
    }
    if (end.segmentComplete) {
        decision.verdict = Verdict::next;
        return decision;
    }
    const auto& error = end.error;
    if (error && isPermanentLinkError(*error)) {
        decision.verdict = Verdict::linkBroken;
        return decision;
    }
    decision.attempt = end.retries + 1;
    ++after.failStreak;

    if (end.total > after.highWater) {
        after.highWater = end.total;
        after.stall = 0;
        after.nextStep.reset();
        decision.progress = true;
    } else {
        if (!after.nextStep || now >= *after.nextStep) {
            ++after.stall;
            after.nextStep = now + toDuration(backoff(after.stall).count() * backoffScale);
        }
        // A clean end that brought nothing new, or one that wrote bytes yet
        // left the total where it was, is a server sending less than it
        // promised; an error that brought nothing is the network's, and
        // waits out the long limit below.
        if (after.stall >= kStallLimit && (!error || end.attemptBytes > 0)) {
            decision.verdict = Verdict::shortData;
            return decision;
        }
    }

    const auto sinceShrink = after.lastShrink
                                 ? std::chrono::duration<double>(now - *after.lastShrink)
                                 : std::chrono::duration<double>(INFINITY);
    if (shrinkDue(after.failStreak, sinceShrink)) {
        decision.halve = true;
        after.lastShrink = now;
    }

    // Before any byte a name that does not resolve is taken to be wrong.
    // Once bytes came from the host, a resolver that fails is an outage like
    // a refused connection: it rides the same ladder, one step per outage,
    // and a run that gives up at its end is picked up again with the network.
    const bool lookupFailed =
        error && (error->is(UrlError::cannotFindHost) || error->is(UrlError::dnsLookupFailed));
    if (lookupFailed && after.highWater == 0) {
        decision.verdict = Verdict::hostNotFound;
        return decision;
    }

    if (decision.attempt <= kMaxRetries && after.stall <= kMaxRetries) {
        decision.verdict = Verdict::retry;
        decision.backoff = backoff(decision.attempt) * backoffScale;
        return decision;
    }
    decision.verdict = Verdict::outage;
    return decision;
}

}  // namespace kesto
