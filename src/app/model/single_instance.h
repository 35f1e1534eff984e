#pragma once

#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesto {

// One running application per user. The first start takes a lock beside the
// socket and listens on $XDG_RUNTIME_DIR/Kesto/app.sock (folder 0700, socket
// 0600); later starts find the lock taken and talk to it instead. The lock
// file "app.lock" holds the process id of the instance that has it.
//
// The protocol is lines of UTF-8, each ended by "\n". A line is a command
// word and its argument: "open URL", "raise", or one of the verbs "add URL",
// "pause-all", "resume-all", "status". A line that starts with none of these
// is a URL to open (what the browser host sends). A verb is answered with one
// line, "CODE TEXT" (CODE 0 done, 1 failed, 2 duplicate), after which the
// application closes the connection; other lines are not answered.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // Answers a verb line once; later calls are ignored. Safe to keep after
    // the connection has gone.
    using Reply = std::function<void(int code, const std::string& text)>;
    using Handler = std::function<void(const std::string& line, Reply reply)>;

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

    // --- the other side ------------------------------------------------------
    // Sends lines that get no answer. False when nobody listens.
    static bool send(const std::filesystem::path& socketPath,
                     const std::vector<std::string>& lines);
    // Sends one verb line and waits (bounded) for its answer.
    struct Answer {
        int code = 1;
        std::string text;
    };
    static std::optional<Answer> ask(const std::filesystem::path& socketPath,
                                     const std::string& line, std::chrono::milliseconds timeout);
    // Whether something accepts connections on the socket right now.
    static bool answers(const std::filesystem::path& socketPath);

  private:
    struct Connection;
    void acceptPending();
    void readFrom(Connection* connection);
    void close(Connection* connection);

    std::filesystem::path m_socketPath;
    int m_lockFd = -1;
    int m_listenFd = -1;
    Handler m_handler;
    std::vector<std::shared_ptr<Connection>> m_connections;
};

}  // namespace kesto
