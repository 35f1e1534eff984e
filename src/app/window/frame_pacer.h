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
// then; one that comes later paints at once, as before. A repaint() asked
// for by code is never held, nor counted as a frame.
//
// Main thread only. Times are the main executor's (virtual in tests). Made
// as a child of the window it paces.
class FramePacer : public QObject {
  public:
    FramePacer(QWidget& window, Executor& main);

    // The shortest time between two paints: one frame of the window's
    // screen.
    Duration frame() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void paintHeld();

    QWidget& m_window;
    Executor& m_executor;
    std::optional<SteadyTime> m_lastPaint;
    TimerHandle m_held;
    bool m_holding = false;
    bool m_delivering = false;
};

}  // namespace kesto
