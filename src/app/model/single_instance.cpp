#include "app/model/single_instance.h"

#include <fcntl.h>
#include <poll.h>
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
#include <deque>

#include "core/model/localization.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// A peer that sends no whole request for this long, while none of its
// requests is being answered, only holds a place: it is dropped. Clients
// send everything as soon as they are connected.
constexpr int kFrameMilliseconds = 3'000;
// Read no further ahead of the requests being served than this.
constexpr size_t kReadAhead = 2 * HandOver::kMaxPayload;
// Requests of one connection handed on and not answered yet: enough that a
// long hand-over is not taken one round trip at a time. Links handed over
// are answered once the list holding them is on disk, and those handed on
// together share one write: 10,000 links wait for five writes, not forty.
constexpr size_t kMaxUnanswered = 2048;
// Answers the peer has not taken yet; past this no further request is
// taken from it until it reads.
constexpr size_t kMaxUnsent = 64 * 1024;
// Out of descriptors, the pending connection stays queued and the listening
// socket stays readable: accepting pauses this long, doubling to the most.
constexpr int kFirstRetryMilliseconds = 100;
constexpr int kMostRetryMilliseconds = 1600;
// At the cap with every connection being served, a look this often for
// callers that have gone.
constexpr int kRecheckMilliseconds = 500;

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
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    std::unique_ptr<QTimer> idle;
    std::string greeting;  // the first bytes, until they are the whole greeting
    HandOver::Reader reader;
    // The answers to the requests handed on, in request order; each empty
    // until given. The first is that of request `firstUnanswered`.
    std::deque<std::optional<std::string>> answers;
    uint64_t firstUnanswered = 0;
    uint64_t nextRequest = 0;
    // Slow requests (adds) handed on and not answered yet.
    size_t slowUnanswered = 0;
    // Answers in order, not yet taken by the peer.
    std::string unsent;
    // When a whole request last came or an answer last went: who has been
    // idle longest gives way first.
    std::chrono::steady_clock::time_point lastProgress;
    bool pumping = false;
    bool pumpAgain = false;
    bool ended = false;   // the peer sends nothing more
    bool broken = false;  // the stream cannot be followed: nothing more is read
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
    // A burst of callers (a script's adds, a file manager's many files)
    // waits in the queue rather than in a connect that gives up.
    if (!bound || ::listen(m_listenFd, SOMAXCONN) != 0) {
        if (error)
            *error = "cannot listen on " + m_socketPath.string() + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, [this] { acceptPending(); });
    m_acceptRetry = new QTimer(this);
    m_acceptRetry->setSingleShot(true);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] { resumeAccepting(); });
    m_recheck = new QTimer(this);
    m_recheck->setSingleShot(true);
    connect(m_recheck, &QTimer::timeout, this, [this] {
        closeAbandoned();
        resumeAccepting();
    });
    return true;
}

void SingleInstance::resumeAccepting() {
    if (!m_listenNotifier || m_acceptRetry->isActive())
        return;
    if (m_connections.size() < kMaxConnections || oldestIdle()) {
        m_listenNotifier->setEnabled(true);
        return;
    }
    // Every place is being served: callers that gave up waiting leave
    // places that only a look tells.
    if (!m_recheck->isActive())
        m_recheck->start(kRecheckMilliseconds);
}

SingleInstance::Connection* SingleInstance::oldestIdle() const {
    Connection* oldest = nullptr;
    for (const auto& connection : m_connections) {
        if (connection->answers.empty() &&
            (!oldest || connection->lastProgress < oldest->lastProgress))
            oldest = connection.get();
    }
    return oldest;
}

bool SingleInstance::closeAbandoned() {
    std::vector<Connection*> gone;
    for (const auto& connection : m_connections) {
        // Its peer has sent everything and waits: a hang-up shows only as
        // such, not as data to read.
        if (!connection->ended || connection->answers.empty())
            continue;
        pollfd state{connection->fd, 0, 0};
        if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)))
            gone.push_back(connection.get());
    }
    for (Connection* connection : gone)
        close(connection);
    return !gone.empty();
}

size_t SingleInstance::waitingSlow() const {
    return static_cast<size_t>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [](const auto& connection) { return connection->slowUnanswered > 0; }));
}

