/*
 * Runs a small HTTP/1.1 server on a loopback port and answers from registered handlers or
 * resources, bending the answers as a resource's faults ask. One thread accepts, and each
 * connection gets its own thread that reads a request, logs it, answers it and loops while the
 * connection may stay open. A single mutex guards resources, log, counters and the connection
 * list; it is not held during socket writes or handler calls. Changes wake waiting tests through
 * one condition variable. Stopping shuts the sockets down first, so that blocked threads wake and
 * can be joined.
 */
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace kesto::test {

namespace {

constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// Bodies without a rate limit go out in pieces of 1 MiB, so the stop flag is looked at and the
// byte counters move between pieces.
constexpr std::size_t kSendPiece = 1 << 20;
constexpr std::int64_t kMaxRequestBody = 16 << 20;
// Even a stalled answer ends on its own eventually, so a forgotten client cannot keep a
// test alive.
constexpr auto kStallLimit = std::chrono::seconds(120);

// A plain substring search, not a token match: "close" is found in "Keep-Alive, Close" and inside
// a longer word as well.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (ascii::equalsIgnoringCase(text.substr(i, word.size()), word)) {
            return true;
        }
    }
    return false;
}

// The whole text must be one non-negative decimal number: "12" gives 12, while "", "12x", "+5",
// "-1" and values beyond 64 bits give nothing.
std::optional<std::int64_t> parseNumber(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::string base64(std::string_view input) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make 24 bits, which are read back as four 6-bit indexes: "Man" becomes "TWFu".
    for (; i + 3 <= input.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(input[i]) << 16) |
                     (static_cast<unsigned char>(input[i + 1]) << 8) |
                     static_cast<unsigned char>(input[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes left over are padded to a group of four: "M" becomes "TQ==" and "Ma"
    // becomes "TWE=".
    if (std::size_t rest = input.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(input[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(input[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string hex(std::uint64_t value) {
    // A 64-bit value needs at most 16 hex digits, so the conversion cannot run out of room. No
    // terminator is written, which is why the string is built up to `end`.
    char buffer[17];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    (void)error;
    return std::string(buffer, end);
}

// Equal bodies get equal tags within a run. The second part is the length in hex, so a tag for 255
// bytes ends in "-ff" before the closing quote.
std::string defaultEtag(std::string_view body) {
    return "\"" + hex(std::hash<std::string_view>{}(body)) + "-" + hex(body.size()) + "\"";
}

// A variant of a tag that differs from it but keeps its form (quotes, weak marker).
std::string variantEtag(const std::string& tag, std::string_view suffix) {
    // The suffix goes inside the closing quote: W/"abc" with "-new" becomes W/"abc-new". A tag
    // without a closing quote just has it appended.
    if (tag.size() >= 2 && tag.back() == '"') {
        return tag.substr(0, tag.size() - 1) + std::string(suffix) + "\"";
    }
    return tag + std::string(suffix);
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Any other status a test picks still gets a phrase, which sendSimple also uses as its
        // body text.
        default:
            return "Status";
    }
}

// Names compare without case and the first match is overwritten in place, so an extra "etag"
// replaces the "ETag" already listed instead of sending both. The old spelling of the name stays.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
    for (auto& [key, existing] : headers) {
        if (ascii::equalsIgnoringCase(key, name)) {
            existing = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::string headerBlock(int status, const HeaderList& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    text += reasonPhrase(status);
    text += "\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    return text;
}

// Reads from `fd` into `buffer` until `done` holds. False when the peer closes, nothing
// arrives for `idle`, the buffer outgrows `limit` before `done`, or the server stops.
bool readUntil(int fd, std::string& buffer, std::chrono::milliseconds idle, std::size_t limit,
               const std::atomic<bool>& stopping,
               const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + idle;
    // `done` is asked before any read, so bytes left over from an earlier read can satisfy it
    // without touching the socket.
    while (!done(buffer)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (buffer.size() > limit || left.count() <= 0 || stopping) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        // Waits at most 100 ms at a time so that `stopping` is noticed soon; a timeout or an
        // interrupted poll goes back to the checks above.
        if (::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0) {
            continue;
        }
        char chunk[16384];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        // Each arrival restarts the idle time, so a slow but steady sender is not cut off.
        deadline = std::chrono::steady_clock::now() + idle;
    }
    return true;
}

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive
};

// `none` leads to the whole body with 200, `unsatisfiable` to a 416, and `satisfiable` to a 206.
// parseRange writes to its `range` argument only in the last case.
enum class RangeKind { none, satisfiable, unsatisfiable };

// One range of `bytes=a-b`, `bytes=a-` or `bytes=-n`; anything else is ignored as servers
// do (RFC 9110 allows ignoring a Range header).
RangeKind parseRange(std::string_view value, std::int64_t size, ByteRange& range) {
    value = ascii::trim(value);
    // A comma means several ranges; these are ignored as well, so the client gets the whole body
    // rather than a multipart answer.
    if (value.substr(0, 6) != "bytes=" || value.find(',') != std::string_view::npos) {
        return RangeKind::none;
    }
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos) {
        return RangeKind::none;
    }
    std::string_view firstText = ascii::trim(value.substr(0, dash));
    std::string_view lastText = ascii::trim(value.substr(dash + 1));
    if (firstText.empty()) {
        auto suffix = parseNumber(lastText);
        if (!suffix) {
            return RangeKind::none;
        }
        if (*suffix == 0 || size == 0) {
            return RangeKind::unsatisfiable;
        }
        // With 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole body, 0 to
        // 999.
        range.first = std::max<std::int64_t>(0, size - *suffix);
        range.last = size - 1;
        return RangeKind::satisfiable;
    }
    auto first = parseNumber(firstText);
    if (!first) {
        return RangeKind::none;
    }
    std::int64_t last = size - 1;
    if (!lastText.empty()) {
        auto parsed = parseNumber(lastText);
        // Compared before the end is clamped. For 1000 bytes, "1000-1200" has to pass here and
        // reach the 416 below; clamped first to 999, it would look reversed and be ignored like
        // "5-2".
        if (!parsed || *parsed < *first) {
            return RangeKind::none;
        }
        // An end past the body is pulled back: "900-5000" of 1000 bytes gives 900 to 999.
        last = std::min(*parsed, size - 1);
    }
    if (*first >= size) {
        return RangeKind::unsatisfiable;
    }
    range.first = *first;
    range.last = last;
    return RangeKind::satisfiable;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

// State of one path. The entry and its body are shared pointers, so an answer under way keeps what
// it started with when a test replaces either.
struct FaultServer::Entry {
    std::shared_ptr<const std::string> body;
    Resource meta;  // body left empty; the bytes live in `body`
    // Counts from 1 for the life of the entry and drives the ETag changes; setting new faults does
    // not reset it.
    int requests = 0;
    int faultedRequests = 0;  // requests since the faults were last set
    // Requests being answered now that hold a place under the cap; refused ones are not counted.
    int active = 0;
};

// Owned through a unique_ptr in the connection list, so its address stays put while its thread
// works on a reference to it.
struct FaultServer::Connection {
    int fd = -1;  // closed by its own thread under the lock, so stop() never meets a reused fd
    int number = 0;
    std::thread thread;
    // Set under the lock as the thread ends; it tells reapFinished that a join will not wait long.
    bool finished = false;
    bool reset = false;  // end with RST rather than FIN
};

FaultServer::FaultServer() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        throw std::runtime_error("FaultServer: socket failed");
    }
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one, and getsockname reads back which. Test
    // processes running side by side therefore do not compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 128) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("FaultServer: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    // Started last: the loop uses the listening socket at once, and a throw above leaves no
    // running thread behind.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
    stop();
}

std::string FaultServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void FaultServer::addResource(const std::string& path, Resource resource) {
    auto entry = std::make_shared<Entry>();
    // An unset tag gets one made from the body, while an empty string is kept and means that no
    // ETag is sent. This has to come before the body is moved out below.
    if (!resource.etag) {
        resource.etag = defaultEtag(resource.body);
    }
    entry->body = std::make_shared<const std::string>(std::move(resource.body));
    resource.body.clear();
    entry->meta = std::move(resource);
    std::lock_guard lock(m_mutex);
    // Adding a path again installs a new entry, so its request counts start from zero.
    m_resources[path] = std::move(entry);
}

void FaultServer::addResource(const std::string& path, std::string body) {
    Resource resource;
    resource.body = std::move(body);
    addResource(path, std::move(resource));
}

void FaultServer::addRedirect(const std::string& path, int status, std::string location) {
    Resource resource;
    // Empty rather than unset, so that addResource does not make up a tag for the redirect.
    resource.etag = "";
    resource.faults.redirectStatus = status;
    resource.faults.redirectTo = std::move(location);
    addResource(path, std::move(resource));
}

// The caller must hold the lock, and may use the reference only while it does. An unknown path
// throws instead of creating an entry.
FaultServer::Entry& FaultServer::existingEntry(const std::string& path) {
    auto it = m_resources.find(path);
    if (it == m_resources.end()) {
        throw std::invalid_argument("FaultServer: no resource " + path);
    }
    return *it->second;
}

void FaultServer::replaceBody(const std::string& path, std::string body,
                              std::optional<std::string> etag) {
    std::lock_guard lock(m_mutex);
    Entry& entry = existingEntry(path);
    std::string tag = etag ? *etag : defaultEtag(body);
    // New content should get a new tag even when the bytes are the same. Putting the same body in
    // twice moves the tag from "x" to "x-new" and then back to "x", so it differs from the
    // previous one each time. A tag passed in by the test is used as it is.
    if (!etag && entry.meta.etag && tag == *entry.meta.etag) {
        tag = variantEtag(tag, "-new");
    }
    entry.meta.etag = tag;
    entry.body = std::make_shared<const std::string>(std::move(body));
}

void FaultServer::setHandler(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    // Shared so that answer() can run the handler without the lock while a test installs another
    // one.
    m_handlers[path] = std::make_shared<Handler>(std::move(handler));
}

void FaultServer::setFaults(const std::string& path, Faults faults) {
    updateFaults(path, [&](Faults& current) { current = std::move(faults); });
}

void FaultServer::updateFaults(const std::string& path,
                               const std::function<void(Faults&)>& change) {
    std::lock_guard lock(m_mutex);
    Entry& entry = existingEntry(path);
    // Runs under the lock, so no request sees a half-made change. Keep the callback short and do
    // not call the server from it.
    change(entry.meta.faults);
    // Starts the count again, so the changed faults get their full number of `times`.
    entry.faultedRequests = 0;
}

namespace {

// Gives the tag to send for a request number that counts from 1. With etagChangesAfter at 2,
// requests 1 and 2 carry the original and request 3 onwards the "-changed" variant; a negative
// value turns that off. A tag that changes on every request takes precedence.
std::optional<std::string> etagFor(const Resource& meta, int requestNumber) {
    if (!meta.etag || meta.etag->empty()) {
        return std::nullopt;
    }
    const Faults& faults = meta.faults;
    if (faults.etagChangesEveryRequest) {
        return variantEtag(*meta.etag, "-r" + std::to_string(requestNumber));
    }
    if (faults.etagChangesAfter >= 0 && requestNumber > faults.etagChangesAfter) {
        return variantEtag(*meta.etag, "-changed");
    }
    return meta.etag;
}

}  // namespace

std::optional<std::string> FaultServer::currentEtag(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_resources.find(path);
    if (it == m_resources.end()) {
        return std::nullopt;
    }
    // answer() raises the count before it picks the tag, so one more than the present count gives
    // the tag the next request will see.
    return etagFor(it->second->meta, it->second->requests + 1);
}

void FaultServer::setIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    // A connection reads this once when its thread starts, so connections already being served
    // keep the old value.
    m_idleTimeout = timeout;
}

std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    out.reserve(m_log.size());
    for (const auto& request : m_log) {
        // Copied under the lock, because connection threads go on updating status and byte counts
        // of records already in the log.
        out.push_back(*request);
    }
    return out;
}

std::vector<RecordedRequest> FaultServer::requestsFor(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : m_log) {
        std::string_view target = request->target;
        // The query is left out of the comparison: "/a?x=1" counts for "/a". Without a question
        // mark the whole target is compared.
        if (target.substr(0, target.find('?')) == path) {
            out.push_back(*request);
        }
    }
    return out;
}

std::size_t FaultServer::requestCount() const {
    std::lock_guard lock(m_mutex);
    return m_log.size();
}

int FaultServer::connectionCount() const {
    std::lock_guard lock(m_mutex);
    return m_connectionCount;
}

int FaultServer::maxConcurrentConnections() const {
    std::lock_guard lock(m_mutex);
    return m_maxOpenConnections;
}

int FaultServer::maxConcurrentRequests() const {
    std::lock_guard lock(m_mutex);
    return m_maxActiveRequests;
}

std::int64_t FaultServer::bodyBytesSent() const {
    std::lock_guard lock(m_mutex);
    return m_bodyBytesSent;
}

void FaultServer::clearLog() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
    // Connection numbers come from this counter, so the next connection is number 1 again.
    m_connectionCount = 0;
    // The peaks restart from what is open or active now, not from zero, since those still count
    // toward the next peak.
    m_maxOpenConnections = m_openConnections;
    m_maxActiveRequests = m_activeRequests;
    m_bodyBytesSent = 0;
}

bool FaultServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // Counts what was logged since the last clearLog and returns at once if that is enough.
    // Requests are logged before they are answered, so their status and byte count may still
    // change.
    return m_changed.wait_for(lock, timeout, [&] { return m_log.size() >= count; });
}

bool FaultServer::waitForIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // A kept-alive connection counts as busy until it closes, so this can wait for the client to
    // hang up or for the idle timeout to pass.
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_activeRequests == 0 && m_openConnections == 0; });
}

