#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kesto {

// A byte range of a file with an inclusive end and the bytes received in it.
// The arithmetic saturates: a damaged list can hold any 64-bit values, and a
// wrapped sum would turn a finished range into a huge one or the reverse.
struct Segment {
    // The end of the single range of a download of unknown size. Kept well
    // below the 64-bit limit so planned ranges never come near overflow.
    static constexpr int64_t openEnd = 0x1FFFFFFFFFFFFFFF;

    int64_t start = 0;
    int64_t end = 0;
    int64_t received = 0;

    // Offset of the next byte to fetch.
    int64_t next() const;
    // Bytes still missing from the range; never negative.
    int64_t remaining() const;
    bool done() const;

    bool operator==(const Segment&) const = default;
};

// Whether stored ranges can be resumed as they are: taken in order of their
// starts they tile the file from byte 0 without a gap or an overlap, up to
// the total when it is known, and each `received` lies within its range. An
// empty list holds (nothing planned yet). A list that does not hold must be
// planned again from zero, or the missing bytes would never be fetched.
bool segmentsHold(const std::vector<Segment>& segments, std::optional<int64_t> totalBytes);

// The bytes received over all segments, summed wide and clamped so that
// damaged counts cannot wrap around.
int64_t receivedTotal(const std::vector<Segment>& segments);

}  // namespace kesto
