#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesto {

class Executor;

// The one way the application runs slow work off the main thread: reading
// the disk's free space, hashing, unpacking, crawling a site, asking the
// local language model.
//
// run() queues the work for a small pool of threads named "kesto-work", at
// most one per core, made as work arrives and kept until the service goes;
// work beyond that waits its turn, oldest first. Work that mostly waits on
// the network or on another process (a local model that may think for
// minutes, a site's pages) goes through runWaiting() instead, to a few
// threads of its own named "kesto-wait": however long it waits, it never
// holds a thread that a parse or a hash is queued for. The result goes to a
// function on the main executor. The caller keeps the returned Task: while
// it lives the hand-back runs once; destroying or cancelling it asks the
// work to stop, takes it off the queue if it has not started, and drops the
// hand-back and every report still queued, so a hand-back never reaches an
// owner that is gone. The work must therefore own what it reads (copies,
// shared pointers, callbacks made through a LifetimeGuard), never its owner.
//
// The core's slow work goes here too: the list's decoding spread over the
// pool at start, its saves, a sweep of the download folders. One pool serves
// the whole program: its owner hands it down.
//
// Threads: construct, run(), runWaiting(), shutdown() and everything of Task
// on the main executor's thread; post() and spread() from any thread; Job
// belongs to the worker. The pool grows from either. The executor outlives
// the service, which joins its threads before it goes.
class BackgroundWork {
    struct State;
    struct Shared;

  public:
    // What the work sees on its thread.
    class Job {
      public:
        std::stop_token stopToken() const;
        bool stopRequested() const { return stopToken().stop_requested(); }
        // Runs `report` on the main thread, unless the task has been
        // cancelled by then (progress, partial results).
        void toMain(std::function<void()> report);
        // Runs `piece(i)` once for each i below `count`, on this thread and
        // on whichever threads of the pool are free meanwhile (within its
        // bound, and one fewer than the cores), and returns when every piece
        // has run: for work that falls
        // into independent pieces, such as the slices of a long list. The
        // pieces run at once, so they share nothing unguarded; they see no
        // stop token of their own and should ask this job's.
        void spread(size_t count, const std::function<void(size_t)>& piece);
        // spread() as a function, for code that takes its pieces' runner
        // from its caller; valid while this job runs.
        std::function<void(size_t, const std::function<void(size_t)>&)> spreader() {
            return [this](size_t count, const std::function<void(size_t)>& piece) {
                spread(count, piece);
            };
        }
        // Lowers this thread's priority for the rest of the work, for long
        // work that must not compete with the interface. The thread leaves
        // the pool when the work returns and a fresh one takes its place:
        // an unprivileged process cannot raise a priority back, and the
        // next work must not run lowered.
        void lowerPriority();

      private:
        friend class BackgroundWork;
        Job(std::shared_ptr<State> state, std::shared_ptr<Shared> shared);
        // Posts the hand-back; the task ends when it has run.
        void finish(std::function<void()> handBack);

        std::shared_ptr<State> m_state;
        std::shared_ptr<Shared> m_shared;
        bool m_lowered = false;
    };

    // The owner's handle of one piece of work.
    class Task {
      public:
        Task() = default;
        Task(Task&& other) noexcept = default;
        // The task replaced is cancelled.
        Task& operator=(Task&& other) noexcept;
        Task(const Task&) = delete;
        Task& operator=(const Task&) = delete;
        ~Task() { cancel(); }

        // Asks the work to stop; its hand-back still runs with what it
        // returns (a crawl stopped early shows what it found).
        void stop();
        // Asks the work to stop and drops its hand-back and reports.
        void cancel();
        // From run() until the hand-back has run or the task was cancelled.
        bool pending() const;
        bool stopRequested() const;

      private:
        friend class BackgroundWork;
        explicit Task(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    // Threads of the lane for work that waits, at most.
    static constexpr size_t waitingThreads = 4;

    // Runs `piece(i)` once for each i below `count` and returns when all
    // have run; see Job::spread().
    using Spread = std::function<void(size_t, const std::function<void(size_t)>&)>;

    // `threads` bounds the pool; none means one per core.
    explicit BackgroundWork(Executor& main, std::optional<size_t> threads = std::nullopt);
    // A pool with no main executor, for an owner that hands nothing back (a
    // store on its own in a test or a tool): post() and spread() only.
    explicit BackgroundWork(std::optional<size_t> threads = std::nullopt);
    // Cancels what still runs and joins every thread.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // `work(Job&)` runs on a thread of the pool; `handBack(result)` (or
    // `handBack()` for work that returns nothing) on the main executor.
    // After shutdown() the work never starts.
    template <typename Work, typename HandBack>
    [[nodiscard]] Task run(Work work, HandBack handBack) {
        return start(m_compute, wrap(std::move(work), std::move(handBack)));
    }
    // The same for work that waits on the network or on another process,
    // on the lane of its own (waitingThreads at most, oldest first).
    template <typename Work, typename HandBack>
    [[nodiscard]] Task runWaiting(Work work, HandBack handBack) {
        return start(m_waiting, wrap(std::move(work), std::move(handBack)));
    }

    // Queues work that hands nothing back and has no owner to cancel it, on
    // the lane for work that waits. False when the pool is shut down: the
    // work never runs, and the caller does it itself or drops it. Work
    // queued when the pool shuts down is dropped unrun, so whoever posts
    // must be able to finish the work without the pool (the store writes
    // its last saves itself).
    bool post(std::function<void()> work);
    // Job::spread() from a thread that is not the pool's (the main thread
    // reading the list at start). Where the pool is shut down, every piece
    // runs on the calling thread.
    void spread(size_t count, const std::function<void(size_t)>& piece);
    Spread spreader() {
        return [this](size_t count, const std::function<void(size_t)>& piece) {
            spread(count, piece);
        };
    }

    // Cancels every task, then waits up to `limit` for the work under way
    // to return. True when none still runs; the destructor waits for any
    // that does.
    bool shutdown(std::chrono::milliseconds limit);
    // Pieces of work queued or under way, in both lanes.
    size_t running() const;

  private:
    template <typename Work, typename HandBack>
    static std::function<void(Job&)> wrap(Work work, HandBack handBack);
    Task start(const std::shared_ptr<Shared>& lane, std::function<void(Job&)> body);

    std::shared_ptr<Shared> m_compute;
    std::shared_ptr<Shared> m_waiting;
};

template <typename Work, typename HandBack>
std::function<void(BackgroundWork::Job&)> BackgroundWork::wrap(Work work, HandBack handBack) {
    using Result = std::invoke_result_t<Work&, Job&>;
    return [work = std::move(work), handBack = std::move(handBack)](Job& job) mutable {
        if constexpr (std::is_void_v<Result>) {
            work(job);
            job.finish(std::move(handBack));
        } else {
            // Held by a shared pointer so that move-only results cross too.
            auto result = std::make_shared<Result>(work(job));
            job.finish([handBack = std::move(handBack), result]() mutable {
                handBack(std::move(*result));
            });
        }
    };
}

}  // namespace kesto
