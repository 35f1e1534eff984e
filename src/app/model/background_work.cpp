/*
 * Runs each piece of work on its own thread and brings reports and results back through the main
 * executor. start() creates a State that the Task, the Job and the thread table share. Cancelling
 * sets a flag there, which the posted closures check when they run, so the flags need no lock;
 * only the stop source is used from both sides. A worker that ends lists itself in exited and
 * posts a reap, which joins it on the main thread.
 */
#include "app/model/background_work.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/support/executor.h"
#include "core/support/log.h"

namespace kesto {

struct BackgroundWork::State {
    std::stop_source stop;
    // Main thread only: read by the reports and hand-backs queued there.
    bool cancelled = false;
    bool handedBack = false;
};

// Shared with the worker threads, which outlive neither it nor the executor:
// the service joins them before it goes.
struct BackgroundWork::Shared {
    Executor* main = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;          // guarded by mutex
    // The raw pointers stay valid because the entry in threads owns the State until reap() erases
    // it.
    std::vector<State*> exited;  // guarded by mutex: threads to join
    bool closed = false;         // main thread only
    struct Thread {
        std::shared_ptr<State> state;
        std::thread thread;
    };
    std::map<State*, Thread> threads;  // main thread only

    void reap() {
        std::vector<State*> done;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but joined without it, so other workers can record their
            // end meanwhile.
            done.swap(exited);
        }
        for (State* state : done) {
            if (auto found = threads.find(state); found != threads.end()) {
                found->second.thread.join();
                threads.erase(found);
            }
        }
    }
};

// ---------------------------------------------------------------------------

BackgroundWork::Job::Job(std::shared_ptr<State> state, std::shared_ptr<Shared> shared)
    : m_state(std::move(state)), m_shared(std::move(shared)) {}

std::stop_token BackgroundWork::Job::stopToken() const {
    return m_state->stop.get_token();
}

void BackgroundWork::Job::toMain(std::function<void()> report) {
    // The flag is tested when the closure runs, so cancelling also drops reports already queued.
    m_shared->main->post([state = m_state, report = std::move(report)] {
        if (!state->cancelled)
            report();
    });
}

void BackgroundWork::Job::finish(std::function<void()> handBack) {
    m_shared->main->post([state = m_state, handBack = std::move(handBack)] {
        if (state->cancelled || state->handedBack)
            return;
        // Set before the call, so pending() is already false inside the hand-back.
        state->handedBack = true;
        handBack();
    });
}

// ---------------------------------------------------------------------------

BackgroundWork::Task& BackgroundWork::Task::operator=(Task&& other) noexcept {
    // Without this test a self-move would cancel the task's own work.
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void BackgroundWork::Task::stop() {
    if (m_state)
        m_state->stop.request_stop();
}

void BackgroundWork::Task::cancel() {
    // A default-made or moved-from Task has no state, so its destructor cancels nothing.
    if (m_state) {
        m_state->cancelled = true;
        m_state->stop.request_stop();
    }
}

bool BackgroundWork::Task::pending() const {
    return m_state && !m_state->cancelled && !m_state->handedBack;
}

bool BackgroundWork::Task::stopRequested() const {
    return m_state && m_state->stop.stop_requested();
}

// ---------------------------------------------------------------------------

BackgroundWork::BackgroundWork(Executor& main) : m_shared(std::make_shared<Shared>()) {
    m_shared->main = &main;
}

BackgroundWork::~BackgroundWork() {
    if (!shutdown(std::chrono::seconds(5)))
        KESTO_LOG(queue, warning, "background work ignores its stop request; waiting for it");
    // Waits without limit: a thread still running after the five seconds must end before the
    // service goes.
    for (auto& [key, thread] : m_shared->threads)
        thread.thread.join();
    m_shared->threads.clear();
}

BackgroundWork::Task BackgroundWork::start(std::function<void(Job&)> body) {
    reap();
    auto state = std::make_shared<State>();
    if (m_shared->closed) {
        // The caller gets a task that is already cancelled: pending() is false and the body is
        // never run.
        state->cancelled = true;
        return Task(state);
    }
    {
        std::lock_guard lock(m_shared->mutex);
        // Counted before the thread exists; counting inside it would let shutdown() see zero while
        // a thread is still starting.
        ++m_shared->running;
    }
    std::thread thread([state, shared = m_shared, body = std::move(body)] {
        Job job(state, shared);
        body(job);
        {
            // Both changes share one lock, so whoever sees running at 0 also finds every ended
            // thread in exited.
            std::lock_guard lock(shared->mutex);
            --shared->running;
            shared->exited.push_back(state.get());
        }
        shared->ended.notify_all();
        // The thread is joined on the main thread once it is over.
        shared->main->post([weak = std::weak_ptr<Shared>(shared)] {
            if (auto alive = weak.lock())
                alive->reap();
        });
    });
    pthread_setname_np(thread.native_handle(), "kesto.work");
    State* key = state.get();
    // The worker may already be in exited by now, but reaping happens on this same thread, so it
    // cannot run before the entry is in place.
    m_shared->threads.emplace(key, Shared::Thread{state, std::move(thread)});
    return Task(std::move(state));
}

void BackgroundWork::reap() {
    m_shared->reap();
}

bool BackgroundWork::shutdown(std::chrono::milliseconds limit) {
    m_shared->closed = true;
    for (auto& [key, thread] : m_shared->threads) {
        // Set for every thread still in the table, so hand-backs already queued are dropped as
        // well.
        thread.state->cancelled = true;
        thread.state->stop.request_stop();
    }
    bool done = false;
    {
        std::unique_lock lock(m_shared->mutex);
        done = m_shared->ended.wait_for(lock, limit, [&] { return m_shared->running == 0; });
    }
    // After a timeout this still joins the threads that did end; the others stay in the table for
    // the destructor.
    reap();
    return done;
}

size_t BackgroundWork::running() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

}  // namespace kesto
