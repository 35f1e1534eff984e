#include "core/support/background_work.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/support/event_loop.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` holds, at most five seconds.
bool pumpUntil(EventLoop& main, const std::function<bool()>& done) {
    return main.runUntil(done, 5s) || done();
}

// Runs what the loop has been handed by now.
void runPosted(EventLoop& main) {
    main.runFor(20ms);
}

// Lets a test hold a piece of work at a chosen point.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // False when the gate stayed shut for five seconds.
    bool pass() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_open; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Waits, bounded, until the job is asked to stop.
bool waitForStop(BackgroundWork::Job& job) {
    for (int i = 0; i < 500 && !job.stopRequested(); ++i)
        std::this_thread::sleep_for(10ms);
    return job.stopRequested();
}

TEST(BackgroundWork, WorkRunsOffTheMainThreadAndHandsBackOnItInOrder) {
    EventLoop main;
    BackgroundWork work(main);
    const auto gui = std::this_thread::get_id();
    std::vector<std::string> seen;
    std::thread::id workedOn;
    bool reportsOnMain = true;
    auto task = work.run(
        [&](BackgroundWork::Job& job) {
            workedOn = std::this_thread::get_id();
            for (int i = 1; i <= 3; ++i) {
                job.toMain([&, i] {
                    reportsOnMain = reportsOnMain && std::this_thread::get_id() == gui;
                    seen.push_back("report " + std::to_string(i));
                });
            }
            return std::string("result");
        },
        [&](std::string result) {
            reportsOnMain = reportsOnMain && std::this_thread::get_id() == gui;
            seen.push_back(result);
        });
    EXPECT_TRUE(task.pending());
    ASSERT_TRUE(pumpUntil(main, [&] { return !task.pending(); }));
    EXPECT_NE(workedOn, gui);
    EXPECT_TRUE(reportsOnMain);
    EXPECT_EQ(seen, (std::vector<std::string>{"report 1", "report 2", "report 3", "result"}));
    EXPECT_TRUE(pumpUntil(main, [&] { return work.running() == 0; }));
}

TEST(BackgroundWork, StopKeepsTheHandBackAndCancelDropsIt) {
    EventLoop main;
    BackgroundWork work(main);
    struct Case {
        const char* what;
        void (BackgroundWork::Task::*end)();
        bool handedBack;
    };
    const Case cases[] = {
        {"stop", &BackgroundWork::Task::stop, true},
        {"cancel", &BackgroundWork::Task::cancel, false},
    };
    for (const Case& c : cases) {
        auto started = std::make_shared<Gate>();
        auto sawStop = std::make_shared<std::atomic<bool>>(false);
        auto reported = std::make_shared<std::atomic<bool>>(false);
        std::optional<bool> handedBack;
        auto task = work.run(
            [started, sawStop, reported](BackgroundWork::Job& job) {
                started->open();
                *sawStop = waitForStop(job);
                // A report queued after the end was asked for.
                job.toMain([reported] { *reported = true; });
                return job.stopRequested();
            },
            [&](bool stopped) { handedBack = stopped; });
        // Work that has not started yet is not asked to stop but dropped.
        ASSERT_TRUE(started->pass()) << c.what;
        (task.*c.end)();
        EXPECT_TRUE(task.stopRequested()) << c.what;
        ASSERT_TRUE(pumpUntil(main, [&] { return work.running() == 0; })) << c.what;
        // Whatever was queued has had its chance to run.
        runPosted(main);
        EXPECT_TRUE(*sawStop) << c.what;
        EXPECT_EQ(handedBack.has_value(), c.handedBack) << c.what;
        EXPECT_EQ(reported->load(), c.handedBack) << c.what;
        EXPECT_FALSE(task.pending()) << c.what;
    }
}

