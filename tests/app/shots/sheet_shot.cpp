/*
 * Shared helpers for the sheet pictures: the scene with its language, waiting in real time, ending
 * animations, and making partly done items.
 */
#include "shots/sheet_shot.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <thread>

namespace kesto::shots {

SheetShot::SheetShot(const ShotEnv& env)
    : language(env.lang == QStringLiteral("vi") ? Language::vietnamese : Language::english) {}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents();
        // The short sleep keeps the wait from using a whole core and gives other threads time to
        // work.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void finishAnimations(QObject& root) {
    for (QAbstractAnimation* animation : root.findChildren<QAbstractAnimation*>()) {
        // Animations that are stopped or paused are left as they are.
        if (animation->state() == QAbstractAnimation::Running) {
            animation->setCurrentTime(animation->totalDuration());
        }
    }
    QApplication::processEvents();
}

DownloadItem withProgress(const test::ModelHarness& h, const std::string& name,
                          std::optional<int64_t> total, int64_t received) {
    DownloadItem item = h.item(name, DownloadState::queued);
    item.totalBytes = total;
    // Segment ends are inclusive, hence the minus one: 5'000'000 bytes run from 0 to 4'999'999.
    // With no total, the one segment reaches up to the open end.
    item.segments = {Segment{0, total.value_or(Segment::openEnd) - 1, received}};
    return item;
}

}  // namespace kesto::shots
