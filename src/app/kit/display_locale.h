#pragma once

#include <QLocale>
#include <cstdint>
#include <string>

namespace kesto {

// The locale every figure of the application is written in, and the byte
// counts and speeds in it. The shell's own texts (tray, command-line
// answers, notifications) and the window's formats all come through here.
class DisplayLocale {
  public:
    // The user's locale, or the interface language's when the environment
    // names none (the "C" locale).
    static QLocale locale();
    static std::string bytes(int64_t count);
    static std::string speed(double bytesPerSecond);
};

}  // namespace kesto
