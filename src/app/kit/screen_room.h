#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace kesto::ScreenRoom {

// The frame a window manager puts around a top-level window: known once it
// has framed the window; before that, about what a title bar and borders take.
QMargins frame(const QWidget& window);

// The room windows get on the window's screen: the screen less its panels.
// Invalid when the window has no screen.
QRect room(const QWidget& window);

// `wanted` made small enough that the window with its frame fits the room.
QSize bounded(const QWidget& window, QSize wanted);

// Moves the window so that its frame lies in the room as far as it fits.
void keepOnScreen(QWidget& window);

}  // namespace kesto::ScreenRoom
