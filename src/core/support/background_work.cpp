#include "core/support/background_work.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/support/executor.h"
#include "core/support/log.h"

namespace kesto {

namespace {

// This thread runs lowered work: it makes no thread, and leaves its lane.
thread_local bool t_lowered = false;

}  // namespace

struct BackgroundWork::State {
    std::stop_source stop;
    // Set on the main thread; read there by the reports and hand-backs
    // queued for it, and by the worker that takes the work off the queue.
    std::atomic<bool> cancelled = false;
    // Main thread only.
    bool handedBack = false;
    // Where the work waits its turn, so that cancelling takes it out.
    std::weak_ptr<Shared> pool;

    void cancel() {
        cancelled = true;
        stop.request_stop();
    }
};

// Shared with the pool's threads, which the service joins before it goes.
struct BackgroundWork::Shared {
    struct Queued {
        std::shared_ptr<State> state;
        std::function<void(Job&)> body;
    };

    Executor* main = nullptr;
    // The lane's threads are named for it.
    const char* name = "kesto-work";
    mutable std::mutex mutex;
    std::condition_variable wake;   // work queued, or the pool closing
    std::condition_variable ended;  // a piece of work returned
    // Guarded by mutex.
    std::deque<Queued> queue;
    std::vector<std::shared_ptr<State>> underWay;
    size_t idle = 0;  // threads waiting for work
    bool quitting = false;
    std::vector<std::thread> threads;
    // Threads that left the lane (their priority was lowered), joined by
    // the next enqueue or by the service's end.
    std::vector<std::thread> retired;
    size_t limit = 1;
    // Set by shutdown(); nothing is queued after it. Guarded by mutex.
    bool closed = false;

    // One thread of the pool, until it closes.
    static void serve(const std::shared_ptr<Shared>& shared);
    // Makes a thread when queued work has none free and the bound allows;
    // with the mutex held, never on a lowered thread (a thread starts with
    // its maker's priority).
    static void grow(const std::shared_ptr<Shared>& shared);
    // Moves the calling thread out of the lane, with the mutex held; the
    // main thread makes another if work is left that no thread would take.
    static void retire(const std::shared_ptr<Shared>& shared);
    // Joins every thread that left; on its own thread, the mutex not held.
    void joinRetired();
    // Queues `body` and wakes a thread for it, making one when none is free
    // and the bound allows. False, and nothing queued, once the lane closed.
    static bool enqueue(const std::shared_ptr<Shared>& shared, Queued queued);
    // Job::spread() on this lane, from any thread.
    static void spread(const std::shared_ptr<Shared>& shared, size_t count,
                       const std::function<void(size_t)>& piece);
    // Takes `state`'s work off the queue, if it is still there.
    void unqueue(const State* state);
};

bool BackgroundWork::Shared::enqueue(const std::shared_ptr<Shared>& shared, Queued queued) {
    shared->joinRetired();
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closed)
            return false;
        shared->queue.push_back(std::move(queued));
        // Work queued by lowered work waits for a thread already there (a
        // spread's own thread runs every piece left).
        if (!t_lowered) {
            grow(shared);
        }
    }
    shared->wake.notify_one();
    return true;
}

void BackgroundWork::Shared::serve(const std::shared_ptr<Shared>& shared) {
    // Named before it takes any work, so that the work can tell.
    pthread_setname_np(pthread_self(), shared->name);
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->wake.wait(lock, [&] { return shared->quitting || !shared->queue.empty(); });
        --shared->idle;
        if (shared->quitting) {
            return;
        }
        auto [state, body] = std::move(shared->queue.front());
        shared->queue.pop_front();
        const bool cancelled = state->cancelled;
        if (!cancelled) {
            shared->underWay.push_back(state);
        }
        lock.unlock();
        bool lowered = false;
        if (!cancelled) {
            Job job(state, shared);
            body(job);
            lowered = job.m_lowered;
        }
        // What the work holds goes here, not under the lock.
        body = nullptr;
        lock.lock();
        if (!cancelled) {
            std::erase(shared->underWay, state);
            shared->ended.notify_all();
        }
        if (lowered) {
            retire(shared);
            return;
        }
    }
}

