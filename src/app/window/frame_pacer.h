#pragma once

#include <QObject>
#include <optional>

#include "core/support/executor.h"

class QWidget;

namespace kesto {

// Paints a window at most once per frame of its screen. Qt paints a widget
// window in every turn of the loop that asked for an update; in a burst of
// changes (a batch of links coming in, each turn inserting rows and moving
// counts) that is several times per frame the screen can show. A request
// that comes within a frame of the last paint is held until the frame is
// over and then paints everything asked for meanwhile, as the window is
// then; one that comes later paints at once, as before. What is held is
// decided by who asks, never by how: an update() and a widget's own
// repaint() (a button pressed) wait alike, and only code that asks through
// paintNow() paints before it returns.
//
// Main thread only. Times are the main executor's (virtual in tests). Made
// as a child of the window it paces.
class FramePacer : public QObject {
  public:
    FramePacer(QWidget& window, Executor& main);

    // The shortest time between two paints: one frame of the window's
    // screen.
    Duration frame() const;

    // Paints `widget` before it returns, whatever the frame, and starts no
    // frame: for code that must have the paint done when it goes on (a
    // measure of what painting costs).
    static void paintNow(QWidget& widget);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void paintHeld();

    QWidget& m_window;
    Executor& m_executor;
    std::optional<SteadyTime> m_lastPaint;
    TimerHandle m_held;
    bool m_holding = false;
};

}  // namespace kesto
