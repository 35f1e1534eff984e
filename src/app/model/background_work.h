#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace kesto {

class Executor;

// The one way the application runs slow work off the main thread: reading
// the disk's free space, hashing, unpacking, crawling a site, asking the
// local language model.
//
// run() starts the work on a thread of its own and hands its result to a
// function on the main executor. The caller keeps the returned Task: while
// it lives the hand-back runs once; destroying or cancelling it asks the
// work to stop and drops the hand-back and every report still queued, so a
// hand-back never reaches an owner that is gone. The work must therefore own
// what it reads (copies or shared pointers), never its owner.
//
// Threads: construct, run(), shutdown() and everything of Task on the main
// executor's thread; Job belongs to the worker. The executor outlives the
// service, which joins its threads before it goes.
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

      private:
        friend class BackgroundWork;
        Job(std::shared_ptr<State> state, std::shared_ptr<Shared> shared);
        // Posts the hand-back; the task ends when it has run.
        void finish(std::function<void()> handBack);

        std::shared_ptr<State> m_state;
        std::shared_ptr<Shared> m_shared;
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

    explicit BackgroundWork(Executor& main);
    // Cancels what still runs and joins every thread.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // `work(Job&)` runs on a new thread; `handBack(result)` (or
    // `handBack()` for work that returns nothing) on the main executor.
    // After shutdown() the work never starts.
    template <typename Work, typename HandBack>
    [[nodiscard]] Task run(Work work, HandBack handBack);

    // Cancels every task, then waits up to `limit` for their threads to end.
    // True when none still runs; the destructor joins any that do.
    bool shutdown(std::chrono::milliseconds limit);
    // Threads whose work has not returned yet.
    size_t running() const;

  private:
    Task start(std::function<void(Job&)> body);
    // Joins the threads whose work has returned.
    void reap();

    std::shared_ptr<Shared> m_shared;
};

template <typename Work, typename HandBack>
BackgroundWork::Task BackgroundWork::run(Work work, HandBack handBack) {
    using Result = std::invoke_result_t<Work&, Job&>;
    return start([work = std::move(work), handBack = std::move(handBack)](Job& job) mutable {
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
    });
}

}  // namespace kesto
