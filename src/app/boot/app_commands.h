#pragma once

#include <functional>

class QMenuBar;

namespace kesto {

class AppModel;

// The menu bar's commands with their keyboard shortcuts. What lives in the
// window and sheet code comes in through the hooks, so the shell does not
// depend on it; a hook left empty disables its command.
namespace AppCommands {

struct Hooks {
    std::function<void()> importList;
    std::function<void()> exportList;
    std::function<void()> toggleDropBasket;
    std::function<void()> showSettings;
    std::function<void()> quit;
};

void install(QMenuBar& bar, AppModel& model, Hooks hooks);

}  // namespace AppCommands

}  // namespace kesto
