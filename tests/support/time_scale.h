#pragma once

#include <chrono>

namespace kesto::test {

// Wall-clock bounds catch a quadratic loop or a missed wake-up at normal
// speed. Under a sanitizer every instruction costs several times more, so a
// bound is scaled rather than dropped: it still catches the fault, only later.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 6;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> bound) {
    return bound * kTimeScale;
}

constexpr double scaled(double seconds) {
    return seconds * kTimeScale;
}

}  // namespace kesto::test
