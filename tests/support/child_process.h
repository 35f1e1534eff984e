#pragma once

// A service started by a test: a child process whose output goes to a log file,
// stopped (SIGTERM, then SIGKILL after a grace period) and reaped on destruction.
//
//   kesto::test::TempDir dir;
//   int port = kesto::test::freeLoopbackPort();
//   kesto::test::ChildProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
//                                    std::to_string(port)},
//                                   {}, dir.path() / "microsocks.log");
//   proxy.waitForPort(port);   // throws with the log's tail when it never accepts
//
// A missing binary is an error (std::runtime_error), never a reason to skip.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kesto::test {

// A TCP port on 127.0.0.1 that was free a moment ago (the OS chose it).
int freeLoopbackPort();

// A blocking TCP socket connected to 127.0.0.1:port, or -1 when nothing accepts there.
// The caller closes it.
int connectLoopback(int port);

// True when something accepts a TCP connection on 127.0.0.1:port right now.
bool loopbackPortAccepts(int port);

class ChildProcess {
  public:
    // argv[0] must be a path to the program. `environment` is added to (and overrides)
    // the test's own environment. Standard output and error both go to `logFile`
    // (appended). Throws std::runtime_error when the program cannot be started.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                 std::filesystem::path logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_pid; }
    const std::filesystem::path& logFile() const { return m_logFile; }
    std::string logText() const;

    // Waits until 127.0.0.1:port accepts a connection. Throws std::runtime_error, with the
    // log's tail, when the child exits first or the time runs out.
    void waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the child to exit on its own; its exit status (128 + signal when killed),
    // or nothing when it is still running after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    bool running();

    // Sends a signal (SIGKILL to simulate a crash, SIGSTOP to freeze); does not reap.
    void signal(int signalNumber);

    // SIGTERM to the child's process group (it has its own), then SIGKILL after `grace`;
    // reaps the child. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  private:
    bool reap(bool block);

    std::vector<std::string> m_argv;
    std::filesystem::path m_logFile;
    int m_pid = -1;
    std::optional<int> m_exitStatus;
};

}  // namespace kesto::test
