#include "app/window/frame_pacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdint>

namespace kesto {

namespace {

// Qt posts the update request of update(), made with new, and sends the one
// of repaint(), made on the stack of the code that asks: only the first is
// paced, a repaint() still paints before it returns and starts no frame.
bool sentFromThisStack(const QEvent* event) {
    const char here = 0;
    const auto distance =
        reinterpret_cast<std::intptr_t>(event) - reinterpret_cast<std::intptr_t>(&here);
    return distance > 0 && distance < (std::intptr_t{1} << 20);
}

}  // namespace

FramePacer::FramePacer(QWidget& window, Executor& main)
    : QObject(&window), m_window(window), m_executor(main) {
    window.installEventFilter(this);
}

Duration FramePacer::frame() const {
    const QScreen* screen = m_window.screen();
    const double rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    // A screen that claims too little or too much paces as a common one.
    const double hertz = std::clamp(rate, 30.0, 240.0);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / hertz));
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    // The window's backing store asks for one update at a time and asks
    // again only once it has painted: a request held here keeps the rest
    // gathering in it.
    if (watched != &m_window || event->type() != QEvent::UpdateRequest || m_delivering) {
        return false;
    }
    if (sentFromThisStack(event)) {
        return false;
    }
    if (m_holding) {
        return true;
    }
    const SteadyTime now = m_executor.now();
    const Duration frame = this->frame();
    if (!m_lastPaint || now - *m_lastPaint >= frame) {
        m_lastPaint = now;
        return false;
    }
    m_holding = true;
    m_held = m_executor.after(*m_lastPaint + frame - now, [this] { paintHeld(); });
    return true;
}

void FramePacer::paintHeld() {
    m_holding = false;
    m_lastPaint = m_executor.now();
    m_delivering = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&m_window, &request);
    m_delivering = false;
}

}  // namespace kesto
