#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

#include "core/support/background_work.h"

namespace kesto {

// Whether smart naming has a model to ask. Finding out asks the local model
// server and can take seconds, so the check runs as background work and its
// answer is kept for a while; the GUI thread only ever reads the kept answer.
class SmartNamingStatus : public QObject {
    Q_OBJECT

  public:
    // On the GUI thread; boot keeps one for every view that shows the
    // answer, so that a check is not repeated per view.
    explicit SmartNamingStatus(QObject* parent = nullptr);

    // The last answer, none before the first check has ended.
    std::optional<bool> available() const { return m_available; }
    // Starts a check on `work` unless one is out or the kept answer is
    // recent. A check whose service shut down before it answered counts as
    // not out.
    void check(BackgroundWork& work);

    // Replaces the check (tests); the default asks the model server.
    void setProbe(std::function<bool()> probe);

  Q_SIGNALS:
    void changed();

  private:
    void answered(bool available);

    std::function<bool()> m_probe;
    BackgroundWork::Task m_check;
    std::optional<bool> m_available;
    std::optional<std::chrono::steady_clock::time_point> m_checkedAt;
};

}  // namespace kesto
