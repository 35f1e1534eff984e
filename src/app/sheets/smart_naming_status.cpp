#include "app/sheets/smart_naming_status.h"

#include "core/engine/smart_namer.h"

namespace kesto {
namespace {

// A model server started or stopped meanwhile shows up after this long.
constexpr auto keepAnswer = std::chrono::minutes(1);

}  // namespace

SmartNamingStatus::SmartNamingStatus(QObject* parent) : QObject(parent) {}

void SmartNamingStatus::setProbe(std::function<bool()> probe) {
    m_probe = std::move(probe);
}

void SmartNamingStatus::check(BackgroundWork& work) {
    if (m_check.pending())
        return;
    if (m_checkedAt && std::chrono::steady_clock::now() - *m_checkedAt < keepAnswer)
        return;
    // A round trip to another process: the lane for waiting work.
    m_check = work.runWaiting(
        [probe = m_probe](BackgroundWork::Job& job) {
            return probe ? probe() : SmartNamer::available(job.stopToken());
        },
        [this](bool found) { answered(found); });
}

void SmartNamingStatus::answered(bool available) {
    m_checkedAt = std::chrono::steady_clock::now();
    if (m_available != available) {
        m_available = available;
        Q_EMIT changed();
    }
}

}  // namespace kesto
