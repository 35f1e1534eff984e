/*
 * Starts a program with posix_spawn, sends its output to a log file, and sees that it is stopped
 * and reaped, with loopback helpers for picking a port and testing whether something accepts on
 * it. The constructor builds the argument and environment arrays and spawns; waitForPort and
 * waitForExit then poll, and stop, which the destructor also calls, ends the child. All of them
 * learn about the child through reap, which is the one place that calls waitpid and records the
 * exit status. Once that status is set, the pid is no longer waited on or signalled.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kesto::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Keeps the last `count` bytes, where a failing service usually says why: 5000 bytes with a count
// of 4000 start at offset 1000.
std::string tail(const std::string& text, std::size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // Port 0 lets the kernel choose; getsockname then reads the chosen port back into the same
    // address.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

int connectLoopback(int port) {
    // Close-on-exec keeps the socket from leaking into a child spawned while it is open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool loopbackPortAccepts(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> environment,
                           std::filesystem::path logFile)
    : m_argv(std::move(argv)), m_logFile(std::move(logFile)) {
    if (m_argv.empty()) {
        throw std::runtime_error("ChildProcess: empty command");
    }
    if (::access(m_argv[0].c_str(), X_OK) != 0) {
        throw std::runtime_error("ChildProcess: " + m_argv[0] +
                                 " is missing or not executable (run scripts/install-deps.sh)");
    }

    // A map gives one entry per name, so a value from `environment` replaces the inherited one
    // instead of standing beside it as a duplicate.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c". An entry
        // without '=' is dropped.
        auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
    }
    for (auto& [key, value] : environment) {
        merged[key] = value;
    }
    std::vector<std::string> envStrings;
    for (auto& [key, value] : merged) {
        envStrings.push_back(key + "=" + value);
    }
    // Holds pointers into envStrings, so it is filled only once that vector is complete; growing
    // it later could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& text : envStrings) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& text : m_argv) {
        args.push_back(text.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order added: descriptor 1 must already be the log when 2 is made a
    // copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a terminal's Ctrl-C reaches the test first and the
    // destructor still runs; and a clean signal mask whatever the test runner blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without these flags the mask and process group set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // posix_spawn returns the error number itself, which is why strerror gets `error` and not
    // errno.
    int error = ::posix_spawn(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        m_pid = -1;
        throw std::runtime_error("ChildProcess: cannot start " + m_argv[0] + ": " +
                                 std::strerror(error));
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

std::string ChildProcess::logText() const {
    std::ifstream in(m_logFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when there is nothing left to wait for; with `block` false it only looks and returns at
// once. A child can be waited for once, so the status is kept for later callers.
bool ChildProcess::reap(bool block) {
    if (m_pid < 0 || m_exitStatus) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid) {
        // A child killed by SIGKILL (9) gives 137, as a shell would report it.
        m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    // waitpid itself failed, so no status can be had; recording -1 ends the polling loops.
    if (result < 0) {
        m_exitStatus = -1;
        return true;
    }
    return false;
}

bool ChildProcess::running() {
    return m_pid >= 0 && !reap(false);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the clock, so even a zero timeout notices one that has already
    // exited.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_exitStatus;
}

void ChildProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (loopbackPortAccepts(port)) {
            return;
        }
        // running() reaps an exited child, which fills in the status used in the message.
        if (!running()) {
            throw std::runtime_error(m_argv[0] + " exited (status " +
                                     std::to_string(m_exitStatus.value_or(-1)) +
                                     ") before accepting on port " + std::to_string(port) +
                                     "; log:\n" + tail(logText(), 4000));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(m_argv[0] + " did not accept on port " + std::to_string(port) +
                                     " in time; log:\n" + tail(logText(), 4000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::signal(int signalNumber) {
    // After reaping, the kernel may give the pid to another process, so nothing is sent then.
    if (m_pid >= 0 && !m_exitStatus) {
        ::kill(m_pid, signalNumber);
    }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid < 0 || reap(false)) {
        return;
    }
    // The whole process group: services such as dbus-run-session start children of their
    // own, which must not outlive the test.
    ::kill(-m_pid, SIGTERM);
    ::kill(-m_pid, SIGCONT);  // a stopped child acts on SIGTERM only once it runs again
    if (!waitForExit(grace)) {
        ::kill(-m_pid, SIGKILL);
        // Blocks, since SIGKILL cannot be caught or ignored, and leaves no zombie behind.
        reap(true);
    }
}

}  // namespace kesto::test
