#include "core/model/byte_count.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/model/localization.h"

namespace kesto {

std::string ByteCount::bytes(int64_t count, std::string_view decimalPoint) {
    const bool negative = count < 0;
    // The magnitude as unsigned, so the most negative count does not overflow.
    const uint64_t magnitude =
        negative ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        // The table gives English its plural ("3 bytes"); English alone has a
        // singular, Vietnamese has one form.
        if (magnitude == 1 && currentLanguage() == Language::english) {
            return sign + "1 byte";
        }
        return sign + L("%@ byte", std::to_string(magnitude));
    }
    static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Fraction digits by unit: whole kilobytes, megabytes to a tenth, then
    // hundredths.
    static constexpr std::array<int, 6> digits = {0, 1, 2, 2, 2, 2};
    size_t unit = 0;
    double scaled = static_cast<double>(magnitude) / 1000.0;
    while (unit + 1 < units.size() && scaled >= 1000.0) {
        scaled /= 1000.0;
        ++unit;
    }
    double factor = std::pow(10.0, digits[unit]);
    double rounded = std::round(scaled * factor) / factor;
    // 999,999 bytes round to 1000 KB: that is 1 MB.
    if (rounded >= 1000.0 && unit + 1 < units.size()) {
        ++unit;
        scaled /= 1000.0;
        factor = std::pow(10.0, digits[unit]);
        rounded = std::round(scaled * factor) / factor;
    }
    // to_chars writes a point whatever the process locale (printf follows
    // the one the application takes from the environment); the caller's
    // separator replaces it below.
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed, digits[unit]);
    std::string number(text, written.ptr);
    // Trailing zeros of the fraction are left out: "1 MB", not "1.0 MB".
    if (const size_t point = number.find('.'); point != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') {
            number.pop_back();
        } else {
            number.replace(point, 1, decimalPoint);
        }
    }
    return sign + number + " " + units[unit];
}

std::string ByteCount::speed(double bytesPerSecond, std::string_view decimalPoint) {
    // Below 1 also catches NaN's comparisons being false: "0 KB/s" for it too.
    if (!(bytesPerSecond >= 1)) {
        return "0 KB/s";
    }
    // Callers never pass 2^63 or more; clamp rather than overflow.
    const double capped = std::min(bytesPerSecond, 9.2e18);
    return bytes(static_cast<int64_t>(capped), decimalPoint) + "/s";
}

}  // namespace kesto
