#pragma once

#include <chrono>
#include <optional>

namespace kesto {

// Timing rules for failed requests and for the adaptive connection count.
class RetryPolicy {
  public:
    // Retries of one segment, or ends in a row without progress, past which
    // the download gives up.
    static constexpr int kMaxRetries = 40;
    // Ends in a row without progress after which the server is taken to send
    // less than it promised.
    static constexpr int kStallLimit = 6;
    // New bytes on a segment after which its retry count starts again.
    static constexpr int64_t kRetryResetBytes = 262'144;

    // The wait before attempt `retries` + 1: 1, 2, 4, 8, 16, then 30 s.
    static std::chrono::duration<double> backoff(int retries);

    // Whether one more connection may be tried: after 4 s below the server's
    // cap (or `maxConnections` when the server showed none), after 60 s at or
    // above it.
    static bool growthDue(int connLimit, int maxConnections, std::optional<int> serverCap,
                          std::chrono::duration<double> sinceLastGrow);

    // Whether a run of failures halves the connections now.
    static bool shrinkDue(int failStreak, std::chrono::duration<double> sinceLastShrink);
    static int halved(int connLimit) { return connLimit < 2 ? 1 : connLimit / 2; }
};

}  // namespace kesto