TEST(BackgroundWork, AnOwnerGoneBeforeTheWorkEndsIsNeverCalled) {
    EventLoop main;
    BackgroundWork work(main);
    // Stands for a widget that keeps its task: the hand-back writes into it.
    struct Owner {
        BackgroundWork::Task task;
        std::vector<int> values;
    };
    auto gate = std::make_shared<Gate>();
    auto owner = std::make_unique<Owner>();
    Owner* raw = owner.get();
    auto handBacks = std::make_shared<std::atomic<int>>(0);
    owner->task = work.run(
        [gate](BackgroundWork::Job&) {
            gate->pass();
            return 42;
        },
        [raw, handBacks](int value) {
            ++*handBacks;
            raw->values.push_back(value);
        });
    owner.reset();
    gate->open();
    ASSERT_TRUE(pumpUntil(main, [&] { return work.running() == 0; }));
    runPosted(main);
    EXPECT_EQ(handBacks->load(), 0);

    // Replacing a task is the same as letting it go.
    Owner second;
    auto secondGate = std::make_shared<Gate>();
    second.task = work.run(
        [secondGate](BackgroundWork::Job&) {
            secondGate->pass();
            return 1;
        },
        [&](int value) { second.values.push_back(value); });
    second.task = work.run([](BackgroundWork::Job&) { return 2; },
                           [&](int value) { second.values.push_back(value); });
    secondGate->open();
    ASSERT_TRUE(pumpUntil(main, [&] { return work.running() == 0 && !second.task.pending(); }));
    runPosted(main);
    EXPECT_EQ(second.values, std::vector<int>{2});
}

