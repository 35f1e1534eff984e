/*
 * Decides how a file is divided among connections. plan lays out the first ranges, connectionCap
 * limits how many requests run under the configured speed limits, and splitCandidate with split
 * gives an idle connection half of the largest range still running. Ends are inclusive throughout,
 * so neighbouring ranges meet without gap or overlap.
 */
#include "core/engine/segment_planner.h"

#include <algorithm>
#include <cmath>

namespace kesto {

std::vector<Segment> SegmentPlanner::plan(bool acceptsRanges, std::optional<int64_t> totalBytes,
                                          int maxConnections) {
    if (acceptsRanges && totalBytes && *totalBytes > 0) {
        const int64_t total = *totalBytes;
        // The shift divides by 256 KiB and rounds down, so no range is shorter than that. A total
        // of 1,000,000 gives 3 ranges of 333,333 bytes, the last one running from 666,666 to
        // 999,999.
        int64_t count = total <= kMinSegment ? 1 : total >> 18;
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // forbids.
        count = std::clamp<int64_t>(count, 1, std::max(1, maxConnections));
        const int64_t size = total / count;
        std::vector<Segment> segments;
        segments.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const int64_t start = i * size;
            const int64_t end = i + 1 == count ? total - 1 : start + size - 1;
            segments.push_back(Segment{start, end, 0});
        }
        return segments;
    }
    // A known size of 0 gives end -1, the inclusive form of an empty range.
    const int64_t end = totalBytes ? std::max<int64_t>(*totalBytes - 1, -1) : Segment::openEnd;
    return {Segment{0, end, 0}};
}

int SegmentPlanner::connectionCap(int connLimit, double globalRate, double ownRate) {
    double rate = INFINITY;
    if (globalRate > 0) {
        rate = globalRate;
    }
    if (ownRate > 0) {
        rate = std::min(rate, ownRate);
    }
    if (std::isinf(rate)) {
        return connLimit;
    }
    const int byRate = rate < 1'048'576.0 ? 1 : rate < 4'194'304.0 ? 2 : 4;
    return std::min(connLimit, byRate);
}

std::optional<size_t> SegmentPlanner::splitCandidate(const std::vector<Segment>& segments,
                                                     const std::vector<size_t>& live) {
    std::optional<size_t> best;
    for (const size_t index : live) {
        if (index >= segments.size()) {
            continue;
        }
        if (!best || segments[index].remaining() > segments[*best].remaining() ||
            (segments[index].remaining() == segments[*best].remaining() && index < *best)) {
            best = index;
        }
    }
    if (!best || segments[*best].remaining() <= kSplitThreshold) {
        return std::nullopt;
    }
    return best;
}

// With next at 100 and 200 bytes lacking, the cut falls at 200: the segment now ends at 199 and
// the tail begins at 200.
Segment SegmentPlanner::split(Segment& segment) {
    const int64_t middle = segment.next() + segment.remaining() / 2;
    Segment tail{middle, segment.end, 0};
    segment.end = middle - 1;
    return tail;
}

}  // namespace kesto
