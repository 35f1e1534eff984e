#pragma once

#include <compare>

#include "core/support/executor.h"

namespace kesto {

// A moment as seconds since 2001-01-01 00:00:00 UTC, kept as the double that
// is stored in JSON so a record written and read back compares equal.
struct Date {
    double sinceReference = 0;

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kReferenceOffset = 978307200.0;

    static Date now();
    static Date fromWall(WallTime wall);
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kReferenceOffset}; }
    double unixSeconds() const { return sinceReference + kReferenceOffset; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace kesto
