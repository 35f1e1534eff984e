/*
 * Carries commands to a listening application over a Unix socket and brings its answers back, both
 * framed as netstrings. The encoders and parsers mirror each other: a NUL inside the payload parts
 * a command from its argument, or a code from its text. Calls go through exchange, which connects,
 * sends a greeting and the requests as one stream, feeds received bytes to a Reader and parses
 * each payload the Reader yields. Answers carry no identifier, so they match requests by position
 * alone.
 */
#include "core/intake/hand_over.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kesto::HandOver {

namespace fs = std::filesystem;

namespace {

// A length never needs more digits than this; more is not a length.
constexpr size_t kMaxDigits = 9;
// Answers carry texts for people; this only bounds a runaway peer.
constexpr size_t kMaxAnswer = 1024 * 1024;

// This list and the one in takesNone share no command, and parseRequest refuses a command found in
// neither. A new command belongs in exactly one of them.
bool takesArgument(std::string_view command) {
    return command == "open" || command == "add";
}

bool takesNone(std::string_view command) {
    return command == "raise" || command == "pause-all" || command == "resume-all" ||
           command == "status" || command == "quit";
}

}  // namespace

// Returns a connected descriptor that the caller must close, or -1.
int connectTo(const fs::path& path) {
    const std::string text = path.string();
    sockaddr_un address{};
    if (text.size() >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    // The length check above leaves room for the terminating NUL copied here.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A wedged application must not hold the caller forever; set before
    // connecting, since a full listen queue (an application at its limit of
    // connections) holds the connect itself.
    timeval sendTimeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and exchange reads it to tell a busy listener from an absent
        // one.
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// The length counts payload bytes, without the colon or comma: "raise" becomes "5:raise,".
std::string netstring(std::string_view payload) {
    std::string out = std::to_string(payload.size());
    out += ':';
    out += payload;
    out += ',';
    return out;
}

// An argument that is present but empty still adds the NUL, which is how parseRequest tells it
// from no argument. Command "open" with argument "x" gives a payload of 6 bytes.
std::string encode(const Request& request) {
    std::string payload = request.command;
    if (request.argument) {
        payload += '\0';
        payload += *request.argument;
    }
    return netstring(payload);
}

// The code must fit in three characters, sign included, or parseAnswer refuses it.
std::string encode(const Answer& answer) {
    std::string payload = std::to_string(answer.code);
    payload += '\0';
    payload += answer.text;
    return netstring(payload);
}

// Only the first NUL separates; later ones stay in the argument. A command with an argument it
// does not take, or without one it needs, is refused.
std::optional<Request> parseRequest(std::string_view payload) {
    const size_t nul = payload.find('\0');
    const std::string_view command = payload.substr(0, nul);
    if (nul == std::string_view::npos) {
        if (!takesNone(command))
            return std::nullopt;
        return Request{std::string(command), std::nullopt};
    }
    if (!takesArgument(command))
        return std::nullopt;
    return Request{std::string(command), std::string(payload.substr(nul + 1))};
}

std::optional<Answer> parseAnswer(std::string_view payload) {
    const size_t nul = payload.find('\0');
    if (nul == std::string_view::npos || nul == 0 || nul > 3)
        return std::nullopt;
    int code = 0;
    // from_chars stops quietly at the first non-digit, so "2x" would pass as 2 without the
    // comparison of the end pointer.
    const auto [end, error] = std::from_chars(payload.data(), payload.data() + nul, code);
    if (error != std::errc() || end != payload.data() + nul)
        return std::nullopt;
    return Answer{code, std::string(payload.substr(nul + 1))};
}

// Covers C0, DEL and C1. The bytes C2 85 count as a control character, while C2 A0, a no-break
// space, does not.
bool hasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

// Takes at most one payload off the front of the buffer. An empty optional means more bytes are
// needed; that result and errors leave the buffer unchanged.
std::expected<std::optional<std::string>, Reader::Error> Reader::next() {
    size_t digits = 0;
    while (digits < m_buffer.size() && m_buffer[digits] >= '0' && m_buffer[digits] <= '9')
        ++digits;
    // Judged before the colon arrives, so an endless run of digits is not buffered. "0:," is a
    // valid empty payload, but "05:" is malformed.
    if (digits > kMaxDigits || (digits > 1 && m_buffer[0] == '0'))
        return std::unexpected(Error::malformed);
    if (digits == m_buffer.size())
        return std::nullopt;  // the length is still arriving
    if (digits == 0 || m_buffer[digits] != ':')
        return std::unexpected(Error::malformed);
    size_t length = 0;
    std::from_chars(m_buffer.data(), m_buffer.data() + digits, length);
    if (length > m_max)
        return std::unexpected(Error::tooLong);
    // For "5:raise," the payload starts at 2, and 2 + 5 + 1 = 8 bytes must be present, the last
    // being the comma.
    const size_t start = digits + 1;
    if (m_buffer.size() < start + length + 1)
        return std::nullopt;
    if (m_buffer[start + length] != ',')
        return std::unexpected(Error::malformed);
    std::string payload = m_buffer.substr(start, length);
    m_buffer.erase(0, start + length + 1);
    return payload;
}

std::expected<std::vector<Answer>, Failure> exchange(const fs::path& socketPath,
                                                     const std::vector<Request>& requests,
                                                     std::chrono::milliseconds timeout,
                                                     std::vector<Answer>* before) {
    // Cleared before connecting, so a failed connection leaves no answers from an earlier call.
    if (before)
        before->clear();
    const int fd = connectTo(socketPath);
    if (fd < 0) {
        // A listener whose queue stays full is there, only not taking calls.
        return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT
                                   ? Failure::timedOut
                                   : Failure::noListener);
    }
    std::string message(kGreeting);
    for (const Request& request : requests)
        message += encode(request);
    // A view into message, which must stay unchanged until sending is over.
    std::string_view unsent = message;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    Reader reader(kMaxAnswer);
    std::vector<Answer> answers;
    std::optional<Failure> failure;
    while (answers.size() < requests.size() && !failure) {
        // Buffered answers are taken before polling again, since one chunk may hold several and no
        // further bytes may come.
        auto payload = reader.next();
        if (!payload) {
            failure = Failure::notUnderstood;
            break;
        }
        if (*payload) {
            auto answer = parseAnswer(**payload);
            if (!answer)
                failure = Failure::notUnderstood;
            else
                answers.push_back(std::move(*answer));
            // The time allowed counts from the last answer: a long hand-over
            // is slow, not silent.
            deadline = std::chrono::steady_clock::now() + timeout;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = Failure::timedOut;
            break;
        }
        // POLLOUT is asked for only while bytes remain; a writable socket would otherwise wake the
        // loop constantly.
        pollfd waitFor{fd, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            failure = ready == 0 ? Failure::timedOut : Failure::noAnswer;
            break;
        }
        if (!unsent.empty() && (waitFor.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // MSG_DONTWAIT leaves all waiting to poll and its deadline, and answers are read
            // between partial sends, so two full buffers cannot block both ends. MSG_NOSIGNAL
            // turns a closed peer into an error instead of SIGPIPE.
            const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                unsent.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                // A refusal may come, and the application close its end,
                // before all of a long request is written: the answers
                // already sent are read all the same.
                unsent = {};
            }
            // Ends only the sending direction, so the peer sees the end of the requests while
            // answers can still be read.
            if (unsent.empty())
                ::shutdown(fd, SHUT_WR);
        }
        if (!(waitFor.revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            // Whatever came before the end was no answer of ours.
            failure = reader.empty() ? Failure::noAnswer : Failure::notUnderstood;
            break;
        }
        reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
    }
    ::close(fd);
    // If two of three requests are answered before the peer closes, the result is a failure and
    // before receives those two answers, telling the caller how far the peer got.
    if (failure) {
        if (before)
            *before = std::move(answers);
        return std::unexpected(*failure);
    }
    return answers;
}

}  // namespace kesto::HandOver
