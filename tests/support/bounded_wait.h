#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/support/executor.h"

namespace kesto::test {

// Polls `done` every millisecond until it holds or `limit` has passed, for
// tests that wait on another thread's work in real time; false on time-out.
inline bool waitUntil(const std::function<bool()>& done, Duration limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kesto::test
