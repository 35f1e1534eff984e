#pragma once

namespace kesto {

// The whole program behind main(): arguments, the single instance, the
// model, the window, the tray and the quit order. Returns the exit status.
int runKestoApp(int argc, char** argv);

}  // namespace kesto
