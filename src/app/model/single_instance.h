#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/lifetime_guard.h"
#include "core/intake/hand_over.h"

namespace kesto {

// One running application per user. The first start takes a lock beside the
// socket and listens on $XDG_RUNTIME_DIR/Kesto/app.sock (folder 0700, socket
// 0600); later starts find the lock taken and talk to it instead. The lock
// file "app.lock" holds the process id of the instance that has it.
//
// The messages are HandOver's: a greeting, then requests ("open URL",
// "raise", "add URL", "pause-all", "resume-all", "status"), each answered
// in order with a code and a text. Requests of one connection run one after
// another: the next waits for the answer to the one before. A link that is
// too long or holds a control character is refused here, before the
// handler sees it; so is anything that is not such a request, after which
// the connection is closed. Main thread.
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

  private:
    struct Connection;
    void acceptPending();
    void readFrom(Connection* connection);
    // Runs the requests that have arrived, one at a time.
    void serve(Connection* connection);
    void answer(Connection* connection, int code, const std::string& text);
    void close(Connection* connection);

    std::filesystem::path m_socketPath;
    int m_lockFd = -1;
    int m_listenFd = -1;
    Handler m_handler;
    std::vector<std::shared_ptr<Connection>> m_connections;
    // Answers come back from handlers that may outlive the listener.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
