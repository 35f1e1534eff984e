#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kesto {

// The disk work of downloads (writes, syncs, closes, the final move) off the
// transfer loop, so that a slow disk never holds another download's
// transfers. Each download writes through a lane of its own: its jobs run in
// the order given, one at a time, on one of the writer's few threads, so one
// download's long sync holds no other's writes.
//
// Threads: jobs are given from any thread. Made and destroyed with the
// downloader factory, after its loop has ended: destroying it runs every job
// given so far and joins its threads. A job given to a lane after that, or
// to a writer made without threads (tests on virtual time), runs at once on
// the giving thread.
class PartWriter {
  public:
    using Job = std::function<void()>;
    class Core;

    class Lane : public std::enable_shared_from_this<Lane> {
      public:
        explicit Lane(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
        // Any thread.
        void run(Job job);
        // Runs at most `limit` of the jobs waiting; true while more wait (the
        // lane then stays taken by the caller).
        bool drain(size_t limit);

      private:
        std::shared_ptr<Core> m_core;
        std::mutex m_mutex;
        std::deque<Job> m_jobs;
        // Queued on the writer or being drained: nobody else may run its jobs.
        bool m_taken = false;
    };

    explicit PartWriter(int threads = 2);
    ~PartWriter();
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    std::shared_ptr<Lane> lane();

  private:
    std::shared_ptr<Core> m_core;
};

}  // namespace kesto
