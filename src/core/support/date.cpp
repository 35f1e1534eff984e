/*
 * Turns wall-clock time into seconds from the 2001 reference, by way of whole microseconds since
 * 1970.
 */
#include "core/support/date.h"

namespace kesto {

Date Date::now() {
    return fromWall(std::chrono::system_clock::now());
}

Date Date::fromWall(WallTime wall) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    return fromUnix(static_cast<double>(us) / 1e6);
}

}  // namespace kesto
