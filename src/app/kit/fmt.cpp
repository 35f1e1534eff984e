#include "app/kit/fmt.h"

#include <QDateTime>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "app/base/display_locale.h"
#include "core/model/localization.h"

namespace kesto {

QLocale Fmt::locale() {
    return DisplayLocale::locale();
}

std::string Fmt::bytes(int64_t count) {
    return DisplayLocale::bytes(count);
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
    // A point whatever the process locale: to_chars, not printf, which
    // follows the one the application takes from the environment.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, static_cast<double>(kbps) / 1024.0,
                                       std::chars_format::fixed, 1);
    const std::string out(text, written.ptr);
    return out + " MB/s";
}

std::string Fmt::speed(double bytesPerSecond) {
    return DisplayLocale::speed(bytesPerSecond);
}

namespace {

// Seconds as a whole number, or none for what shows nothing.
std::optional<int64_t> wholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(std::min(seconds, 9.2e18));
}

// What is left, from seconds up to days; below an hour, `minutesAlone` gives
// the minutes rounded up instead of minutes and seconds.
std::string remaining(double seconds, bool minutesAlone) {
    const auto n = wholeSeconds(seconds);
    if (!n) {
        return {};
    }
    if (*n < 60) {
        return L("còn %@ giây", *n);
    }
    if (*n < 3600) {
        return minutesAlone ? L("còn %@ phút", (*n + 59) / 60)
                            : L("còn %@ phút %@ giây", *n / 60, *n % 60);
    }
    if (*n < 86400) {
        return L("còn %@ giờ %@ phút", *n / 3600, (*n % 3600) / 60);
    }
    return L("còn %@ ngày %@ giờ", *n / 86400, (*n % 86400) / 3600);
}

}  // namespace

std::string Fmt::eta(double seconds) {
    return remaining(seconds, false);
}

std::string Fmt::etaShort(double seconds) {
    return remaining(seconds, true);
}

std::string Fmt::dateTime(Date date) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround(date.unixSeconds() * 1000.0)));
    const QLocale loc = DisplayLocale::dateLocale();
    return (loc.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
            loc.toString(when.time(), QLocale::ShortFormat))
        .toStdString();
}

}  // namespace kesto
