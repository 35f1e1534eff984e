#pragma once

#include <QLocale>
#include <cstdint>
#include <functional>
#include <string>

namespace kesto {

// The locale every figure of the application is written in, and the byte
// counts and speeds in it. The shell's own texts (tray, command-line
// answers, notifications) and the window's formats all come through here.
// Any thread: reads the environment and builds values, keeps no state.
class DisplayLocale {
  public:
    // For numbers: the user's locale, or the interface language's when the
    // environment names the C locale for them (or names none).
    static QLocale locale();
    // The same for dates and times.
    static QLocale dateLocale();
    static std::string bytes(int64_t count);
    static std::string speed(double bytesPerSecond);

    // Whether the first of LC_ALL, `category` (LC_NUMERIC, LC_TIME) and
    // LANG that is set and non-empty names the C locale ("C", "C.UTF-8",
    // "POSIX"), or none is set. Qt takes LANGUAGE's name for such an
    // environment while it formats as C does, so its own answer cannot tell.
    // `getenv` is the lookup to use (the process environment by default).
    static bool namesCLocale(const char* category,
                             const std::function<const char*(const char*)>& getenv = nullptr);
};

}  // namespace kesto