void SingleInstance::acceptPending() {
    for (;;) {
        // The notifier is level-triggered: whatever stays queued while
        // accepting cannot go on must not wake it again at once.
        bool full = m_connections.size() >= kMaxConnections;
        if (full && closeAbandoned())
            full = m_connections.size() >= kMaxConnections;
        if (full && !oldestIdle()) {
            m_listenNotifier->setEnabled(false);
            resumeAccepting();
            return;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_retryMilliseconds = m_retryMilliseconds == 0 ? kFirstRetryMilliseconds
                                                               : std::min(2 * m_retryMilliseconds,
                                                                          kMostRetryMilliseconds);
                m_listenNotifier->setEnabled(false);
                m_acceptRetry->start(m_retryMilliseconds);
            }
            return;
        }
        m_retryMilliseconds = 0;
        // The folder already keeps others out; the peer's uid is checked
        // all the same, as the socket carries commands.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        // Idle connections cannot keep a caller out: the one idle longest
        // gives way.
        if (full)
            close(oldestIdle());
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->lastProgress = std::chrono::steady_clock::now();
        Connection* raw = connection.get();
        connection->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(connection->readable.get(), &QSocketNotifier::activated, this,
                [this, raw] { readFrom(raw); });
        connection->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connection->writable->setEnabled(false);
        connect(connection->writable.get(), &QSocketNotifier::activated, this,
                [this, raw] { pump(raw); });
        connection->idle = std::make_unique<QTimer>();
        connection->idle->setSingleShot(true);
        connect(connection->idle.get(), &QTimer::timeout, this, [this, raw] {
            // A request being answered (a probe takes its time) keeps the
            // connection; silence, or answers left unread, do not.
            if (!raw->answers.empty() && raw->unsent.empty())
                return;
            close(raw);
        });
        connection->idle->start(kFrameMilliseconds);
        m_connections.push_back(std::move(connection));
    }
}

