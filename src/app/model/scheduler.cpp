#include "app/model/scheduler.h"

#include <ctime>

#include "app/model/app_model.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "core/model/localization.h"

namespace kesto {

Scheduler::Scheduler(AppModel& model) : m_model(model) {}

Scheduler::~Scheduler() {
    m_lifetime.end();
    QObject::disconnect(m_countsWatch);
}

void Scheduler::start() {
    m_timer = m_model.executor().every(std::chrono::seconds(1), [this] { tick(); });
    // Sampling the queue once a second would miss work that begins and ends
    // between two samples; the counts change with every state change.
    m_countsWatch =
        QObject::connect(&m_model.list(), &VisibleList::countsChanged, [this] { queueChanged(); });
    queueChanged();
}

int Scheduler::minuteOfDay(WallTime moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return 0;
    return local.tm_hour * 60 + local.tm_min;
}

void Scheduler::tick() {
    DownloadManager& manager = m_model.manager();

    m_history.erase(m_history.begin());
    m_history.push_back(manager.totalSpeed());
    m_model.ui().setSpeedHistory(m_history);

    const int minute = minuteOfDay(m_model.executor().wallNow());
    if (minute != m_lastMinute) {
        m_lastMinute = minute;
        const KestoSettings& settings = manager.settings();
        if (settings.scheduleOn) {
            // Read before acting: resuming may change the settings' owner's state.
            const bool stopToo = settings.scheduleStopOn && minute == settings.scheduleStop;
            if (minute == settings.scheduleStart) {
                m_model.count(UsageEvent::scheduleStart);
                manager.resumeAll(false);
                m_model.toasts().say(Toast::Kind::info, L("Đến giờ hẹn — bắt đầu tải hàng chờ."));
            }
            if (stopToo) {
                m_model.count(UsageEvent::scheduleStop);
                manager.pauseAll(false);
                m_model.toasts().say(Toast::Kind::info, L("Hết giờ hẹn — đã tạm dừng."));
            }
        }
    }
}

void Scheduler::queueChanged() {
    const VisibleList::Counts& counts = m_model.list().counts();
    const bool busy = counts.of(DownloadState::queued) > 0 ||
                      counts.of(DownloadState::probing) > 0 ||
                      counts.of(DownloadState::downloading) > 0;
    if (busy) {
        m_wasBusy = true;
        // Work started again: the machine must not sleep in the middle of it.
        cancelSleep();
        return;
    }
    if (m_wasBusy && counts.of(DownloadState::paused) == 0 && !m_donePending) {
        m_donePending = true;
        m_model.executor().post(m_lifetime.guard([this] {
            m_donePending = false;
            // New work in the meantime has its own turn to idle, and an item
            // paused meanwhile holds the action back as it would have then.
            if (!m_wasBusy && m_model.list().counts().of(DownloadState::paused) == 0)
                allDone();
        }));
    }
    m_wasBusy = false;
}

void Scheduler::allDone() {
    const std::string whenDone = m_model.manager().settings().whenDone;
    if (whenDone != "none")
        m_model.count(UsageEvent::afterRun);
    if (whenDone == "sound") {
        m_model.desktop().playFinishedSound();
    } else if (whenDone == "sleep") {
        startSleepCountdown();
    } else if (whenDone == "quit") {
        m_model.manager().flush();
        m_model.desktop().quit();
    }
}

void Scheduler::startSleepCountdown() {
    cancelSleep();
    m_sleep = m_model.executor().after(kSleepDelay, m_lifetime.guard([this] {
        m_sleep.reset();
        m_model.desktop().suspend();
    }));
    m_sleepText = L("Đã tải xong hết — máy sẽ ngủ sau 30 giây.");
    m_model.toasts().offer(Toast::Kind::info, m_sleepText, L("Huỷ"), std::nullopt,
                           m_lifetime.guard([this] { cancelSleep(); }));
}

void Scheduler::cancelSleep() {
    if (!m_sleep)
        return;
    m_sleep.reset();
    // The countdown's toast would offer to cancel what no longer runs.
    const auto& toast = m_model.toasts().toast();
    if (toast && toast->text == m_sleepText)
        m_model.toasts().closeToast();
}

}  // namespace kesto
