#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace kesto {

// A thread of its own, for work that waits for as long as its owner lives (a
// watch on the network and the power supply): everything that ends goes to
// the BackgroundWork pool instead, which is bounded. Named, so that it can be
// told apart in a debugger or top.
//
// Threads: construct, requestStop(), join() and destroy on the owner's
// thread; `body` runs on the new one and should return once its stop token
// is set (or once the owner has told it otherwise). Destroying a running
// thread asks it to stop and joins it.
class NamedThread {
  public:
    NamedThread() = default;
    // `name` at most 15 characters, as the kernel keeps no more.
    NamedThread(const char* name, std::function<void(std::stop_token)> body);
    NamedThread(NamedThread&&) noexcept = default;
    // The thread replaced is stopped and joined first.
    NamedThread& operator=(NamedThread&&) noexcept = default;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread() = default;

    // Started and not yet joined.
    bool running() const { return m_thread.joinable(); }
    void requestStop() { m_thread.request_stop(); }
    // Waits for the body to return; nothing when none runs.
    void join();

  private:
    std::jthread m_thread;
};

}  // namespace kesto
