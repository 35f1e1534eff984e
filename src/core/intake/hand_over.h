#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages on the running application's socket: what a second "kesto",
// the browser host and the Safari handler hand over, and the application's
// answer to each.
//
// A client opens the connection with kGreeting, then sends requests, each a
// netstring ("LEN:PAYLOAD,", LEN in decimal). A payload is the command word,
// and for "open" and "add" a NUL and the argument after it: the length, not a
// separator, ends the argument, so every byte of it stays inside it. The
// application answers every request, in order, with one netstring whose
// payload is the answer code in decimal, a NUL and a text for people.
//
// The greeting is a line that an older application, which read one command
// per line, takes for its harmless "status" verb, after which it reads
// nothing more from the connection: whatever follows can never run there as
// a command of its own, and its one-line answer is no netstring, so the
// client sees that it was not understood.
//
// Pure functions, and a blocking client for short-lived callers; any thread.
namespace kesto::HandOver {

inline constexpr std::string_view kGreeting = "status kesto/2\n";
// The longest argument taken; longer ones are refused, not cut.
inline constexpr size_t kMaxArgument = 64 * 1024;
// The longest payload: the longest command word, its NUL and an argument.
inline constexpr size_t kMaxPayload = 16 + kMaxArgument;

// "open" URL, "raise", "add" URL, "pause-all", "resume-all", "status".
struct Request {
    std::string command;
    std::optional<std::string> argument;
    bool operator==(const Request&) const = default;
};

enum Code : int {
    done = 0,
    failed = 1,
    // The link is in the list already.
    duplicate = 2,
    // The request itself was not taken (too long, a control character in the
    // link, not a request of this protocol); nothing was done.
    refused = 3,
};

struct Answer {
    int code = Code::failed;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// A connected, close-on-exec socket to the running application with a send
// time-out, or -1 when nothing listens there (errno ENOENT or ECONNREFUSED)
// or its listen queue stayed full for the time-out (EAGAIN).
int connectTo(const std::filesystem::path& socketPath);

std::string netstring(std::string_view payload);
std::string encode(const Request& request);
std::string encode(const Answer& answer);
// Null when the payload is not a request of a known command with the
// argument that command takes.
std::optional<Request> parseRequest(std::string_view payload);
std::optional<Answer> parseAnswer(std::string_view payload);

// C0 controls (line feed, NUL ...), DEL and the C1 controls as UTF-8.
bool hasControlCharacter(std::string_view text);

// Cuts netstrings out of a byte stream as it arrives.
class Reader {
  public:
    enum class Error { malformed, tooLong };

    explicit Reader(size_t maxPayload = kMaxPayload) : m_max(maxPayload) {}
    void feed(std::string_view bytes) { m_buffer.append(bytes); }
    // The next whole payload, none while it is incomplete, or why the stream
    // cannot be read on. A length over the limit is refused as soon as its
    // digits are in, without waiting for the payload.
    std::expected<std::optional<std::string>, Error> next();
    bool empty() const { return m_buffer.empty(); }
    // Bytes fed and not yet taken as payloads.
    size_t buffered() const { return m_buffer.size(); }

  private:
    size_t m_max;
    std::string m_buffer;
};

enum class Failure {
    // Nothing listens on the socket.
    noListener,
    // The connection broke before every answer came.
    noAnswer,
    // The time ran out before the next answer came, or before a full listen
    // queue took the connection: the application is there but does not
    // answer (stopped, or busy for good).
    timedOut,
    // Something answered that does not speak these messages (an older
    // application still running).
    notUnderstood,
};

// Connects, sends the greeting and the requests, and waits until each is
// answered; `timeout` is how long it waits for the next answer. Answers are
// read while the requests are still being sent, so that however many there
// are neither side's buffers fill up and stall the other. The answers come
// in request order; one for each request when there is no failure. After a
// failure, `before` (when given) holds the answers that did come.
std::expected<std::vector<Answer>, Failure> exchange(const std::filesystem::path& socketPath,
                                                     const std::vector<Request>& requests,
                                                     std::chrono::milliseconds timeout,
                                                     std::vector<Answer>* before = nullptr);

}  // namespace kesto::HandOver
