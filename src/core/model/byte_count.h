#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// Byte counts and speeds as people read them, in powers of 1000 with the
// unit and the fraction digits chosen by size: "999 bytes", "2 KB", "1.5 MB",
// "2.35 GB". The window, the tray and the command-line answers all write
// their figures here, so one download never reads two ways. The caller gives
// the decimal separator of the locale it writes for; the unit words follow
// the interface language.
class ByteCount {
  public:
    static std::string bytes(int64_t count, std::string_view decimalPoint = ".");
    // Bytes per second: the text of the whole bytes (fraction dropped)
    // followed by "/s"; below one byte per second (and NaN) "0 KB/s".
    static std::string speed(double bytesPerSecond, std::string_view decimalPoint = ".");
};

}  // namespace kesto
