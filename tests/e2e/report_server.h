#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesto::test {

// A loopback HTTP endpoint that answers every request with an empty 200 and
// keeps what was sent: where the browser-side test script reports.
class ReportServer {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    ReportServer();
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    int port() const { return m_port; }
    // The body of the first POST to `target`, waiting up to `timeout`.
    std::optional<std::string> waitForPost(const std::string& target,
                                           std::chrono::milliseconds timeout);
    std::vector<Request> requests() const;

  private:
    void serve();
    void answer(int client);

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

}  // namespace kesto::test
