#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/model/transfer_error.h"
#include "core/support/executor.h"

namespace kesto {

// The rules for the end of a request and for the adaptive connection count,
// as pure functions of a segment's and the download's counters. No state and
// no side effects, so that every sequence of ends can be checked from a
// table on virtual time; the downloader applies the answers. Safe on any
// thread.
class RetryPolicy {
  public:
    // Retries of one segment, or outage steps without progress, past which
    // the download gives up.
    static constexpr int kMaxRetries = 40;
    // Steps without progress after which the server is taken to send less
    // than it promised.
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

    // How one request ended.
    struct RequestEnd {
        // The run stopped, or the downloader ended the request for a reason
        // that is not a failure (replaced, restarted, refused on purpose).
        bool dismissed = false;
        // The request's segment holds all its bytes now.
        bool segmentComplete = false;
        // Absent for a body that ended as the server framed it.
        std::optional<TransferError> error;
        // The segment's failed attempts before this one.
        int retries = 0;
        // Bytes this request wrote that no earlier end has accounted for.
        int64_t attemptBytes = 0;
        // Bytes held over all segments.
        int64_t total = 0;
    };

    // What the download has learnt from earlier ends.
    //
    // An outage is counted in steps, not in ends: several connections cut
    // by one outage end within moments of each other, and counting each of
    // them would spend the retry allowance eight times as fast with eight
    // connections. A failed end without progress starts a new step only once
    // the back-off of the previous step has passed (`nextStep`); ends before
    // that belong to the step already counted. One connection, whose next
    // request only comes after that back-off, counts each of its ends.
    struct Counters {
        // The most bytes held at the end of a failed request (or at start).
        int64_t highWater = 0;
        // Outage steps in a row that brought the total no further.
        int stall = 0;
        // When a failed end without progress may count as the next step.
        std::optional<SteadyTime> nextStep;
        // Failed ends since bytes last arrived.
        int failStreak = 0;
        std::optional<SteadyTime> lastShrink;
        bool operator==(const Counters&) const = default;
    };

    enum class Verdict {
        dismissed,     // nothing to do
        next,          // the segment is done: start what is left, or finish
        retry,         // the segment waits `backoff`, then gets a new request
        linkBroken,    // a permanent link error: retrying is pointless
        shortData,     // the server sends less than it promised
        hostNotFound,  // the host name never resolved: the link is wrong
        outage,        // the network stayed away too long
    };

    struct Decision {
        Verdict verdict = Verdict::dismissed;
        // The segment's failed attempts including this one.
        int attempt = 0;
        Counters counters;
        // This end raised the total: what every live request wrote so far
        // is accounted for.
        bool progress = false;
        // Halve the connections now (lastShrink is set already).
        bool halve = false;
        // For `retry`: the wait before the segment's next request.
        std::chrono::duration<double> backoff{0};
    };

    // The meaning of a request's end. `backoffScale` stretches every wait
    // (tests shorten them).
    static Decision onEnd(const RequestEnd& end, const Counters& counters, SteadyTime now,
                          double backoffScale = 1.0);
};

}  // namespace kesto
