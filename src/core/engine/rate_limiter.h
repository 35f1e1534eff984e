#pragma once

#include <functional>
#include <mutex>

#include "core/support/executor.h"

namespace kesto {

// A token bucket capping a speed in bytes per second; it never holds more
// than one second of rate. Shared between the main thread (rate changes) and
// every downloader thread (takes), so every operation runs under one lock.
//
// Time comes from a monotonic clock: a wall clock set back by the user would
// leave the bucket waiting for a moment that has already passed.
class RateLimiter {
  public:
    using TimeSource = std::function<SteadyTime()>;

    RateLimiter();
    // For tests that drive time themselves.
    explicit RateLimiter(TimeSource now);

    // Negative or NaN means 0, which is no limit. Always fills the bucket to
    // one second of the new rate.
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
