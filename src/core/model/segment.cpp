/*
 * Works out how far a download's byte ranges have got and whether a stored list of them can be
 * resumed. Sums are formed in 128 bits and narrowed only through clamp64 or after a test, so
 * damaged values saturate instead of wrapping. The end of a range is inclusive throughout, so its
 * length is end - start + 1.
 */
#include "core/model/segment.h"

#include <algorithm>
#include <limits>

namespace kesto {

namespace {

__extension__ typedef __int128 Wide;

int64_t clamp64(Wide value) {
    constexpr Wide kMax = std::numeric_limits<int64_t>::max();
    constexpr Wide kMin = std::numeric_limits<int64_t>::min();
    if (value > kMax)
        return std::numeric_limits<int64_t>::max();
    if (value < kMin)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace

int64_t receivedTotal(const std::vector<Segment>& segments) {
    Wide sum = 0;
    for (const auto& segment : segments)
        sum += segment.received;
    return clamp64(sum);
}

int64_t Segment::next() const {
    return clamp64(static_cast<Wide>(start) + received);
}

int64_t Segment::remaining() const {
    // Range 100 to 199 with 40 received leaves 199 - 100 - 40 + 1 = 60. An overfull range goes
    // negative here and yields 0.
    const Wide left = static_cast<Wide>(end) - start - received + 1;
    return left > 0 ? clamp64(left) : 0;
}

bool Segment::done() const {
    return static_cast<Wide>(start) + received > end;
}

bool segmentsHold(const std::vector<Segment>& segments, std::optional<int64_t> totalBytes) {
    if (segments.empty()) {
        return true;
    }
    if (totalBytes && *totalBytes < 0) {
        return false;
    }
    // Ranges split while running are appended, so the stored order is not
    // the order in the file.
    std::vector<Segment> sorted = segments;
    std::ranges::sort(sorted, {}, &Segment::start);
    Wide next = 0;
    for (const Segment& segment : sorted) {
        const Wide length = static_cast<Wide>(segment.end) - segment.start + 1;
        // An empty range such as 0 to -1 has length 0 and passes, which lets it tile a file whose
        // total is 0.
        if (segment.start != next || length < 0 || segment.end > Segment::openEnd ||
            segment.received < 0 || segment.received > length) {
            return false;
        }
        next = static_cast<Wide>(segment.end) + 1;
    }
    return !totalBytes || next == *totalBytes;
}

}  // namespace kesto