TEST(BackgroundWork, ShutdownStopsWaitsBoundedAndStartsNothingAfter) {
    EventLoop main;
    auto work = std::make_unique<BackgroundWork>(main, 2);
    auto gate = std::make_shared<Gate>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto ignoring = std::make_shared<std::atomic<bool>>(false);
    bool handedBack = false;
    // One piece of work honours its stop token, the other holds on until the
    // gate opens.
    auto politeStarted = std::make_shared<Gate>();
    auto polite = work->run(
        [politeStarted, stopped](BackgroundWork::Job& job) {
            politeStarted->open();
            *stopped = waitForStop(job);
        },
        [&] { handedBack = true; });
    auto stubbornStarted = std::make_shared<Gate>();
    auto stubborn = work->run(
        [stubbornStarted, gate, ignoring](BackgroundWork::Job&) {
            stubbornStarted->open();
            gate->pass();
            *ignoring = true;
        },
        [&] { handedBack = true; });
    ASSERT_TRUE(politeStarted->pass());
    ASSERT_TRUE(stubbornStarted->pass());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(work->shutdown(300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(work->running(), 1u);
    EXPECT_FALSE(polite.pending());
    EXPECT_FALSE(stubborn.pending());

    bool started = false;
    auto late =
        work->run([&](BackgroundWork::Job&) { started = true; }, [&] { handedBack = true; });
    EXPECT_FALSE(late.pending());

    // The destructor waits for the one still running.
    std::thread opener([gate] {
        std::this_thread::sleep_for(100ms);
        gate->open();
    });
    work.reset();
    EXPECT_TRUE(*ignoring);
    opener.join();
    runPosted(main);
    EXPECT_FALSE(started);
    EXPECT_FALSE(handedBack);
}

// More work than threads: no more than the bound runs at once, on that many
// threads named for the pool; the rest waits its turn and all of it ends,
// except work cancelled while it waited, which never starts.
TEST(BackgroundWork, RunsAtMostItsBoundAtOnceAndCancelsWorkStillWaiting) {
    EventLoop main;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Case {
        const char* what;
        std::optional<size_t> threads;
        size_t bound;
    };
    const Case cases[] = {{"two threads", 2, 2}, {"one per core", std::nullopt, cores}};
    for (const Case& c : cases) {
        BackgroundWork work(main, c.threads);
        struct Seen {
            std::mutex mutex;
            std::condition_variable changed;
            size_t now = 0;
            size_t most = 0;
            size_t started = 0;
            std::set<std::thread::id> threads;
            std::set<std::string> names;
        };
        auto seen = std::make_shared<Seen>();
        auto gate = std::make_shared<Gate>();
        const size_t total = c.bound + 3;
        std::vector<BackgroundWork::Task> tasks;
        std::vector<size_t> handedBack;
        for (size_t i = 0; i < total; ++i) {
            tasks.push_back(work.run(
                [seen, gate, i](BackgroundWork::Job&) {
                    char name[16] = {};
                    pthread_getname_np(pthread_self(), name, sizeof name);
                    {
                        std::lock_guard lock(seen->mutex);
                        ++seen->started;
                        seen->most = std::max(seen->most, ++seen->now);
                        seen->threads.insert(std::this_thread::get_id());
                        seen->names.insert(name);
                    }
                    seen->changed.notify_all();
                    gate->pass();
                    std::lock_guard lock(seen->mutex);
                    --seen->now;
                    return i;
                },
                [&handedBack](size_t i) { handedBack.push_back(i); }));
        }
        {
            std::unique_lock lock(seen->mutex);
            ASSERT_TRUE(seen->changed.wait_for(lock, 5s, [&] { return seen->now == c.bound; }))
                << c.what;
        }
        // The last is still waiting for a thread.
        tasks.back().cancel();
        EXPECT_EQ(work.running(), total - 1) << c.what;
        gate->open();
        ASSERT_TRUE(pumpUntil(main, [&] { return handedBack.size() == total - 1; })) << c.what;
        EXPECT_TRUE(pumpUntil(main, [&] { return work.running() == 0; })) << c.what;
        runPosted(main);

        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->most, c.bound) << c.what;
        EXPECT_EQ(seen->threads.size(), c.bound) << c.what;
        EXPECT_EQ(seen->names, std::set<std::string>{"kesto-work"}) << c.what;
        EXPECT_EQ(seen->started, total - 1) << c.what;
        std::sort(handedBack.begin(), handedBack.end());
        std::vector<size_t> expected(total - 1);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(handedBack, expected) << c.what;
        EXPECT_FALSE(tasks.back().pending()) << c.what;
    }
}

// A long list's slices run on the pool's free threads at once, each once;
// with no thread free (a pool of one, or every other thread busy) the job's
// own thread runs them all and nothing waits for ever.
TEST(BackgroundWork, SpreadRunsEachPieceOnceOnTheFreeThreads) {
    EventLoop main;
    struct Case {
        const char* what;
        size_t threads;
        size_t busy;      // other work holding threads meanwhile
        size_t together;  // pieces seen running at once, at least
    };
    const Case cases[] = {
        {"four threads", 4, 0, 2}, {"one thread", 1, 0, 1}, {"the others busy", 3, 2, 1}};
    for (const Case& c : cases) {
        BackgroundWork work(main, c.threads);
        auto gate = std::make_shared<Gate>();
        std::vector<BackgroundWork::Task> holders;
        std::atomic<size_t> holding = 0;
        for (size_t i = 0; i < c.busy; ++i)
            holders.push_back(work.run(
                [gate, &holding](BackgroundWork::Job&) {
                    ++holding;
                    gate->pass();
                },
                [] {}));
        ASSERT_TRUE(pumpUntil(main, [&] { return holding == c.busy; })) << c.what;

        constexpr size_t pieces = 12;
        struct Seen {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<int> runs = std::vector<int>(pieces, 0);
            size_t now = 0;
            size_t most = 0;
        };
        auto seen = std::make_shared<Seen>();
        std::optional<std::vector<int>> result;
        auto task = work.run(
            [seen, together = c.together](BackgroundWork::Job& job) {
                job.spread(pieces, [&](size_t at) {
                    std::unique_lock lock(seen->mutex);
                    ++seen->runs[at];
                    seen->most = std::max(seen->most, ++seen->now);
                    seen->changed.notify_all();
                    // Holds until enough pieces run together, bounded.
                    seen->changed.wait_for(lock, 2s, [&] { return seen->most >= together; });
                    --seen->now;
                });
                std::lock_guard lock(seen->mutex);
                return seen->runs;
            },
            [&result](std::vector<int> runs) { result = std::move(runs); });
        ASSERT_TRUE(pumpUntil(main, [&] { return result.has_value(); })) << c.what;
        EXPECT_EQ(*result, std::vector<int>(pieces, 1)) << c.what;
        EXPECT_GE(seen->most, c.together) << c.what;
        EXPECT_LE(seen->most, c.threads - c.busy) << c.what;
        gate->open();
        EXPECT_TRUE(pumpUntil(main, [&] { return work.running() == 0; })) << c.what;
    }
}

// Work that lowers its thread's priority runs lowered to its end, and no
// work after it does: its thread leaves the pool and work still queued is
// taken by a fresh one.
TEST(BackgroundWork, LoweredWorkLeavesNoLoweredThreadBehind) {
    EventLoop main;
    BackgroundWork work(main, 1);
    auto nice = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? value : 100;
    };
    const int base = nice();
    std::vector<int> seen(3, 100);
    std::vector<BackgroundWork::Task> tasks;
    for (size_t n = 0; n < seen.size(); ++n) {
        tasks.push_back(work.run(
            [n, nice](BackgroundWork::Job& job) {
                if (n == 0)
                    job.lowerPriority();
                return nice();
            },
            [&seen, n](int value) { seen[n] = value; }));
    }
    ASSERT_TRUE(pumpUntil(main, [&] { return work.running() == 0 && seen[2] != 100; }));
    runPosted(main);
    EXPECT_EQ(seen, (std::vector<int>{std::min(base + 10, 19), base, base}));
}

