#include "core/model/segment.h"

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

int64_t Segment::next() const {
    return clamp64(static_cast<Wide>(start) + received);
}

int64_t Segment::remaining() const {
    const Wide left = static_cast<Wide>(end) - start - received + 1;
    return left > 0 ? clamp64(left) : 0;
}

bool Segment::done() const {
    return static_cast<Wide>(start) + received > end;
}

}  // namespace kesto
