#pragma once

#include <functional>

class QMenuBar;
class QWidget;

namespace kesto {

class AppModel;
class SheetWiring;

// The menu bar's commands with their keyboard shortcuts. The list's import and
// export open over `window`; quitting is the start-up's own sequence, and an
// empty `quit` disables its command.
namespace AppCommands {

void install(QMenuBar& bar, AppModel& model, SheetWiring& sheets, QWidget& window,
             std::function<void()> quit);

}  // namespace AppCommands

}  // namespace kesto
