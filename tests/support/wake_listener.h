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

// Listens on a Unix socket where the application would, and records every
// line written to it: stands in for a running application being woken.
class WakeListener {
  public:
    // Creates the socket's folder (0700) and starts listening.
    explicit WakeListener(std::filesystem::path socketPath);
    ~WakeListener();
    WakeListener(const WakeListener&) = delete;
    WakeListener& operator=(const WakeListener&) = delete;

    // The lines received so far, each without its "\n".
    std::vector<std::string> lines() const;
    // Waits until at least `count` lines arrived; false on time-out.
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
