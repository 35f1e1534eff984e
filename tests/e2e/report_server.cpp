/*
 * Runs a small HTTP server on a loopback port and keeps the requests it reads, so that a test can
 * wait for one. The constructor binds and listens before it starts the thread, so the port is
 * known and connections can queue once the object exists. That one thread takes a connection,
 * reads a single request, replies and stores it under the mutex, then goes on to the next
 * connection. waitForPost sleeps on the condition variable that each stored request signals. The
 * stop flag is checked between polls of 50 ms.
 */
#include "report_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kesto::test {

using Clock = std::chrono::steady_clock;

ReportServer::ReportServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is still zero, so bind takes a free one; getsockname then writes the chosen
    // port back into addr.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("report server cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

ReportServer::~ReportServer() {
    m_stop = true;
    // The thread polls and accepts on m_fd, so it must have ended before the descriptor is closed.
    m_thread.join();
    ::close(m_fd);
}

void ReportServer::serve() {
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        answer(client);
        ::close(client);
    }
}

void ReportServer::answer(int client) {
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    char buffer[8192];
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!m_stop && Clock::now() < deadline) {
        // The 4 is the blank line's CRLF pair: with headerEnd at 100 and a body of 20 bytes, the
        // request is complete at 124.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
            break;
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
            return;
        data.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos &&
            (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            // Starts after the request line. The last header finds its end at headerEnd itself,
            // and the step of 2 then ends the loop.
            for (size_t line = data.find("\r\n") + 2; line < headerEnd;) {
                size_t end = data.find("\r\n", line);
                std::string header = data.substr(line, end - line);
                for (size_t i = 0; i < header.size() && header[i] != ':'; ++i)
                    header[i] = static_cast<char>(std::tolower(header[i]));
                // The name was lowercased above, so any spelling matches; 15 is the length of the
                // prefix, and strtoul skips the space after it.
                if (header.starts_with("content-length:"))
                    contentLength = std::strtoul(header.c_str() + 15, nullptr, 10);
                line = end + 2;
            }
        }
    }
    if (headerEnd == std::string::npos)
        return;
    Request request;
    const std::string firstLine = data.substr(0, data.find("\r\n"));
    const size_t space1 = firstLine.find(' ');
    const size_t space2 = firstLine.find(' ', space1 + 1);
    request.method = firstLine.substr(0, space1);
    request.target = firstLine.substr(space1 + 1, space2 - space1 - 1);
    request.body = data.substr(headerEnd + 4, contentLength);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
}

std::optional<std::string> ReportServer::waitForPost(const std::string& target,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    // The condition is tested before sleeping, so a POST stored before the call is found at once.
    m_changed.wait_for(lock, timeout, [&] {
        for (const auto& r : m_requests) {
            if (r.method == "POST" && r.target == target) {
                found = r.body;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<ReportServer::Request> ReportServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}  // namespace kesto::test