void FaultServer::stop() {
    {
        std::lock_guard lock(m_mutex);
        // The first call does the work; later ones, such as the destructor's after an explicit
        // stop, return here.
        if (m_stopped) {
            return;
        }
        m_stopped = true;
        m_stopping = true;
        // Shutting down wakes a thread blocked on its socket but leaves the descriptor open;
        // closing it is left to that thread.
        for (auto& connection : m_connections) {
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    ::shutdown(m_listenFd, SHUT_RDWR);
    // Joined before the list is taken, so that no connection can be added after the swap.
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined without it: a serving thread needs the lock to
        // finish, so joining while holding it would deadlock.
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        connection->thread.join();
    }
    ::close(m_listenFd);
    m_listenFd = -1;
}

void FaultServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                // Splicing moves the node into the other list, and `it` goes with it, so the next
                // position has to be taken first.
                auto next = std::next(it);
                finished.splice(finished.end(), m_connections, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
    }
}

void FaultServer::acceptLoop() {
    while (!m_stopping) {
        pollfd entry{m_listenFd, POLLIN, 0};
        // Returns every 100 ms even without a client, so that finished threads are joined and a
        // stop is noticed.
        int ready = ::poll(&entry, 1, 100);
        reapFinished();
        if (ready <= 0 || m_stopping) {
            continue;
        }
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Turns off Nagle's delay, so that small writes such as heads and paced pieces are not
        // held back to be merged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(m_mutex);
        // stop() raises the flag under this same lock. A new connection is thus either in the list
        // when stop() shuts the sockets down, or closed here.
        if (m_stopping) {
            ::close(fd);
            break;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->number = ++m_connectionCount;
        ++m_openConnections;
        m_maxOpenConnections = std::max(m_maxOpenConnections, m_openConnections);
        Connection& ref = *connection;
        m_connections.push_back(std::move(connection));
        // Assigned while the lock is held. The new thread first waits for that lock, so it cannot
        // mark itself finished before `ref.thread` is set.
        ref.thread = std::thread([this, &ref] { serveConnection(ref); });
    }
}

void FaultServer::serveConnection(Connection& connection) {
    // Lives across requests: bytes that arrive behind one request are kept as the start of the
    // next.
    std::string buffer;
    std::chrono::milliseconds idle;
    {
        std::lock_guard lock(m_mutex);
        idle = m_idleTimeout;
    }
    bool open = true;
    while (open && !m_stopping) {
        // Read one header block, bounded in size and in idle time.
        if (!readUntil(connection.fd, buffer, idle, kMaxHeaderBlock, m_stopping,
                       [&](const std::string& b) { return b.find("\r\n\r\n") != b.npos; })) {
            break;
        }
        const std::size_t end = buffer.find("\r\n\r\n");
        // Keeps the line break of the last header, so that each line in the block ends the same
        // way for the parsing below; the blank line is dropped.
        std::string block = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);

        auto request = std::make_shared<RecordedRequest>();
        request->connection = connection.number;
        std::string_view text(block);
        auto lineEnd = text.find("\r\n");
        std::string_view requestLine = text.substr(0, lineEnd);
        text.remove_prefix(lineEnd + 2);
        // Split at the first and the last space, so "GET /a b HTTP/1.1" yields the target "/a b".
        // With a single space both positions are equal and the line counts as malformed.
        auto space1 = requestLine.find(' ');
        auto space2 = requestLine.rfind(' ');
        bool wellFormed = space1 != std::string_view::npos && space2 > space1;
        std::string_view version;
        if (wellFormed) {
            request->method = std::string(requestLine.substr(0, space1));
            request->target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
            version = requestLine.substr(space2 + 1);
        }
        while (!text.empty()) {
            lineEnd = text.find("\r\n");
            std::string_view line = text.substr(0, lineEnd);
            text.remove_prefix(std::min(text.size(), lineEnd + 2));
            auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            request->headers.emplace_back(std::string(ascii::trim(line.substr(0, colon))),
                                          std::string(ascii::trim(line.substr(colon + 1))));
        }
        // A request body is kept for handlers and the log (chunked request bodies are not
        // supported: no client under test sends one).
        if (auto length = request->header("Content-Length")) {
            // A length that is not a plain number counts as zero, so no body is read.
            auto count = parseNumber(*length).value_or(0);
            // A body announced as larger than 16 MiB ends the connection without an answer or a
            // log entry.
            if (count > kMaxRequestBody) {
                break;
            }
            const auto needed = static_cast<std::size_t>(count);
            // Part or all of the body may have arrived with the headers and be in the buffer
            // already, in which case nothing more is read.
            if (!readUntil(connection.fd, buffer, idle, needed, m_stopping,
                           [&](const std::string& b) { return b.size() >= needed; })) {
                break;
            }
            request->body = buffer.substr(0, static_cast<std::size_t>(count));
            buffer.erase(0, static_cast<std::size_t>(count));
        }

        // HTTP/1.1 keeps the connection unless told otherwise, and other versions have to ask for
        // it. If the header names both, "close" wins.
        bool keepAlive = version == "HTTP/1.1";
        if (auto value = request->header("Connection")) {
            if (containsIgnoringCase(*value, "close")) {
                keepAlive = false;
            } else if (containsIgnoringCase(*value, "keep-alive")) {
                keepAlive = true;
            }
        }
        if (!wellFormed) {
            {
                // A malformed request is logged too, with empty method and target, so that tests
                // can see it arrived.
                std::lock_guard lock(m_mutex);
                m_log.push_back(request);
            }
            m_changed.notify_all();
            std::string reply =
                headerBlock(400, {{"Content-Length", "0"}, {"Connection", "close"}});
            {
                // The record is already in the log, where a test may be copying it, so the status
                // is written under the lock.
                std::lock_guard lock(m_mutex);
                request->status = 400;
            }
            sendAll(connection.fd, reply);
            break;
        }
        open = answer(connection, request, keepAlive);
    }
    std::lock_guard lock(m_mutex);
    if (connection.reset) {
        // Lingering for zero seconds makes close() drop unsent data and send RST, so the client
        // sees a reset instead of an orderly end.
        linger abort{1, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(connection.fd);
    connection.fd = -1;
    --m_openConnections;
    connection.finished = true;
    m_changed.notify_all();
}

bool FaultServer::sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error return; otherwise SIGPIPE could end the whole test
        // process.
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool FaultServer::sendBody(int fd, const std::shared_ptr<RecordedRequest>& request,
                           std::string_view bytes, std::int64_t bytesPerSecond, bool chunked) {
    auto started = std::chrono::steady_clock::now();
    std::int64_t done = 0;
    const std::int64_t total = static_cast<std::int64_t>(bytes.size());
    // A limited body goes out in about 20 pieces a second: 1000 bytes per second gives pieces of
    // 50. At least 1 byte keeps rates below 20 moving.
    const std::int64_t piece =
        bytesPerSecond > 0 ? std::max<std::int64_t>(1, bytesPerSecond / 20) : kSendPiece;
    while (done < total) {
        if (m_stopping) {
            return false;
        }
        // The first piece leaves at once. At 1000 bytes per second the second is due 50 ms after
        // the start and the third after 100 ms, so a late piece does not push back the ones behind
        // it.
        if (bytesPerSecond > 0) {
            // Keep to the rate measured from the start of the body, sleeping in short slices
            // so that a stop is noticed quickly.
            auto due = started + std::chrono::microseconds(done * 1'000'000 / bytesPerSecond);
            while (!m_stopping && std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
            }
        }
        std::int64_t count = std::min(piece, total - done);
        std::string_view part =
            bytes.substr(static_cast<std::size_t>(done), static_cast<std::size_t>(count));
        bool ok;
        if (chunked) {
            // A chunk is its size in hex, the data and a line break. The closing zero-size chunk
            // is left to answer(), which withholds it when the body is cut.
            ok = sendAll(fd, hex(static_cast<std::uint64_t>(count)) + "\r\n") &&
                 sendAll(fd, part) && sendAll(fd, "\r\n");
        } else {
            ok = sendAll(fd, part);
        }
        if (!ok) {
            return false;
        }
        done += count;
        // Counted after the piece was handed to the socket, and without the chunk framing. A piece
        // that fails part way is not counted.
        std::lock_guard lock(m_mutex);
        request->bodyBytes += count;
        m_bodyBytesSent += count;
    }
    return true;
}

// Holds a stalled connection open until the client goes away, the server stops or the stall limit
// passes. Callers must close the connection afterwards, since bytes read here are lost.
void FaultServer::waitForPeerOrStop(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kStallLimit;
    while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN | POLLRDHUP, 0};
        int ready = ::poll(&entry, 1, 100);
        if (ready <= 0) {
            continue;
        }
        if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            return;
        }
        // Input has to be taken off the socket, or poll() would report it again at once and the
        // loop would spin.
        char discard[4096];
        ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

// Answers one request and returns whether the connection may serve another; false makes
// serveConnection close it. Handlers come first, then refusals, and last the resource itself with
// its faults.
bool FaultServer::answer(Connection& connection, const std::shared_ptr<RecordedRequest>& request,
                         bool keepAlive) {
    const int fd = connection.fd;
    std::string path = request->target.substr(0, request->target.find('?'));
    const bool head = request->method == "HEAD";

    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(m_mutex);
        // A handler wins over a resource on the same path. Its requests are logged but do not
        // enter the active request counts.
        if (auto it = m_handlers.find(path); it != m_handlers.end()) {
            handler = it->second;
            m_log.push_back(request);
        }
    }
    if (handler) {
        m_changed.notify_all();
        // Runs without the lock, so a slow handler does not hold up other connections.
        Reply reply = (*handler)(*request);
        bool framed = false;
        for (const auto& [name, value] : reply.headers) {
            framed = framed || ascii::equalsIgnoringCase(name, "Content-Length") ||
                     ascii::equalsIgnoringCase(name, "Transfer-Encoding");
        }
        // Without a framing header the client could not tell where the body ends. A length set by
        // the handler is sent untouched, so a test can announce a wrong one.
        if (!framed) {
            reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
        }
        keepAlive = keepAlive && !reply.close;
        setHeader(reply.headers, "Connection", keepAlive ? "keep-alive" : "close");
        {
            // Recorded before sending, so that a test which already has the reply finds the
            // numbers in place. The full size is entered even if the send then fails.
            std::lock_guard lock(m_mutex);
            request->status = reply.status;
            request->bodyBytes = head ? 0 : static_cast<std::int64_t>(reply.body.size());
            m_bodyBytesSent += request->bodyBytes;
        }
        if (!sendAll(fd, headerBlock(reply.status, reply.headers)) ||
            (!head && !sendAll(fd, reply.body))) {
            return false;
        }
        return keepAlive;
    }

    std::shared_ptr<Entry> entry;
    std::shared_ptr<const std::string> body;
    Resource meta;
    bool faulty = false;
    bool capped = false;
    std::optional<std::string> etag;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_resources.find(path);
        if (it != m_resources.end()) {
            entry = it->second;
            body = entry->body;
            // The settings are copied under the lock, so changes a test makes from here on affect
            // later requests, not this answer.
            meta = entry->meta;
            int number = ++entry->requests;
            // With `times` at 2 the first two requests after setting the faults are faulty and the
            // third is not; a negative value never runs out.
            faulty = meta.faults.times < 0 || entry->faultedRequests < meta.faults.times;
            ++entry->faultedRequests;
            etag = etagFor(meta, number);
            const Faults& f = meta.faults;
            // The body changes at the same request as the tag, so sizes and ranges below are
            // worked out from the new bytes.
            if (f.changedBody && f.etagChangesAfter >= 0 && number > f.etagChangesAfter) {
                body = f.changedBody;
            }
            // A request over the cap takes no place, so it must not give one back either; `capped`
            // carries that to the guard below.
            if (meta.faults.maxConcurrentRequests > 0 &&
                entry->active >= meta.faults.maxConcurrentRequests) {
                capped = true;
            } else {
                ++entry->active;
            }
        }
        ++m_activeRequests;
        m_maxActiveRequests = std::max(m_maxActiveRequests, m_activeRequests);
        // Logged together with taking its place among the active requests, so a test that
        // saw the request recorded knows it already counts toward a cap.
        m_log.push_back(request);
    }
    m_changed.notify_all();
    // Gives back the request's place on whichever path answer() is left. It notifies after
    // releasing the lock, so woken waiters can take it.
    struct Finish {
        FaultServer* server;
        std::shared_ptr<Entry> entry;
        bool counted;
        ~Finish() {
            {
                std::lock_guard lock(server->m_mutex);
                --server->m_activeRequests;
                if (entry && counted) {
                    --entry->active;
                }
            }
            server->m_changed.notify_all();
        }
    } finish{this, entry, !capped};

    const Faults& faults = meta.faults;
    auto sendHead = [&](int status, HeaderList headers, bool withExtras) {
        if (withExtras) {
            // Extra headers come after the standard ones and can override them, a Content-Length
            // for example. Connection is set last, so it matches what the server will do.
            for (const auto& [name, value] : faults.extraHeaders) {
                setHeader(headers, name, value);
            }
        }
        setHeader(headers, "Connection", keepAlive ? "keep-alive" : "close");
        {
            std::lock_guard lock(m_mutex);
            request->status = status;
        }
        return sendAll(fd, headerBlock(status, headers));
    };
    // A short answer with a small text body: errors, refusals, redirects.
    auto sendSimple = [&](int status, HeaderList headers, bool withExtras) {
        std::string text = std::string(reasonPhrase(status)) + "\n";
        headers.emplace_back("Content-Type", "text/plain");
        headers.emplace_back("Content-Length", std::to_string(text.size()));
        if (!sendHead(status, std::move(headers), withExtras)) {
            return false;
        }
        // This text is not added to the body byte counts, which cover handler replies and resource
        // bodies.
        if (!head && !sendAll(fd, text)) {
            return false;
        }
        return keepAlive;
    };

    if (!entry) {
        return sendSimple(404, {}, false);
    }
    // Stalls and delays come before the refusals below, so those are held back as well.
    if (faulty && faults.stallBeforeHeaders) {
        waitForPeerOrStop(fd);
        return false;
    }
    if (faulty && faults.delayBeforeHeaders.count() > 0) {
        auto due = std::chrono::steady_clock::now() + faults.delayBeforeHeaders;
        while (!m_stopping && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
        }
    }
    // The login, User-Agent, cap and redirect checks do not look at `faulty`, so they stay in
    // force after `times` has run out.
    if (faults.basicAuth) {
        std::string expected =
            "Basic " + base64(faults.basicAuth->first + ":" + faults.basicAuth->second);
        auto given = request->header("Authorization");
        if (!given || *given != expected) {
            return sendSimple(401, {{"WWW-Authenticate", "Basic realm=\"Kesto test\""}}, true);
        }
    }
    // Compares optionals, so a request without a User-Agent is refused too.
    if (faults.requiredUserAgent && request->header("User-Agent") != faults.requiredUserAgent) {
        return sendSimple(faults.userAgentRefusalStatus, {}, true);
    }
    const auto size = static_cast<std::int64_t>(body->size());
    if (capped) {
        HeaderList headers;
        if (faults.retryAfter) {
            headers.emplace_back("Retry-After", *faults.retryAfter);
        }
        return sendSimple(faults.capStatus, std::move(headers), true);
    }
    if (faulty && faults.status != 0) {
        HeaderList headers;
        if (faults.retryAfter) {
            headers.emplace_back("Retry-After", *faults.retryAfter);
        }
        if (faults.status == 416) {
            headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        }
        return sendSimple(faults.status, std::move(headers), true);
    }
    if (faults.redirectStatus != 0) {
        return sendSimple(faults.redirectStatus, {{"Location", faults.redirectTo}}, true);
    }

    // Honest answer, bent by the active faults.
    ByteRange range{0, size - 1};
    bool partial = false;
    auto rangeHeader = request->header("Range");
    if (rangeHeader && !(faulty && faults.ignoreRange)) {
        bool rangeApplies = true;
        if (auto ifRange = request->header("If-Range")) {
            // Weak tags never match here, and a date must equal the stored text exactly. When
            // neither matches, the Range is dropped and the client gets the whole current body
            // with 200, so it cannot join old bytes to new ones.
            bool strongMatch = etag && !etag->starts_with("W/") && *ifRange == *etag;
            bool dateMatch = !meta.lastModified.empty() && *ifRange == meta.lastModified;
            rangeApplies = strongMatch || dateMatch;
        }
        if (rangeApplies) {
            switch (parseRange(*rangeHeader, size, range)) {
                case RangeKind::none:
                    range = {0, size - 1};
                    break;
                case RangeKind::unsatisfiable:
                    return sendSimple(416, {{"Content-Range", "bytes */" + std::to_string(size)}},
                                      true);
                case RangeKind::satisfiable:
                    partial = true;
                    break;
            }
        }
    }
    const std::int64_t count = std::max<std::int64_t>(0, range.last - range.first + 1);

    HeaderList headers;
    if (!meta.contentType.empty()) {
        headers.emplace_back("Content-Type", meta.contentType);
    }
    if (etag) {
        headers.emplace_back("ETag", *etag);
    }
    if (!meta.lastModified.empty()) {
        headers.emplace_back("Last-Modified", meta.lastModified);
    }
    if (meta.contentDisposition) {
        headers.emplace_back("Content-Disposition", *meta.contentDisposition);
    }
    if (!(faulty && faults.ignoreRange)) {
        headers.emplace_back("Accept-Ranges", "bytes");
    }
    if (partial && !(faulty && faults.omitContentRange)) {
        // Moves the numbers in the header but not the bytes sent: 100 to 199 of 1000 with a shift
        // of 5 is announced as "bytes 105-204/1000".
        std::int64_t shift = faulty ? faults.contentRangeStartShift : 0;
        std::string total =
            (faulty && faults.contentRangeTotal) ? *faults.contentRangeTotal : std::to_string(size);
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first + shift) + "-" +
                                                  std::to_string(range.last + shift) + "/" + total);
    }
    switch (faults.framing) {
        case Framing::contentLength:
            // The full count is announced even if a fault below shortens the body, which is how
            // the client can tell that bytes are missing.
            headers.emplace_back("Content-Length", std::to_string(count));
            break;
        case Framing::chunked:
            if (!head) {
                headers.emplace_back("Transfer-Encoding", "chunked");
            }
            break;
        case Framing::closeDelimited:
            // With neither a length nor chunks, the end of the connection marks the end of the
            // body, so it cannot be kept.
            keepAlive = false;
            break;
    }

    // How much of the body goes out, and what happens after it.
    std::int64_t toSend = count;
    bool closeAfter = false;
    bool stallAfter = false;
    if (faulty) {
        if (faults.shortBodyBy > 0) {
            toSend = std::max<std::int64_t>(0, count - faults.shortBodyBy);
            closeAfter = true;
        }
        // The offset is a position in the resource, not in this answer. With 500, a request from 0
        // gets 500 bytes, and one resumed at 500 runs to the end because the offset must lie past
        // its first byte.
        if (faults.dropAtOffset && range.first < *faults.dropAtOffset &&
            *faults.dropAtOffset < range.first + count) {
            toSend = std::min(toSend, *faults.dropAtOffset - range.first);
            closeAfter = true;
        }
        // With offsets 300 and 600, a client that resumes is cut at 300, then at 600, and then
        // gets the rest.
        for (std::int64_t offset : faults.dropAtOffsets) {
            if (range.first < offset && offset < range.first + count) {
                toSend = std::min(toSend, offset - range.first);
                closeAfter = true;
            }
        }
        // Counted from the start of this answer, so unlike the offsets above it cuts a resumed
        // request again.
        if (faults.dropAfterBytes && *faults.dropAfterBytes < count) {
            toSend = std::min(toSend, *faults.dropAfterBytes);
            closeAfter = true;
        }
        if (faults.stallBeforeBody || faults.stallAfterBytes) {
            // A stall point past the planned end is pulled back to it: 250 on a body of 100 stalls
            // after all 100 bytes. A stall is also checked before a drop, so with both set the
            // connection hangs instead of closing at once.
            std::int64_t at = faults.stallBeforeBody ? 0 : *faults.stallAfterBytes;
            toSend = std::clamp<std::int64_t>(at, 0, toSend);
            stallAfter = true;
        }
    }

    if (!sendHead(partial ? 206 : 200, std::move(headers), true)) {
        return false;
    }
    if (head) {
        return keepAlive;
    }
    const bool chunked = faults.framing == Framing::chunked;
    std::string_view bytes = std::string_view(*body).substr(static_cast<std::size_t>(range.first),
                                                            static_cast<std::size_t>(toSend));
    if (!sendBody(fd, request, bytes, faults.bytesPerSecond, chunked)) {
        return false;
    }
    if (stallAfter) {
        waitForPeerOrStop(fd);
        return false;
    }
    if (closeAfter) {
        // Read by serveConnection when it closes the socket, which follows because false is
        // returned. The closing chunk is skipped, so a cut chunked body stays recognisably
        // incomplete.
        connection.reset = faults.resetOnDrop;
        return false;
    }
    // The zero-size chunk ends a complete chunked body; without it the client would go on waiting
    // on a connection that stays open.
    if (chunked && !sendAll(fd, "0\r\n\r\n")) {
        return false;
    }
    return keepAlive;
}

}  // namespace kesto::test
