#pragma once

#include <functional>
#include <mutex>

#include "core/support/executor.h"

namespace kesto {

// A token bucket capping a speed in bytes per second. Shared between the
// main thread (rate changes) and every downloader thread (takes), so every
// operation runs under one lock.
//
// The bucket holds little: enough to ride out the steps of a downloader's
// timers, too little to let a burst above the cap through. A full second of
// rate, handed out at each start, each rate change or after a pause, let
// twice the cap through for that second, which a user's speed figure then
// showed. A bucket nobody drew from for a while starts again empty, so a new
// download after a quiet spell begins at the cap, not above it.
//
// Time comes from a monotonic clock: a wall clock set back by the user would
// leave the bucket waiting for a moment that has already passed.
class RateLimiter {
  public:
    using TimeSource = std::function<SteadyTime()>;

    // What the bucket holds at most, in seconds of its rate. A downloader's
    // smallest release must fit in it.
    static constexpr double kBurstSeconds = 0.1;
    // A quiet spell after which the bucket starts again empty.
    static constexpr double kIdleSeconds = 0.5;

    RateLimiter();
    // For tests that drive time themselves.
    explicit RateLimiter(TimeSource now);

    // Negative or NaN means 0, which is no limit. What the bucket holds is
    // kept, within the new rate's capacity: a change gives no burst.
    void setRate(double bytesPerSecond);
    double bytesPerSecond() const;
    // Bytes that may pass now (negative while in debt); +infinity without limit.
    double available();
    void take(int64_t bytes);
    // Takes the bytes and returns how long until the debt, if any, is repaid.
    double delay(int64_t bytes);

  private:
    void refillLocked();

    mutable std::mutex m_mutex;
    TimeSource m_now;
    double m_rate = 0;
    double m_tokens = 0;
    SteadyTime m_last;
};

}  // namespace kesto