void BackgroundWork::Shared::grow(const std::shared_ptr<Shared>& shared) {
    if (shared->queue.size() > shared->idle && shared->threads.size() < shared->limit &&
        !shared->quitting) {
        shared->threads.emplace_back([shared] { Shared::serve(shared); });
    }
}

void BackgroundWork::Shared::retire(const std::shared_ptr<Shared>& shared) {
    const auto self = std::find_if(
        shared->threads.begin(), shared->threads.end(),
        [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
    if (self != shared->threads.end()) {
        shared->retired.push_back(std::move(*self));
        shared->threads.erase(self);
    }
    // A pool with no main executor runs no lowered work (run() needs one).
    shared->main->post([weak = std::weak_ptr<Shared>(shared)] {
        if (const auto lane = weak.lock()) {
            std::lock_guard lock(lane->mutex);
            grow(lane);
        }
    });
}

void BackgroundWork::Shared::joinRetired() {
    std::vector<std::thread> left;
    {
        std::lock_guard lock(mutex);
        left.swap(retired);
    }
    // Each has done its last work and only returns: the join is at once.
    for (std::thread& thread : left) {
        thread.join();
    }
}

void BackgroundWork::Shared::unqueue(const State* state) {
    std::function<void(Job&)> dropped;
    std::lock_guard lock(mutex);
    auto found = std::find_if(queue.begin(), queue.end(), [state](const Queued& queued) {
        return queued.state.get() == state;
    });
    if (found != queue.end()) {
        dropped = std::move(found->body);
        queue.erase(found);
    }
}

// ---------------------------------------------------------------------------

BackgroundWork::Job::Job(std::shared_ptr<State> state, std::shared_ptr<Shared> shared)
    : m_state(std::move(state)), m_shared(std::move(shared)) {}

std::stop_token BackgroundWork::Job::stopToken() const {
    return m_state->stop.get_token();
}

void BackgroundWork::Job::toMain(std::function<void()> report) {
    m_shared->main->post([state = m_state, report = std::move(report)] {
        if (!state->cancelled)
            report();
    });
}

void BackgroundWork::Job::spread(size_t count, const std::function<void(size_t)>& piece) {
    Shared::spread(m_shared, count, piece);
}

void BackgroundWork::Shared::spread(const std::shared_ptr<Shared>& shared, size_t count,
                                    const std::function<void(size_t)>& piece) {
    struct Pieces {
        std::atomic<size_t> next{0};
        size_t count = 0;
        const std::function<void(size_t)>* piece = nullptr;
        std::mutex mutex;
        std::condition_variable allDone;
        size_t done = 0;  // guarded by mutex

        // Runs pieces until none is left unclaimed. A helper that starts
        // after the last was claimed touches nothing of the caller's.
        void runSome() {
            for (size_t at = next.fetch_add(1); at < count; at = next.fetch_add(1)) {
                (*piece)(at);
                std::lock_guard lock(mutex);
                if (++done == count)
                    allDone.notify_all();
            }
        }
    };
    if (count == 0)
        return;
    auto pieces = std::make_shared<Pieces>();
    pieces->count = count;
    pieces->piece = &piece;
    // This thread takes its share too, so the pieces end even when no other
    // thread is ever free; and one core is left to the main thread, whose
    // turns must stay short while the pieces run.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min({count, shared->limit, std::max<size_t>(1, cores - 1)});
    std::vector<std::shared_ptr<State>> helpers;
    for (size_t n = 1; n < threads; ++n) {
        auto state = std::make_shared<State>();
        state->pool = shared;
        if (!enqueue(shared, {state, [pieces](Job&) { pieces->runSome(); }}))
            break;  // shut down: this thread runs them all
        helpers.push_back(state);
    }
    pieces->runSome();
    {
        std::unique_lock lock(pieces->mutex);
        // Every piece is claimed by now; those still running end on their own.
        pieces->allDone.wait(lock, [&] { return pieces->done == count; });
    }
    for (const auto& state : helpers)
        shared->unqueue(state.get());
}

void BackgroundWork::Job::lowerPriority() {
    // On Linux the nice value of PRIO_PROCESS 0 is the calling thread's.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, 0, std::min(now + 10, 19));
    }
    m_lowered = true;
    t_lowered = true;
}

void BackgroundWork::Job::finish(std::function<void()> handBack) {
    m_shared->main->post([state = m_state, handBack = std::move(handBack)] {
        if (state->cancelled || state->handedBack)
            return;
        state->handedBack = true;
        handBack();
    });
}

// ---------------------------------------------------------------------------

BackgroundWork::Task& BackgroundWork::Task::operator=(Task&& other) noexcept {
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
    if (!m_state || m_state->cancelled)
        return;
    m_state->cancel();
    if (auto pool = m_state->pool.lock())
        pool->unqueue(m_state.get());
}

bool BackgroundWork::Task::pending() const {
    return m_state && !m_state->cancelled && !m_state->handedBack;
}

bool BackgroundWork::Task::stopRequested() const {
    return m_state && m_state->stop.stop_requested();
}

// ---------------------------------------------------------------------------

BackgroundWork::BackgroundWork(Executor& main, std::optional<size_t> threads)
    : m_compute(std::make_shared<Shared>()), m_waiting(std::make_shared<Shared>()) {
    m_compute->main = &main;
    m_compute->limit = std::max<size_t>(1, threads.value_or(std::thread::hardware_concurrency()));
    m_waiting->main = &main;
    m_waiting->name = "kesto-wait";
    m_waiting->limit = waitingThreads;
}

BackgroundWork::BackgroundWork(std::optional<size_t> threads)
    : m_compute(std::make_shared<Shared>()), m_waiting(std::make_shared<Shared>()) {
    m_compute->limit = std::max<size_t>(1, threads.value_or(std::thread::hardware_concurrency()));
    m_waiting->name = "kesto-wait";
    m_waiting->limit = waitingThreads;
}

BackgroundWork::~BackgroundWork() {
    if (!shutdown(std::chrono::seconds(5)))
        KESTO_LOG(queue, warning, "background work ignores its stop request; waiting for it");
    for (const auto& lane : {m_compute, m_waiting}) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(lane->mutex);
            lane->quitting = true;
            threads.swap(lane->threads);
        }
        lane->wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
        lane->joinRetired();
    }
}

