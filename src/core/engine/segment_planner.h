#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/model/segment.h"

namespace kesto {

// How a file is cut into byte ranges and how many requests may run.
class SegmentPlanner {
  public:
    // Files up to this size are never cut; every range is at least this long.
    static constexpr int64_t kMinSegment = 262'144;
    // A running range is split for an idle connection only above this many
    // bytes left.
    static constexpr int64_t kSplitThreshold = 524'288;

    // The ranges of a fresh run. With ranges and a known size: one range per
    // 256 KiB, at most `maxConnections`, the last taking the remainder.
    // Otherwise one range over the whole file (open-ended when the size is
    // unknown; empty for a known size of 0).
    static std::vector<Segment> plan(bool acceptsRanges, std::optional<int64_t> totalBytes,
                                     int maxConnections);

    // The number of requests that may run under the speed limits. Rates of 0
    // or less do not limit; the configured rates count, not measured speeds.
    static int connectionCap(int connLimit, double globalRate, double ownRate);

    // The live range to split for an idle connection: the one with the most
    // bytes left (the lowest index on a tie), when that is above the threshold.
    static std::optional<size_t> splitCandidate(const std::vector<Segment>& segments,
                                                const std::vector<size_t>& live);

    // Cuts `segment` at the middle of what it still lacks and returns the
    // second half; the running request keeps its range and stops at the cut.
    static Segment split(Segment& segment);
};

}  // namespace kesto
