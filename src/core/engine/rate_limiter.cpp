#include "core/engine/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace kesto {

RateLimiter::RateLimiter() : RateLimiter([] { return Clock::now(); }) {}

RateLimiter::RateLimiter(TimeSource now) : m_now(std::move(now)), m_last(m_now()) {}

void RateLimiter::setRate(double bytesPerSecond) {
    std::lock_guard lock(m_mutex);
    refillLocked();
    m_rate = (std::isnan(bytesPerSecond) || bytesPerSecond < 0) ? 0 : bytesPerSecond;
    m_tokens = std::min(m_tokens, m_rate * kBurstSeconds);
}

double RateLimiter::bytesPerSecond() const {
    std::lock_guard lock(m_mutex);
    return m_rate;
}

double RateLimiter::available() {
    std::lock_guard lock(m_mutex);
    if (m_rate <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    refillLocked();
    return m_tokens;
}

void RateLimiter::take(int64_t bytes) {
    std::lock_guard lock(m_mutex);
    if (m_rate <= 0) {
        return;
    }
    refillLocked();
    m_tokens -= static_cast<double>(bytes);
}

double RateLimiter::delay(int64_t bytes) {
    std::lock_guard lock(m_mutex);
    if (m_rate <= 0) {
        return 0;
    }
    refillLocked();
    m_tokens -= static_cast<double>(bytes);
    return m_tokens >= 0 ? 0 : -m_tokens / m_rate;
}

void RateLimiter::refillLocked() {
    const SteadyTime now = m_now();
    // A steady clock never goes back, but an injected one might; never let
    // that drain the bucket.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - m_last).count());
    m_last = now;
    // After a quiet spell a debt is still repaid, but nothing is saved up.
    const double capacity = elapsed >= kIdleSeconds ? 0.0 : m_rate * kBurstSeconds;
    m_tokens = std::min(capacity, m_tokens + elapsed * m_rate);
}

}  // namespace kesto
