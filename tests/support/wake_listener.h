#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesto::test {

// Listens on a Unix socket where the application would, takes the hand-over
// messages sent to it, answers each as taken, and records the URLs of the
// "open" requests: stands in for a running application being woken.
class WakeListener {
  public:
    // Creates the socket's folder (0700) and starts listening.
    explicit WakeListener(std::filesystem::path socketPath);
    ~WakeListener();
    WakeListener(const WakeListener&) = delete;
    WakeListener& operator=(const WakeListener&) = delete;

    // The URLs received so far, in order.
    std::vector<std::string> lines() const;
    // Waits until at least `count` URLs arrived; false on time-out.
    bool waitForLines(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void serve();

    std::filesystem::path m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

}  // namespace kesto::test
