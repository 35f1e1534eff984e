// The downloads' disk lanes: each lane's jobs in order, one lane's slow job
// holding no other lane, and every job given before the writer goes done.
#include "core/engine/part_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kesto {
namespace {

TEST(PartWriter, ALaneKeepsItsOrderAndItsSlowJobHoldsNoOtherLane) {
    PartWriter writer;
    auto slow = writer.lane();
    auto quick = writer.lane();
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<int> slowOrder;
    std::atomic<int> quickDone{0};
    slow->run([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return release; });
        slowOrder.push_back(0);
    });
    for (int i = 1; i <= 50; ++i) {
        slow->run([&, i] {
            std::lock_guard lock(mutex);
            slowOrder.push_back(i);
        });
    }
    for (int i = 0; i < 100; ++i) {
        quick->run([&] { ++quickDone; });
    }
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (quickDone < 100 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(quickDone.load(), 100) << "held behind another download's slow job";
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(slowOrder.empty());
        release = true;
    }
    changed.notify_all();
    while (std::chrono::steady_clock::now() < limit) {
        {
            std::lock_guard lock(mutex);
            if (slowOrder.size() == 51) {
                break;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex);
    std::vector<int> expected;
    for (int i = 0; i <= 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(slowOrder, expected);
}

// Going, the writer finishes every job given so far (a partial file's last
// writes and its close among them); a lane used after that runs its job at
// once on the caller's thread.
TEST(PartWriter, GoingFinishesEveryJobGivenAndLateOnesRunInline) {
    auto writer = std::make_unique<PartWriter>();
    std::vector<std::shared_ptr<PartWriter::Lane>> lanes;
    std::atomic<int> done{0};
    for (int l = 0; l < 8; ++l) {
        lanes.push_back(writer->lane());
        for (int i = 0; i < 40; ++i) {
            lanes.back()->run([&] {
                std::this_thread::sleep_for(100us);
                ++done;
            });
        }
    }
    writer.reset();
    EXPECT_EQ(done.load(), 8 * 40);
    std::thread::id ranOn;
    lanes.front()->run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace kesto
