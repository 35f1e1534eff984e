#pragma once

#include <QLocale>
#include <cstdint>
#include <string>

#include "core/support/date.h"

namespace kesto {

// The texts of sizes, speeds, limits, remaining times and dates, the same in
// every view. Plain functions over their argument: the list calls them for
// every visible row at every tick.
class Fmt {
  public:
    // Powers of 1000 with the unit and the fraction digits chosen by size:
    // "999 bytes", "2 KB", "1.5 MB", "2.35 GB"; in the user's locale.
    static std::string bytes(int64_t count);
    // A limit in KB/s of 1024 bytes: "512 KB/s", "5 MB/s", "1.5 MB/s" (always
    // a point), none or below 1 as the unlimited text.
    static std::string limit(int64_t kbps);
    // Bytes per second: the size text of the whole bytes followed by "/s".
    static std::string speed(double bytesPerSecond);
    // "còn 3 phút 5 giây"; empty for zero, negative or not finite.
    static std::string eta(double seconds);
    // As eta, but minutes alone (rounded up) below an hour.
    static std::string etaShort(double seconds);
    // The numeric date and the short time of the user's locale for dates,
    // or of the interface language's where the environment names C.
    static std::string dateTime(Date date);
    // The locale the numbers follow: the user's, or the interface language's
    // when the environment names none (the "C" locale).
    static QLocale locale();
};

}  // namespace kesto
