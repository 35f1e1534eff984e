#include "core/engine/part_writer.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "core/support/named_thread.h"

namespace kesto {

namespace {
// A lane gives its thread back after this many jobs, so that a download
// that streams fast cannot keep the others' writes waiting.
constexpr size_t kJobsPerTurn = 16;
}  // namespace

class PartWriter::Core {
  public:
    // False once the writer is going, or for a writer without threads: the
    // caller runs the lane itself.
    bool schedule(std::shared_ptr<Lane> lane) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping || m_threads.empty()) {
                return false;
            }
            m_ready.push_back(std::move(lane));
        }
        m_changed.notify_one();
        return true;
    }

    void start(int threads) {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back("kesto-disk", [this](std::stop_token) { work(); });
        }
    }

    // Every lane queued so far is drained before the threads end.
    void stopAndJoin() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (auto& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }

  private:
    void work() {
        while (true) {
            std::shared_ptr<Lane> lane;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_ready.empty(); });
                if (m_ready.empty()) {
                    return;
                }
                lane = std::move(m_ready.front());
                m_ready.pop_front();
            }
            if (lane->drain(kJobsPerTurn)) {
                std::lock_guard lock(m_mutex);
                // Still taken: back in line even while the writer goes.
                m_ready.push_back(std::move(lane));
                m_changed.notify_one();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Lane>> m_ready;
    std::vector<NamedThread> m_threads;
    bool m_stopping = false;
};

void PartWriter::Lane::run(Job job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_taken) {
            return;
        }
        m_taken = true;
    }
    // Held: a job may let go of the lane's last other owner.
    auto self = shared_from_this();
    if (!m_core->schedule(self)) {
        while (self->drain(kJobsPerTurn)) {
        }
    }
}

bool PartWriter::Lane::drain(size_t limit) {
    for (size_t ran = 0; ran < limit; ++ran) {
        Job job;
        {
            std::lock_guard lock(m_mutex);
            if (m_jobs.empty()) {
                m_taken = false;
                return false;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
    std::lock_guard lock(m_mutex);
    if (m_jobs.empty()) {
        m_taken = false;
        return false;
    }
    return true;
}

PartWriter::PartWriter(int threads) : m_core(std::make_shared<Core>()) {
    m_core->start(std::max(0, threads));
}

PartWriter::~PartWriter() {
    m_core->stopAndJoin();
}

std::shared_ptr<PartWriter::Lane> PartWriter::lane() {
    return std::make_shared<Lane>(m_core);
}

}  // namespace kesto
