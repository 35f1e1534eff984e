/*
 * Turns byte counts, speeds and speed limits into short display texts. Sizes and speeds step up by
 * 1000, limits by 1024.
 */
#pragma once
// Stand-in until the window's shared formats land; replaced by Fmt.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/model/localization.h"

namespace kesto::PendingFmt {

// 999 gives "999 bytes" and 1500000 gives "1.5 MB". TB is the last unit, so larger values just
// grow in number.
inline std::string bytes(int64_t count) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(count);
    int unit = 0;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char buffer[64];
    if (unit == 0) {
        std::snprintf(buffer, sizeof buffer, "%lld bytes", static_cast<long long>(count));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    }
    return buffer;
}

inline std::string speed(double perSecond) {
    if (perSecond < 1) {
        return "0 KB/s";
    }
    return bytes(static_cast<int64_t>(perSecond)) + "/s";
}

// 512 gives "512 KB/s", 2048 "2 MB/s" and 1536 "1.5 MB/s"; zero or less means unlimited.
inline std::string limit(int kbps) {
    if (kbps <= 0) {
        return L("Không giới hạn");
    }
    if (kbps < 1024) {
        return std::to_string(kbps) + " KB/s";
    }
    if (kbps % 1024 == 0) {
        return std::to_string(kbps / 1024) + " MB/s";
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f MB/s", kbps / 1024.0);
    return buffer;
}

}  // namespace kesto::PendingFmt
