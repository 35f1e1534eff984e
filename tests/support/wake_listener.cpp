/*
 * Runs a small hand-over server on a Unix socket, with one background thread that accepts clients
 * and serves them one at a time. For each client it checks the greeting, feeds the remaining bytes
 * to a message reader, answers the requests and collects the URLs to open. When the connection
 * ends, those URLs join the shared list under the mutex and waiting callers are woken.
 */
#include "support/wake_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/intake/hand_over.h"
#include "core/support/socket_io.h"

namespace kesto::test {

namespace fs = std::filesystem;

WakeListener::WakeListener(fs::path socketPath) : m_path(std::move(socketPath)) {
    fs::create_directories(m_path.parent_path());
    fs::permissions(m_path.parent_path(), fs::perms::owner_all);
    // A socket file left at this path would make bind fail.
    fs::remove(m_path);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = m_path.string();
    // The path must leave room for its terminating zero, which the copy below includes.
    if (m_fd < 0 || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket failed");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 16) != 0) {
        ::close(m_fd);
        throw std::runtime_error("cannot listen on " + path);
    }
    // Started last, since serve uses the listening socket at once.
    m_thread = std::thread([this] { serve(); });
}

WakeListener::~WakeListener() {
    m_stop = true;
    // serve polls in 50 ms slices, so it soon notices the stop flag; the socket is closed only
    // after the thread has ended.
    m_thread.join();
    ::close(m_fd);
    std::error_code ec;
    fs::remove(m_path, ec);
}

void WakeListener::serve() {
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Each client sends its requests and stops sending; give it a
        // bounded while.
        std::string text;
        HandOver::Reader reader;
        std::vector<std::string> urls;
        bool greeted = false;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_stop && std::chrono::steady_clock::now() < deadline) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            if (!greeted) {
                // The greeting may arrive split over several reads, so text accumulates until it
                // is long enough to compare.
                if (text.size() < HandOver::kGreeting.size())
                    continue;
                if (!text.starts_with(HandOver::kGreeting))
                    break;
                greeted = true;
                // Bytes after the greeting may already belong to the first request and go on to
                // the reader.
                text.erase(0, HandOver::kGreeting.size());
            }
            reader.feed(text);
            text.clear();
            // One read can complete several requests, so the reader is drained before reading
            // again.
            for (auto payload = reader.next(); payload && *payload; payload = reader.next()) {
                auto request = HandOver::parseRequest(**payload);
                if (request && request->command == "open")
                    urls.push_back(*request->argument);
                writeAll(client, HandOver::encode(HandOver::Answer{HandOver::done, ""}));
            }
        }
        ::close(client);
        std::lock_guard lock(m_mutex);
        // Added once per connection, so a waiter sees a client's URLs together, after its socket
        // is closed.
        m_lines.insert(m_lines.end(), urls.begin(), urls.end());
        m_changed.notify_all();
    }
}

std::vector<std::string> WakeListener::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool WakeListener::waitForLines(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_lines.size() >= count; });
}

}  // namespace kesto::test
