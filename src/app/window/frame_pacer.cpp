#include "app/window/frame_pacer.h"

#include "app/base/screen_frame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScopedValueRollback>
#include <QWidget>

namespace kesto {

namespace {

// Set while the pacer's own paths send an update request: that one passes.
bool g_passing = false;

}  // namespace

FramePacer::FramePacer(QWidget& window, Executor& main)
    : QObject(&window), m_window(window), m_executor(main) {
    window.installEventFilter(this);
}

Duration FramePacer::frame() const {
    return screenFrame(m_window.screen());
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    // The window's backing store asks for one update at a time and asks
    // again only once it has painted: a request held here keeps the rest
    // gathering in it.
    if (watched != &m_window || event->type() != QEvent::UpdateRequest || g_passing) {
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
    const QScopedValueRollback passing(g_passing, true);
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&m_window, &request);
}

void FramePacer::paintNow(QWidget& widget) {
    const QScopedValueRollback passing(g_passing, true);
    widget.repaint();
}

}  // namespace kesto
