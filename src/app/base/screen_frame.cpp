/*
 * Turns a screen's refresh rate into the length of one frame.
 */
#include "app/base/screen_frame.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace kesto {

Duration screenFrame(const QScreen* screen) {
    // A null screen or a rate of 1 or less counts as 60 Hz, about 16.7 ms; a 360 Hz screen is then
    // held to 240.
    const double rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    const double hertz = std::clamp(rate, 30.0, 240.0);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / hertz));
}

Duration primaryScreenFrame() {
    return screenFrame(qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                           ? QGuiApplication::primaryScreen()
                           : nullptr);
}

}  // namespace kesto
