#include "core/support/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kesto {
namespace {

using namespace std::chrono_literals;

// A body that waits for good, as a watch does, until it is asked to stop
// (bounded, so that a thread never told cannot hang the test).
struct Watch {
    std::atomic<bool> started = false;
    std::atomic<bool> stopped = false;
    std::string name;  // read by the test once the thread is joined

    std::function<void(std::stop_token)> body() {
        return [this](std::stop_token stop) {
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
            started = true;
            for (int i = 0; i < 1000 && !stop.stop_requested(); ++i)
                std::this_thread::sleep_for(5ms);
            stopped = stop.stop_requested();
        };
    }
};

// Each way the owner lets its thread go ends the thread when asked, under
// the name it was given: an explicit stop and join, the owner's end, and
// replacing it with another.
TEST(NamedThread, ALongRunningThreadEndsWhenAskedUnderItsName) {
    enum class End { stopAndJoin, destroy, replace };
    for (const End end : {End::stopAndJoin, End::destroy, End::replace}) {
        Watch watch;
        Watch next;
        const auto start = std::chrono::steady_clock::now();
        {
            NamedThread thread("kesto-watch", watch.body());
            EXPECT_TRUE(thread.running());
            for (int i = 0; i < 500 && !watch.started; ++i)
                std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(watch.started);
            switch (end) {
                case End::stopAndJoin:
                    thread.requestStop();
                    thread.join();
                    EXPECT_FALSE(thread.running());
                    EXPECT_TRUE(watch.stopped);
                    break;
                case End::destroy:
                    break;
                case End::replace:
                    thread = NamedThread("kesto-next", next.body());
                    EXPECT_TRUE(watch.stopped);
                    break;
            }
        }
        EXPECT_TRUE(watch.stopped);
        EXPECT_EQ(watch.name, "kesto-watch");
        // Asked, not run out: the body's own bound is five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        if (end == End::replace) {
            EXPECT_TRUE(next.stopped);
            EXPECT_EQ(next.name, "kesto-next");
        }
    }
}

}  // namespace
}  // namespace kesto
