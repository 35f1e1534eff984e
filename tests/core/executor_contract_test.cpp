// The executor contract, checked once against every implementation in the
// core: the real-time loop, the virtual-time loop of the tests and a
// downloader's transport queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/engine/curl_transport.h"
#include "core/support/event_loop.h"
#include "core/support/manual_loop.h"
#include "support/bounded_wait.h"

using namespace std::chrono_literals;

namespace kesto {
namespace {

// Gives a test an executor and a way to let it work until a condition holds.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual Executor& executor() = 0;
    // Lets the executor run until `done` (read under the executor's own
    // ordering guarantees by the caller) or `limit` passes; whether `done`.
    virtual bool runUntil(const std::function<bool()>& done, Duration limit) = 0;
};

class EventLoopDriver : public Driver {
  public:
    Executor& executor() override { return m_loop; }
    bool runUntil(const std::function<bool()>& done, Duration limit) override {
        return m_loop.runUntil(done, limit);
    }

  private:
    EventLoop m_loop;
};

class ManualLoopDriver : public Driver {
  public:
    Executor& executor() override { return m_loop; }
    bool runUntil(const std::function<bool()>& done, Duration limit) override {
        // The limit is counted on the loop's own clock, so a wait of 10 s is at most 10,000 steps
        // of 1 ms with no real sleep here. Tasks already posted run first, before time moves.
        const SteadyTime end = m_loop.now() + limit;
        m_loop.runPending();
        while (!done() && m_loop.now() < end) {
            m_loop.advance(1ms);
        }
        // Asked again, since the last step may have both reached the limit and made the condition
        // true.
        return done();
    }

  private:
    ManualLoop m_loop;
};

// The transport's queue runs on its loop's thread: the test waits, bounded.
class TransportDriver : public Driver {
  public:
    TransportDriver() : m_transport(m_loop, CurlTransport::Options{}) {}
    Executor& executor() override { return m_transport.queue(); }
    bool runUntil(const std::function<bool()>& done, Duration limit) override {
        // Tasks run on another thread while this one checks `done`, so a condition must read its
        // data under a lock or through atomics.
        return test::waitUntil(done, limit);
    }

  private:
    // Declared before the transport that is built on it, so the transport is destroyed first.
    TransferLoop m_loop;
    CurlTransport m_transport;
};

using MakeDriver = std::function<std::unique_ptr<Driver>()>;

class ExecutorContract : public ::testing::TestWithParam<std::pair<const char*, MakeDriver>> {
  protected:
    // Each test gets a fresh driver, so no task or timer of one test can run in another.
    void SetUp() override { driver = GetParam().second(); }
    Executor& executor() { return driver->executor(); }
    std::unique_ptr<Driver> driver;
};

TEST_P(ExecutorContract, PostedTasksRunInOrderOnOneThreadFromAnyThread) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto record = [&](int value) {
        std::lock_guard lock(mutex);
        order.push_back(value);
        threads.push_back(std::this_thread::get_id());
    };
    for (int i = 0; i < 50; ++i) {
        executor().post([&, i] { record(i); });
    }
    // This thread starts after 0 to 49 have been posted, which makes 0 to 99 the one right order
    // even though two threads post.
    std::thread other([&] {
        for (int i = 50; i < 100; ++i) {
            executor().post([&, i] { record(i); });
        }
    });
    other.join();
    ASSERT_TRUE(driver->runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return order.size() == 100;
        },
        10s));
    std::lock_guard lock(mutex);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[size_t(i)] = i;
    }
    EXPECT_EQ(order, expected);
    // Every id must equal the first one. Which thread that is stays open, as it differs between
    // executors.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 100);
}

TEST_P(ExecutorContract, TimersRunOnceOrAtTheirPeriodAndNeverEarly) {
    std::mutex mutex;
    // Taken before the timers are set, so the time measured from here can't be shorter than a
    // timer's own delay.
    const SteadyTime start = executor().now();
    std::optional<SteadyTime> once;
    std::vector<SteadyTime> repeats;
    auto single = executor().after(60ms, [&] {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(once.has_value());
        once = executor().now();
    });
    auto repeating = executor().every(40ms, [&] {
        std::lock_guard lock(mutex);
        repeats.push_back(executor().now());
    });
    ASSERT_TRUE(driver->runUntil(
        [&] {
            std::lock_guard lock(mutex);
            // Eight periods of 40 ms last about 320 ms, well past the single timer's 60 ms, so a
            // second firing of that one would have time to show up.
            return once && repeats.size() >= 8;
        },
        10s));
    repeating.cancel();
    std::lock_guard lock(mutex);
    EXPECT_GE(*once - start, 60ms);
    EXPECT_GE(repeats.front() - start, 40ms);
    std::vector<Duration> intervals;
    for (size_t i = 1; i < repeats.size(); ++i) {
        intervals.push_back(repeats[i] - repeats[i - 1]);
    }
    // Each period is kept on average: a loop that added it twice would show
    // 80 ms here. The median leaves room for a busy machine's odd late turn.
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    EXPECT_LT(intervals[intervals.size() / 2], 60ms);
    // Eight turns span seven periods, 280 ms, but 240 ms is enough here: a late first turn
    // followed by punctual ones shortens the span.
    EXPECT_GE(repeats.back() - repeats.front(), 40ms * (repeats.size() - 2));
}

TEST_P(ExecutorContract, ReleasedHandlesStopTheirTimersAndDetachedOnesRun) {
    std::atomic<int> cancelled{0};
    std::atomic<int> dropped{0};
    std::atomic<int> detached{0};
    std::atomic<bool> marker{false};
    auto a = executor().after(20ms, [&] { ++cancelled; });
    a.cancel();
    EXPECT_FALSE(a.active());
    {
        // Nothing cancels this timer by hand; its handle going out of scope at the end of the
        // block has to stop it.
        auto b = executor().every(10ms, [&] { ++dropped; });
        EXPECT_TRUE(b.active());
    }
    // Without detach the temporary handle would die at the end of this statement and take the
    // timer with it.
    executor().after(30ms, [&] { ++detached; }).detach();
    // Due later than the other timers, so by the time it fires a timer that was not really stopped
    // would have counted.
    auto end = executor().after(80ms, [&] { marker = true; });
    ASSERT_TRUE(driver->runUntil([&] { return marker.load(); }, 10s));
    EXPECT_EQ(cancelled.load(), 0);
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(detached.load(), 1);
}

// The first of each pair ends the test's name, so it must be unique and made of letters and
// digits. Another executor joins the contract with one more pair here.
INSTANTIATE_TEST_SUITE_P(AllExecutors, ExecutorContract,
                         ::testing::Values(
                             std::pair<const char*, MakeDriver>{
                                 "EventLoop", [] { return std::make_unique<EventLoopDriver>(); }},
                             std::pair<const char*, MakeDriver>{
                                 "ManualLoop", [] { return std::make_unique<ManualLoopDriver>(); }},
                             std::pair<const char*, MakeDriver>{
                                 "CurlTransport",
                                 [] { return std::make_unique<TransportDriver>(); }}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace kesto