// Work posted without an owner, queued behind work that holds every thread
// of its lane when the pool shuts down, never runs; nothing is taken after
// the shutdown, and the pool's end waits for the work under way. Pieces
// spread from a thread outside the pool use its threads while it is open
// and all run on the caller once it is shut.
TEST(BackgroundWork, PostedWorkQueuedAtShutdownIsDroppedAndTheEndJoinsWhatRuns) {
    auto work = std::make_unique<BackgroundWork>(2);
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::atomic<size_t>>(0);
    auto ended = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < BackgroundWork::waitingThreads; ++i)
        ASSERT_TRUE(work->post([gate, started, ended] {
            ++*started;
            gate->pass();
            ++*ended;
        }));
    auto queuedRan = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(work->post([queuedRan] { *queuedRan = true; }));
    for (int i = 0; i < 500 && *started < BackgroundWork::waitingThreads; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(*started, BackgroundWork::waitingThreads);
    EXPECT_EQ(work->running(), BackgroundWork::waitingThreads + 1);

    EXPECT_FALSE(work->shutdown(50ms));
    EXPECT_EQ(work->running(), BackgroundWork::waitingThreads);
    EXPECT_FALSE(work->post([queuedRan] { *queuedRan = true; }));

    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn(6);
    work->spread(ranOn.size(), [&](size_t at) { ranOn[at] = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(ranOn.size(), caller));

    std::thread opener([gate] {
        std::this_thread::sleep_for(100ms);
        gate->open();
    });
    work.reset();
    opener.join();
    EXPECT_EQ(*ended, BackgroundWork::waitingThreads);
    EXPECT_FALSE(*queuedRan);
}

TEST(BackgroundWork, SpreadFromOutsideThePoolRunsOnItsThreadsToo) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (cores < 3)
        GTEST_SKIP() << "one core is left to the caller's thread: no pool thread to spread to";
    BackgroundWork work(4);
    constexpr size_t pieces = 8;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    std::vector<int> runs(pieces, 0);
    work.spread(pieces, [&](size_t at) {
        std::unique_lock lock(mutex);
        ++runs[at];
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        // Holds until a second thread has joined in, bounded.
        changed.wait_for(lock, 2s, [&] { return threads.size() >= 2; });
    });
    EXPECT_EQ(runs, std::vector<int>(pieces, 1));
    EXPECT_GE(threads.size(), 2u);
}

}  // namespace
}  // namespace kesto