BackgroundWork::Task BackgroundWork::start(const std::shared_ptr<Shared>& lane,
                                           std::function<void(Job&)> body) {
    auto state = std::make_shared<State>();
    state->pool = lane;
    if (!Shared::enqueue(lane, {state, std::move(body)}))
        state->cancelled = true;
    return Task(std::move(state));
}

bool BackgroundWork::post(std::function<void()> work) {
    auto state = std::make_shared<State>();
    state->pool = m_waiting;
    return Shared::enqueue(m_waiting,
                           {std::move(state), [work = std::move(work)](Job&) { work(); }});
}

void BackgroundWork::spread(size_t count, const std::function<void(size_t)>& piece) {
    Shared::spread(m_compute, count, piece);
}

bool BackgroundWork::shutdown(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both lanes are told first, so that their work stops together.
    std::vector<std::deque<Shared::Queued>> dropped;
    for (const auto& lane : {m_compute, m_waiting}) {
        std::lock_guard lock(lane->mutex);
        lane->closed = true;
        dropped.emplace_back().swap(lane->queue);
        for (const auto& state : lane->underWay)
            state->cancel();
        for (const auto& queued : dropped.back())
            queued.state->cancel();
    }
    bool done = true;
    for (const auto& lane : {m_compute, m_waiting}) {
        std::unique_lock lock(lane->mutex);
        done =
            lane->ended.wait_until(lock, deadline, [&] { return lane->underWay.empty(); }) && done;
    }
    return done;
}

size_t BackgroundWork::running() const {
    size_t count = 0;
    for (const auto& lane : {m_compute, m_waiting}) {
        std::lock_guard lock(lane->mutex);
        count += lane->queue.size() + lane->underWay.size();
    }
    return count;
}

}  // namespace kesto