void SingleInstance::readFrom(Connection* connection) {
    char chunk[4096];
    // The rest waits in the socket until what was read is served.
    while (connection->reader.buffered() < kReadAhead) {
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
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        connection->ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    pump(connection);
}

void SingleInstance::pump(Connection* connection) {
    // Held here, so that a close on the way does not free it under us.
    std::shared_ptr<Connection> keep;
    for (auto& owned : m_connections)
        if (owned.get() == connection)
            keep = owned;
    if (!keep)
        return;
    // An answer given while requests are being handed on is picked up by
    // the round under way.
    if (connection->pumping) {
        connection->pumpAgain = true;
        return;
    }
    connection->pumping = true;
    do {
        connection->pumpAgain = false;
        serve(connection);
        if (connection->closed)
            return;
        while (!connection->answers.empty() && connection->answers.front()) {
            connection->unsent += *connection->answers.front();
            connection->answers.pop_front();
            ++connection->firstUnanswered;
        }
        if (!send(connection))
            return;
    } while (connection->pumpAgain);
    connection->pumping = false;

    if ((connection->ended || connection->broken) && connection->answers.empty() &&
        connection->unsent.empty()) {
        close(connection);
        return;
    }
    connection->readable->setEnabled(!connection->ended && !connection->broken &&
                                     connection->reader.buffered() < kReadAhead);
    connection->writable->setEnabled(!connection->unsent.empty());
    // A connection that fell idle may give way to one waiting.
    resumeAccepting();
}

void SingleInstance::serve(Connection* connection) {
    while (!connection->broken && connection->answers.size() < kMaxUnanswered &&
           connection->unsent.size() < kMaxUnsent) {
        auto next = connection->reader.next();
        if (!next || (!*next && connection->ended && !connection->reader.empty())) {
            // The stream cannot be followed past this point (or a request
            // was cut off by its end, and is not run): say why, then end it
            // once the answers before are out.
            const uint64_t number = connection->nextRequest++;
            connection->answers.emplace_back();
            answer(connection, number, HandOver::refused,
                   !next && next.error() == HandOver::Reader::Error::tooLong
                       ? L("Link dài quá — tối đa %@ byte.", HandOver::kMaxArgument)
                       : L("Yêu cầu không hợp lệ."));
            connection->broken = true;
            return;
        }
        if (!*next)
            return;
        connection->lastProgress = std::chrono::steady_clock::now();
        connection->idle->start(kFrameMilliseconds);
        const uint64_t number = connection->nextRequest++;
        connection->answers.emplace_back();
        const auto request = HandOver::parseRequest(**next);
        if (!request) {
            // A command of a newer client: its frame ends where it says.
            answer(connection, number, HandOver::refused, L("Yêu cầu không hợp lệ."));
            continue;
        }
        if (request->argument && request->argument->size() > HandOver::kMaxArgument) {
            answer(connection, number, HandOver::refused,
                   L("Link dài quá — tối đa %@ byte.", HandOver::kMaxArgument));
            continue;
        }
        // A line break inside a link once ran what followed it as a command;
        // no link needs one.
        if (request->argument && HandOver::hasControlCharacter(*request->argument)) {
            answer(connection, number, HandOver::refused,
                   L("Link có ký tự điều khiển (như dấu xuống dòng) — không nhận."));
            continue;
        }
        // An add waits for its link's probe, which may take minutes behind
        // others on a silent server; the callers waiting so hold places that
        // the verbs answered at once must always find free.
        const bool slow = request->command == "add";
        if (slow && connection->slowUnanswered == 0 && waitingSlow() >= kMaxWaiting) {
            closeAbandoned();
            if (connection->closed)
                return;
            if (waitingSlow() >= kMaxWaiting) {
                answer(connection, number, HandOver::failed,
                       L("Mirelund đang chờ dò %@ link khác — link này chưa được nhận; hãy thử "
                         "lại sau.",
                         kMaxWaiting));
                continue;
            }
        }
        if (slow)
            ++connection->slowUnanswered;
        std::weak_ptr<Connection> weak;
        for (auto& owned : m_connections)
            if (owned.get() == connection)
                weak = owned;
        auto answered = std::make_shared<bool>(false);
        Reply reply = [this, here = m_lifetime.watch(), weak, number, answered, slow](
                          int code, const std::string& text) {
            if (*answered)
                return;
            *answered = true;
            auto alive = weak.lock();
            if (!here || !alive || alive->closed)
                return;
            if (slow)
                --alive->slowUnanswered;
            answer(alive.get(), number, code, text);
            pump(alive.get());
        };
        if (m_handler)
            m_handler(*request, reply);
        else
            reply(HandOver::failed, "");
        if (connection->closed)
            return;
    }
}

void SingleInstance::answer(Connection* connection, uint64_t number, int code,
                            const std::string& text) {
    if (connection->closed || number < connection->firstUnanswered ||
        number - connection->firstUnanswered >= connection->answers.size())
        return;
    connection->answers[number - connection->firstUnanswered] =
        HandOver::encode(HandOver::Answer{code, text});
}

bool SingleInstance::send(Connection* connection) {
    while (!connection->unsent.empty()) {
        const ssize_t n = ::send(connection->fd, connection->unsent.data(),
                                 connection->unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            connection->unsent.erase(0, static_cast<size_t>(n));
            connection->lastProgress = std::chrono::steady_clock::now();
            connection->idle->start(kFrameMilliseconds);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Full for now: the write notifier says when it takes more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The peer has gone: nobody is left to answer.
        close(connection);
        return false;
    }
    return true;
}

void SingleInstance::close(Connection* connection) {
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [connection](const auto& c) { return c.get() == connection; });
    if (it == m_connections.end())
        return;
    auto owned = std::move(*it);
    m_connections.erase(it);
    owned->closed = true;
    // Closing may happen inside the notifiers' own signals.
    owned->readable->setEnabled(false);
    owned->readable.release()->deleteLater();
    owned->writable->setEnabled(false);
    owned->writable.release()->deleteLater();
    owned->idle->stop();
    owned->idle.release()->deleteLater();
    ::close(owned->fd);
    owned->fd = -1;
    resumeAccepting();
}

bool SingleInstance::answers(const fs::path& socketPath) {
    const int fd = HandOver::connectTo(socketPath);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace kesto
