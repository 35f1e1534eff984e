#pragma once

namespace kesto {

// What the main window's views ask of windows that live in the sheets layer,
// which they cannot see; start-up wires the real ones. A view given none
// (a test, a benchmark) does nothing on such a request. Main thread.
class WindowRequests {
  public:
    virtual ~WindowRequests() = default;
    virtual void openSettings() = 0;
    virtual void toggleDropPanel() = 0;
};

}  // namespace kesto
