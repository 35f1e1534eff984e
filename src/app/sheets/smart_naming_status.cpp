#include "app/sheets/smart_naming_status.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <thread>

#include "core/engine/smart_namer.h"

namespace kesto {
namespace {

// A model server started or stopped meanwhile shows up after this long.
constexpr auto keepAnswer = std::chrono::minutes(1);

// The application object may go while a question is out: its answer is then
// dropped, and the question finishes before the program's statics go.
std::mutex appLock;
bool appGone = false;
std::thread* worker = nullptr;

void finishWorker() {
    {
        std::lock_guard guard(appLock);
        appGone = true;
    }
    if (worker && worker->joinable()) {
        worker->join();
    }
}

}  // namespace

SmartNamingStatus& SmartNamingStatus::shared() {
    // Never deleted: a worker still asking at exit posts to a live object.
    static SmartNamingStatus* instance = [] {
        auto* made = new SmartNamingStatus;
        made->moveToThread(QCoreApplication::instance()->thread());
        worker = &made->m_worker;
        qAddPostRoutine(finishWorker);
        return made;
    }();
    return *instance;
}

void SmartNamingStatus::setProbe(std::function<bool()> probe) {
    m_probe = std::move(probe);
}

void SmartNamingStatus::reset() {
    m_available.reset();
    m_checkedAt.reset();
    m_running = false;
    ++m_generation;
}

void SmartNamingStatus::check() {
    if (m_running)
        return;
    if (m_checkedAt && std::chrono::steady_clock::now() - *m_checkedAt < keepAnswer)
        return;
    m_running = true;
    std::function<bool()> probe = m_probe ? m_probe : [] { return SmartNamer::available(); };
    const unsigned generation = m_generation;
    if (m_worker.joinable()) {
        m_worker.join();  // answered already: only its end is left
    }
    m_worker = std::thread([this, probe = std::move(probe), generation] {
        const bool found = probe();
        std::lock_guard guard(appLock);
        if (!appGone) {
            QMetaObject::invokeMethod(
                this, [this, found, generation] { answered(found, generation); },
                Qt::QueuedConnection);
        }
    });
}

void SmartNamingStatus::answered(bool available, unsigned generation) {
    if (generation != m_generation)
        return;
    m_running = false;
    m_checkedAt = std::chrono::steady_clock::now();
    if (m_available != available) {
        m_available = available;
        Q_EMIT changed();
    }
}

}  // namespace kesto
