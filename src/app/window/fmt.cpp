#include "app/window/fmt.h"

#include <QDateTime>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "core/model/localization.h"

namespace kesto {

QLocale Fmt::locale() {
    QLocale user;
    if (user.language() == QLocale::C) {
        return currentLanguage() == Language::vietnamese
                   ? QLocale(QLocale::Vietnamese, QLocale::Vietnam)
                   : QLocale(QLocale::English, QLocale::UnitedStates);
    }
    return user;
}

std::string Fmt::bytes(int64_t count) {
    const bool negative = count < 0;
    // The magnitude as unsigned, so the most negative count does not overflow.
    const uint64_t magnitude =
        negative ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        // English says "1 byte" but "2 bytes"; Vietnamese has one form.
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
    QString number = locale().toString(rounded, 'f', digits[unit]);
    // Trailing zeros of the fraction are left out: "1 MB", not "1.0 MB".
    const QString point = locale().decimalPoint();
    if (digits[unit] > 0 && number.contains(point)) {
        while (number.endsWith(QLatin1Char('0'))) {
            number.chop(1);
        }
        if (number.endsWith(point)) {
            number.chop(point.size());
        }
    }
    number.remove(locale().groupSeparator());
    return sign + number.toStdString() + " " + units[unit];
}

std::string Fmt::limit(int64_t kbps) {
    if (kbps <= 0) {
        return L("Không giới hạn");
    }
    if (kbps < 1024) {
        return std::to_string(kbps) + " KB/s";
    }
    if (kbps % 1024 == 0) {
        return std::to_string(kbps / 1024) + " MB/s";
    }
    // printf in the "C" locale: a point whatever the user's locale.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kbps) / 1024.0);
    std::string out(text);
    for (char& c : out) {
        if (c == ',') {
            c = '.';
        }
    }
    return out + " MB/s";
}

std::string Fmt::speed(double bytesPerSecond) {
    // Below 1 also catches NaN's comparisons being false: "0 KB/s" for it too.
    if (!(bytesPerSecond >= 1)) {
        return "0 KB/s";
    }
    // Callers never pass 2^63 or more; clamp rather than overflow.
    const double capped = std::min(bytesPerSecond, 9.2e18);
    return bytes(static_cast<int64_t>(capped)) + "/s";
}

namespace {

// Seconds as a whole number, or none for what shows nothing.
std::optional<int64_t> wholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(std::min(seconds, 9.2e18));
}

std::string longerThanAnHour(int64_t n) {
    if (n < 86400) {
        return L("còn %@ giờ %@ phút", n / 3600, (n % 3600) / 60);
    }
    return L("còn %@ ngày %@ giờ", n / 86400, (n % 86400) / 3600);
}

}  // namespace

std::string Fmt::eta(double seconds) {
    const auto n = wholeSeconds(seconds);
    if (!n) {
        return {};
    }
    if (*n < 60) {
        return L("còn %@ giây", *n);
    }
    if (*n < 3600) {
        return L("còn %@ phút %@ giây", *n / 60, *n % 60);
    }
    return longerThanAnHour(*n);
}

std::string Fmt::etaShort(double seconds) {
    const auto n = wholeSeconds(seconds);
    if (!n) {
        return {};
    }
    if (*n < 60) {
        return L("còn %@ giây", *n);
    }
    if (*n < 3600) {
        return L("còn %@ phút", (*n + 59) / 60);
    }
    return longerThanAnHour(*n);
}

std::string Fmt::dateTime(Date date) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround(date.unixSeconds() * 1000.0)));
    const QLocale loc = locale();
    return (loc.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
            loc.toString(when.time(), QLocale::ShortFormat))
        .toStdString();
}

}  // namespace kesto
