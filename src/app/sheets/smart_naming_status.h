#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kesto {

// Whether smart naming has a model to ask. Finding out asks the local model
// server and can take seconds, so the check runs on a worker thread and its
// answer is kept for a while; the GUI thread only ever reads the kept answer.
class SmartNamingStatus : public QObject {
    Q_OBJECT

  public:
    // The one instance, on the GUI thread, alive for the whole process (a
    // worker may answer late).
    static SmartNamingStatus& shared();

    // The last answer, none before the first check has ended.
    std::optional<bool> available() const { return m_available; }
    // Starts a check unless one is running or the kept answer is recent.
    void check();

    // Replaces the check (tests); the default asks the model server.
    void setProbe(std::function<bool()> probe);
    // Forgets the kept answer (tests).
    void reset();

  Q_SIGNALS:
    void changed();

  private:
    SmartNamingStatus() = default;
    void answered(bool available, unsigned generation);

    std::function<bool()> m_probe;
    // The one question out at a time; joined before the next and at exit.
    std::thread m_worker;
    std::optional<bool> m_available;
    std::optional<std::chrono::steady_clock::time_point> m_checkedAt;
    bool m_running = false;
    unsigned m_generation = 0;
};

}  // namespace kesto
