#include "app/model/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/model/localization.h"
#include "core/support/socket_io.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// A peer that says nothing useful for this long is dropped.
constexpr int kIdleMilliseconds = 10'000;
// Read no further ahead of the requests being served than this.
constexpr size_t kReadAhead = 2 * HandOver::kMaxPayload;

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

}  // namespace

struct SingleInstance::Connection {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> idle;
    std::string greeting;  // the first bytes, until they are the whole greeting
    HandOver::Reader reader;
    bool waiting = false;  // a request is being answered
    bool serving = false;  // inside serve(), which goes on by itself after an answer
    bool ended = false;    // the peer sends nothing more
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
    size_t taken = 0;
    for (;;) {
        const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            std::string_view bytes(chunk, static_cast<size_t>(n));
            if (connection->greeting.size() < HandOver::kGreeting.size()) {
                const size_t part = std::min(
                    bytes.size(), HandOver::kGreeting.size() - connection->greeting.size());
                connection->greeting.append(bytes.substr(0, part));
                // Not a client of these messages (an older one sends bare
                // lines): nothing it sent may run.
                if (!HandOver::kGreeting.starts_with(connection->greeting)) {
                    close(connection);
                    return;
                }
                bytes.remove_prefix(part);
            }
            connection->reader.feed(bytes);
            taken += bytes.size();
            // The rest waits in the socket until these are served.
            if (taken > kReadAhead)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        connection->ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    serve(connection);
}

void SingleInstance::serve(Connection* connection) {
    // Held here, so that a close while serving does not free it under us.
    std::shared_ptr<Connection> keep;
    for (auto& owned : m_connections)
        if (owned.get() == connection)
            keep = owned;
    if (!keep)
        return;
    connection->serving = true;
    while (!connection->waiting && !connection->closed) {
        auto next = connection->reader.next();
        if (!next) {
            // The stream cannot be followed past this point: say why, then end it.
            answer(connection, HandOver::refused,
                   next.error() == HandOver::Reader::Error::tooLong
                       ? L("Link dài quá — tối đa %@ byte.", HandOver::kMaxArgument)
                       : L("Yêu cầu không hợp lệ."));
            close(connection);
            return;
        }
        if (!*next)
            break;
        const auto request = HandOver::parseRequest(**next);
        if (!request) {
            // A command of a newer client: its frame ends where it says.
            answer(connection, HandOver::refused, L("Yêu cầu không hợp lệ."));
            continue;
        }
        if (request->argument && request->argument->size() > HandOver::kMaxArgument) {
            answer(connection, HandOver::refused,
                   L("Link dài quá — tối đa %@ byte.", HandOver::kMaxArgument));
            continue;
        }
        // A line break inside a link once ran what followed it as a command;
        // no link needs one.
        if (request->argument && HandOver::hasControlCharacter(*request->argument)) {
            answer(connection, HandOver::refused,
                   L("Link có ký tự điều khiển (như dấu xuống dòng) — không nhận."));
            continue;
        }
        connection->waiting = true;
        connection->notifier->setEnabled(false);
        std::weak_ptr<Connection> weak = keep;
        auto answered = std::make_shared<bool>(false);
        Reply reply = [this, here = m_lifetime.watch(), weak, answered](int code,
                                                                        const std::string& text) {
            if (*answered)
                return;
            *answered = true;
            auto alive = weak.lock();
            if (!here || !alive || alive->closed)
                return;
            answer(alive.get(), code, text);
            alive->waiting = false;
            // An answer given later, from the event loop, picks up the rest.
            if (!alive->serving)
                serve(alive.get());
        };
        if (m_handler)
            m_handler(*request, reply);
        else
            reply(HandOver::failed, "");
    }
    connection->serving = false;
    if (connection->closed || connection->waiting)
        return;
    if (connection->ended) {
        // A request cut off by the end of the stream is not run.
        if (!connection->reader.empty())
            answer(connection, HandOver::refused, L("Yêu cầu không hợp lệ."));
        close(connection);
        return;
    }
    connection->notifier->setEnabled(true);
}

void SingleInstance::answer(Connection* connection, int code, const std::string& text) {
    if (connection->closed)
        return;
    writeAll(connection->fd, HandOver::encode(HandOver::Answer{code, text}));
    // The idle limit counts from the last thing said.
    connection->idle->start(kIdleMilliseconds);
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

bool SingleInstance::answers(const fs::path& socketPath) {
    const int fd = HandOver::connectTo(socketPath);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace kesto
