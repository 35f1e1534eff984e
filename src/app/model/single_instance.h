#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/intake/hand_over.h"
#include "core/support/lifetime_guard.h"

class QSocketNotifier;
class QTimer;

namespace kesto {

// One running application per user. The first start takes a lock beside the
// socket and listens on $XDG_RUNTIME_DIR/Kesto/app.sock (folder 0700, socket
// 0600); later starts find the lock taken and talk to it instead. The lock
// file "app.lock" holds the process id of the instance that has it.
//
// The messages are HandOver's: a greeting, then requests ("open URL",
// "raise", "add URL", "pause-all", "resume-all", "status"), each answered
// in order with a code and a text. The requests of one connection are
// handed on in order as they arrive, a bounded number of them unanswered at
// once, and their answers go out in that order however late each comes;
// answers the peer has not read yet wait here, and no further request is
// taken from it meanwhile, so none is ever dropped.
//
// A connection that has not sent a whole request for a few seconds, while
// none of its requests is being answered, is closed. At most
// kMaxConnections are open at once; a new one that comes at the cap closes
// one whose peer has gone, else the one idle longest, and waits in the
// listen queue only when every one is being served. Of these, at most
// kMaxWaiting may wait for an answer that takes its time (an "add" waits
// for the link's probe): a further "add" is answered at once that it was
// not taken, so that slow answers never keep out the verbs and hand-overs
// that are answered at once. When the process is out of descriptors
// accepting pauses a while instead of being retried at once. A link that is
// too long or holds a control character is refused here, before the handler
// sees it; so is anything that is not such a request, after which the
// connection is closed. Main thread.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // Answers a request once; later calls are ignored. Safe to keep after
    // the connection has gone.
    using Reply = std::function<void(int code, const std::string& text)>;
    using Handler = std::function<void(const HandOver::Request& request, Reply reply)>;

    // The folder that holds the socket and the lock must be the caller's.
    explicit SingleInstance(std::filesystem::path socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class LockResult { acquired, held, unusable };
    // Takes the lock: `held` when another start has it; `unusable` when the
    // folder is not safe to use (`error` says why).
    LockResult lock(std::string* error = nullptr);
    // With the lock held: replaces a stale socket and listens.
    bool listen(std::string* error = nullptr);
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // --- the other side (HandOver::exchange talks) -----------------------------
    // Whether something accepts connections on the socket right now.
    static bool answers(const std::filesystem::path& socketPath);

    // Connections open at once: well under the descriptors a desktop session
    // allows a process (1,024), which its downloads need too.
    static constexpr size_t kMaxConnections = 256;
    // Connections waiting for a slow answer; the other places stay free for
    // requests answered at once.
    static constexpr size_t kMaxWaiting = kMaxConnections - 64;

  private:
    struct Connection;
    void acceptPending();
    // Listens again unless waiting out a lack of descriptors, or at the cap
    // with no idle connection to close for a new one.
    void resumeAccepting();
    // The connection idle longest, none when each is being served.
    Connection* oldestIdle() const;
    // Closes the connections whose peer has closed its end while they wait
    // for answers: nobody is left to read those. Whether any went.
    bool closeAbandoned();
    // Connections with a slow request still unanswered.
    size_t waitingSlow() const;
    void readFrom(Connection* connection);
    // Hands on the requests that have arrived, sends the answers that are
    // ready, and reads or writes on when the socket lets it.
    void pump(Connection* connection);
    void serve(Connection* connection);
    // Queues an answer in the place of request `number`.
    void answer(Connection* connection, uint64_t number, int code, const std::string& text);
    // Sends what the peer will take now; false when the connection went.
    bool send(Connection* connection);
    void close(Connection* connection);

    std::filesystem::path m_socketPath;
    int m_lockFd = -1;
    int m_listenFd = -1;
    Handler m_handler;
    std::vector<std::shared_ptr<Connection>> m_connections;
    QSocketNotifier* m_listenNotifier = nullptr;
    // Runs while accepting is paused for lack of descriptors.
    QTimer* m_acceptRetry = nullptr;
    int m_retryMilliseconds = 0;
    // Runs while at the cap with no connection to give way.
    QTimer* m_recheck = nullptr;
    // Answers come back from handlers that may outlive the listener.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
