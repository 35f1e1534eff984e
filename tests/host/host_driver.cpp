/*
 * Starts the host program as a child on two pipes and talks to it in length-prefixed frames. The
 * constructor forks and executes it, write() and sendFrame() fill its standard input, and the read
 * methods go through readBytes(), which stops at a deadline. waitForExit() reaps the child and
 * stores its status and usage, so usage() is empty until that has succeeded. Closing the input is
 * how a caller tells the host that no more will come.
 */
#include "host_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/support/json.h"

extern char** environ;

namespace kesto::test {

using Clock = std::chrono::steady_clock;

HostDriver::HostDriver(std::map<std::string, std::string> environment,
                       const std::filesystem::path& workingDir,
                       const std::filesystem::path& errorFile) {
    // Both pairs are close-on-exec so that the host gets just the two ends duplicated onto 0 and
    // 1. If it inherited the write end of its own input, closing ours would not show it an end of
    // file.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Merged in a map so that an entry of `environment` replaces an inherited one of the same
    // name. All of it is built before the fork, which leaves the child no allocating to do for it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : environment)
        env[k] = v;
    std::vector<std::string> envText;
    for (auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    // These pointers lead into envText, which must stay unchanged until execve has used them.
    std::vector<char*> envp;
    for (auto& s : envText)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves by _exit, so it neither runs the test's exit handlers nor flushes its
    // copied stdio buffers. Status 126 means the setup failed, 127 that the program could not be
    // executed.
    if (m_pid == 0) {
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0)
            ::_exit(126);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (!errorFile.empty()) {
            const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error < 0)
                ::_exit(126);
            ::dup2(error, 2);
        }
        char* argv[] = {const_cast<char*>(KESTO_HOST_PATH),
                        const_cast<char*>("chrome-extension://test/"), nullptr};
        ::execve(KESTO_HOST_PATH, argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // The host may exit before reading everything we send.
    ::signal(SIGPIPE, SIG_IGN);
}

HostDriver::~HostDriver() {
    closeInput();
    if (m_out >= 0)
        ::close(m_out);
    // With both pipes closed the host has two seconds to end by itself. A child already reaped is
    // left alone, because its process id may belong to another process by now.
    if (!m_status && m_pid > 0) {
        if (!waitForExit(std::chrono::seconds(2))) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
}

void HostDriver::write(std::string_view bytes) {
    // A pipe may take just part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
        ssize_t n = ::write(m_in, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the host has gone; tests look at what it said
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string HostDriver::frame(std::string_view body) {
    // The low byte goes first: a body of 15 bytes gets the prefix 0F 00 00 00.
    const auto n = static_cast<uint32_t>(body.size());
    std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    out.append(body);
    return out;
}

void HostDriver::sendFrame(std::string_view body) {
    write(frame(body));
}

void HostDriver::closeInput() {
    if (m_in >= 0) {
        ::close(m_in);
        // Makes a second call, such as the destructor's, do nothing.
        m_in = -1;
    }
}

std::string HostDriver::readBytes(size_t n, Clock::time_point deadline) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        // Rounded down to whole milliseconds, so less than one left counts as time run out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // Asks for no more than is still missing, so the bytes of a following frame stay in the
        // pipe for the next call.
        ssize_t got = ::read(m_out, buffer, std::min(sizeof buffer, n - out.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::optional<Json> HostDriver::readReply(std::chrono::milliseconds timeout) {
    auto text = readReplyText(timeout);
    if (!text)
        return std::nullopt;
    return parseJson(*text);
}

std::optional<std::string> HostDriver::readReplyText(std::chrono::milliseconds timeout) {
    // One deadline covers header and body together. Bytes taken before a timeout are dropped, so
    // the stream is no longer at a frame boundary after that.
    const auto deadline = Clock::now() + timeout;
    std::string header = readBytes(4, deadline);
    if (header.size() < 4)
        return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    const uint32_t n =
        uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    std::string body = readBytes(n, deadline);
    if (body.size() < n)
        return std::nullopt;
    return body;
}

std::string HostDriver::readToEnd(std::chrono::milliseconds timeout) {
    // The count cannot be reached, so the end of the output or the deadline stops the read.
    return readBytes(SIZE_MAX, Clock::now() + timeout);
}

std::optional<int> HostDriver::waitForExit(std::chrono::milliseconds timeout) {
    // A child can be reaped just once; later calls answer from the stored status.
    if (m_status)
        return m_status;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        struct rusage used {};
        pid_t r = ::wait4(m_pid, &status, WNOHANG, &used);
        if (r == m_pid) {
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Linux counts ru_maxrss in units of 1024 bytes. Seconds and microseconds are added up
            // separately: 1 s and 250000 us make 1.25.
            m_usage =
                Usage{static_cast<size_t>(used.ru_maxrss) * 1024,
                      static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                          static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6};
            return m_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace kesto::test
