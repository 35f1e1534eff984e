#include "app/model/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/support/socket_io.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// A peer that says nothing useful for this long is dropped.
constexpr int kIdleMilliseconds = 10'000;

bool isVerb(std::string_view word) {
    return word == "add" || word == "pause-all" || word == "resume-all" || word == "status";
}

std::string_view firstWord(std::string_view line) {
    return line.substr(0, line.find(' '));
}

// The folder must be a real folder of ours that nobody else can enter: the
// socket's permissions alone do not stop a planted folder or a symlink.
bool makePrivateFolder(const fs::path& folder, std::string* error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error)
            *error = folder.string() + " is not a folder owned by this user";
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        if (error)
            *error = "cannot make " + folder.string() + " private";
        return false;
    }
    return true;
}

bool fillAddress(const fs::path& path, sockaddr_un& address) {
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int connectTo(const fs::path& path) {
    sockaddr_un address{};
    if (!fillAddress(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

}  // namespace

struct SingleInstance::Connection {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> idle;
    std::string buffer;
    bool waiting = false;  // a verb is being answered
    bool closed = false;
};

SingleInstance::SingleInstance(fs::path socketPath, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    while (!m_connections.empty())
        close(m_connections.back().get());
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        // Only the lock holder ever listens, so the file is ours to remove.
        ::unlink(m_socketPath.c_str());
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

SingleInstance::LockResult SingleInstance::lock(std::string* error) {
    const fs::path folder = m_socketPath.parent_path();
    // The fallback runtime folder under /tmp needs the same care as our own.
    if (!makePrivateFolder(folder.parent_path(), nullptr) &&
        !fs::is_directory(folder.parent_path())) {
        if (error)
            *error = "no runtime folder " + folder.parent_path().string();
        return LockResult::unusable;
    }
    if (!makePrivateFolder(folder, error))
        return LockResult::unusable;
    const fs::path lockPath = folder / "app.lock";
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        if (error)
            *error = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
        return LockResult::unusable;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(m_lockFd);
        m_lockFd = -1;
        if (error)
            *error = "another instance holds " + lockPath.string();
        return reason == EWOULDBLOCK ? LockResult::held : LockResult::unusable;
    }
    // Who holds it, for people and scripts that need to find the instance.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_lockFd, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(m_lockFd, pid.data(), pid.size(), 0);
    }
    return LockResult::acquired;
}

bool SingleInstance::listen(std::string* error) {
    if (m_lockFd < 0 || m_listenFd >= 0)
        return m_listenFd >= 0;
    sockaddr_un address{};
    if (!fillAddress(m_socketPath, address)) {
        if (error)
            *error = "socket path too long: " + m_socketPath.string();
        return false;
    }
    // Holding the lock means no live instance listens: a socket file left
    // here is a crashed run's.
    ::unlink(m_socketPath.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Created user-only from the start, not chmod-ed afterwards.
    const mode_t old = ::umask(0177);
    const bool bound =
        m_listenFd >= 0 &&
        ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(m_listenFd, 16) != 0) {
        if (error)
            *error = "cannot listen on " + m_socketPath.string() + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    auto* notifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { acceptPending(); });
    return true;
}

void SingleInstance::acceptPending() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The folder already keeps others out; the peer's uid is checked
        // all the same, as the socket carries commands.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(connection->notifier.get(), &QSocketNotifier::activated, this,
                [this, raw] { readFrom(raw); });
        connection->idle = std::make_unique<QTimer>();
        connection->idle->setSingleShot(true);
        connect(connection->idle.get(), &QTimer::timeout, this, [this, raw] {
            if (!raw->waiting)
                close(raw);
        });
        connection->idle->start(kIdleMilliseconds);
        m_connections.push_back(std::move(connection));
    }
}

void SingleInstance::readFrom(Connection* connection) {
    char chunk[4096];
    bool ended = false;
    for (;;) {
        const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            connection->buffer.append(chunk, static_cast<size_t>(n));
            if (connection->buffer.size() > kMaxLine * 4)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    // Whole lines only; one verb per connection, nothing after it.
    size_t start = 0;
    for (size_t end;
         !connection->waiting && (end = connection->buffer.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = connection->buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (isVerb(firstWord(line))) {
            connection->waiting = true;
            connection->notifier->setEnabled(false);
            QPointer<SingleInstance> self(this);
            std::weak_ptr<Connection> weak;
            for (auto& owned : m_connections)
                if (owned.get() == connection)
                    weak = owned;
            auto answered = std::make_shared<bool>(false);
            Reply reply = [self, weak, answered](int code, const std::string& text) {
                if (*answered)
                    return;
                *answered = true;
                auto alive = weak.lock();
                if (!self || !alive || alive->closed)
                    return;
                std::string flat = text;
                std::replace(flat.begin(), flat.end(), '\n', ' ');
                writeAll(alive->fd, std::to_string(code) + " " + flat + "\n");
                self->close(alive.get());
            };
            if (m_handler)
                m_handler(line, reply);
            else
                reply(1, "");
            return;
        }
        if (m_handler)
            m_handler(line, [](int, const std::string&) {});
        if (connection->closed)
            return;
    }
    connection->buffer.erase(0, start);
    if (connection->waiting)
        return;
    if (ended || connection->buffer.size() > kMaxLine)
        close(connection);
}

void SingleInstance::close(Connection* connection) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it == m_connections.end())
        return;
    auto owned = std::move(*it);
    m_connections.erase(it);
    owned->closed = true;
    // Closing may happen inside the notifier's own signal.
    owned->notifier->setEnabled(false);
    owned->notifier.release()->deleteLater();
    owned->idle->stop();
    owned->idle.release()->deleteLater();
    ::close(owned->fd);
    owned->fd = -1;
}

bool SingleInstance::send(const fs::path& socketPath, const std::vector<std::string>& lines) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return false;
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const bool ok = writeAll(fd, text);
    ::close(fd);
    return ok;
}

std::optional<SingleInstance::Answer> SingleInstance::ask(const fs::path& socketPath,
                                                          const std::string& line,
                                                          std::chrono::milliseconds timeout) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return std::nullopt;
    if (!writeAll(fd, line + "\n")) {
        ::close(fd);
        return std::nullopt;
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waitFor{fd, POLLIN, 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(chunk, static_cast<size_t>(n));
        if (received.size() > kMaxLine)
            break;
    }
    ::close(fd);
    const size_t newline = received.find('\n');
    if (newline == std::string::npos)
        return std::nullopt;
    received.resize(newline);
    const size_t space = received.find(' ');
    const std::string code = received.substr(0, space);
    if (code != "0" && code != "1" && code != "2")
        return std::nullopt;
    return Answer{code[0] - '0', space == std::string::npos ? "" : received.substr(space + 1)};
}

bool SingleInstance::answers(const fs::path& socketPath) {
    const int fd = connectTo(socketPath);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace kesto
