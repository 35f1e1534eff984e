#pragma once

#include "core/support/executor.h"

class QScreen;

namespace kesto {

// One frame of a screen: the shortest time between two paints that a person
// can tell apart there, and so the spacing of anything that only shows on
// it. A screen that reports no rate, or one out of the common range, counts
// as a common one. Main thread only (QScreen).
Duration screenFrame(const QScreen* screen);

// The frame of the primary screen, or of a common one when there is none
// (offscreen, or before the first screen is known).
Duration primaryScreenFrame();

}  // namespace kesto
