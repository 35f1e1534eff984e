/*
 * Fits windows, frame included, into the available area of their screen. bounded limits a size and
 * keepOnScreen corrects a position; both take the area from room and change nothing when it is
 * invalid.
 */
#include "app/kit/screen_room.h"

#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace kesto::ScreenRoom {

QMargins frame(const QWidget& window) {
    if (const QWindow* handle = window.windowHandle(); handle && handle->isVisible()) {
        const QMargins known = handle->frameMargins();
        // All-zero margins count as not known yet and fall through to the estimate.
        if (!known.isNull())
            return known;
    }
    return {4, 36, 4, 4};
}

QRect room(const QWidget& window) {
    const QScreen* shown = window.screen();
    return shown ? shown->availableGeometry() : QRect();
}

QSize bounded(const QWidget& window, QSize wanted) {
    const QRect area = room(window);
    if (!area.isValid())
        return wanted;
    const QMargins around = frame(window);
    // An area of 1000 by 700 with the estimated frame leaves 992 by 660.
    return wanted.boundedTo(QSize(area.width() - around.left() - around.right(),
                                  area.height() - around.top() - around.bottom()));
}

void keepOnScreen(QWidget& window) {
    const QRect area = room(window);
    const QRect whole = window.frameGeometry();
    if (!area.isValid() || area.contains(whole))
        return;
    // QRect's right() is left + width - 1, hence the + 1. The inner max keeps the upper bound from
    // dropping below the lower, which std::clamp forbids; a window too large for the area lands on
    // its left or top edge.
    window.move(std::clamp(whole.left(), area.left(),
                           std::max(area.left(), area.right() + 1 - whole.width())),
                std::clamp(whole.top(), area.top(),
                           std::max(area.top(), area.bottom() + 1 - whole.height())));
}

}  // namespace kesto::ScreenRoom
