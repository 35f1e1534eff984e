#pragma once

// The tests' own HTTP/1.1 server on 127.0.0.1 with switches for the ways real
// servers misbehave.
//
//   kesto::test::FaultServer server;                  // listening once constructed
//   std::string body = kesto::test::randomBytes(5'000'000, 3);
//   server.addResource("/file.bin", body);            // strong ETag, Last-Modified, ranges
//   std::string url = server.url("/file.bin");        // http://127.0.0.1:<port>/file.bin
//
//   server.setFaults("/file.bin", {.times = 1, .dropAtOffset = 1'000'000});  // fields in order
//   server.updateFaults("/file.bin", [](auto& f) { f.status = 503; f.retryAfter = "1"; });
//   ... run the code under test ...
//   EXPECT_EQ(server.requestsFor("/file.bin").size(), 2u);
//   EXPECT_EQ(server.requestsFor("/file.bin")[1].header("Range"), "bytes=1000000-");
//
// Recipes:
//   403 to the first two requests, then served:  {.times = 2, .status = 403}
//   only one User-Agent is let in:               {.requiredUserAgent = "Wget/1.24.5"}
//   a server that never answers (time-outs):     {.stallBeforeHeaders = true}
//   a download of unknown size:                  {.framing = Framing::chunked}
//   a mid-file range answered with 200:          {.ignoreRange = true}
//   the file changes after 3 requests:           {.etagChangesAfter = 3, .changedBody = ...}
//   429 past 2 parallel requests:                {.maxConcurrentRequests = 2, .capStatus = 429}
//
// Honest behaviour: GET and HEAD; `Range: bytes=a-b`, `bytes=a-` and `bytes=-n` give 206
// with Content-Range; a range past the end gives 416 with `Content-Range: bytes */size`;
// several ranges or a malformed header are ignored (200 with the whole body); `If-Range`
// with the current strong ETag (or the exact Last-Modified text) keeps the range, anything
// else gives 200 with the whole body. Unknown paths give 404. Keep-alive unless the client
// sends `Connection: close` or a fault closes the connection.
//
// Faults are per resource and may be changed while requests run (thread-safe): each request
// takes a snapshot of its resource's body and faults when its header block has been read.
// The server stops on destruction: it closes every connection, also stalled and dripping
// ones, and joins its threads, so a test never hangs on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_text.h"

namespace kesto::test {

// How a successful body is delimited.
enum class Framing {
    contentLength,   // Content-Length (the default)
    chunked,         // Transfer-Encoding: chunked, no length
    closeDelimited,  // no length; the connection closes after the body
};

struct Faults {
    // The request-shaping faults below (ignoreRange to delayBeforeHeaders) act on the first
    // `times` requests of the resource made after the faults were set, then the resource is
    // served honestly; -1 means on every request. Drip, framing, ETag changes, redirects,
    // logins, the User-Agent rule and the connection cap always act.
    int times = -1;

    // Answer 200 with the whole body even when a range was asked for.
    bool ignoreRange = false;
    // Added to the first byte position written in Content-Range (the bytes sent are still
    // those asked for): a "wrong start".
    std::int64_t contentRangeStartShift = 0;
    // The total written in Content-Range instead of the real size ("*" when the text is "*").
    std::optional<std::string> contentRangeTotal{};
    // Leave Content-Range out of a 206.
    bool omitContentRange = false;

    // Send the promised Content-Length but this many bytes fewer, then close.
    std::int64_t shortBodyBy = 0;
    // Close the connection just before the file byte at this offset would be sent, when the
    // response covers it (a response starting at or after it is served whole).
    std::optional<std::int64_t> dropAtOffset{};
    // Like dropAtOffset for several offsets: a response drops before the first of them that
    // it covers beyond its first byte, so a client resuming after each drop meets each once.
    std::vector<std::int64_t> dropAtOffsets{};
    // Close the connection after this many body bytes of each response.
    std::optional<std::int64_t> dropAfterBytes{};
    // End the connection of a drop or short body with a reset (RST) instead of a clean close.
    bool resetOnDrop = false;

    // Answer with this status (no body but a short text) instead of serving; 416 gets
    // `Content-Range: bytes */size` unless extraHeaders gives one.
    int status = 0;
    std::optional<std::string> retryAfter{};
    // Sent with every answer of the resource (also with a status override); replaces a
    // header of the same name that the server would send.
    HeaderList extraHeaders{};

    // Send the header block only, then nothing, until the client gives up or the server
    // stops.
    bool stallBeforeBody = false;
    // Send the header block and this many body bytes, then nothing.
    std::optional<std::int64_t> stallAfterBytes{};
    // Answer nothing at all to the request (not even a status line).
    bool stallBeforeHeaders = false;
    // Wait this long before the status line (then answer normally).
    std::chrono::milliseconds delayBeforeHeaders{0};

    // Body bytes per second per response (0: as fast as possible).
    std::int64_t bytesPerSecond = 0;

    Framing framing = Framing::contentLength;

    // The ETag stays the resource's own for the first `etagChangesAfter` requests of the
    // resource; later answers carry a different (but stable) tag. -1: never.
    int etagChangesAfter = -1;
    // With etagChangesAfter: the body served under the changed tag, as when the file on the
    // server really changed (its size may differ). Absent: the same bytes under a new tag.
    std::shared_ptr<const std::string> changedBody{};
    // Every answer carries a new ETag.
    bool etagChangesEveryRequest = false;

    // Redirect to `redirectTo` (a path on this server or an absolute URL) with this status
    // (301, 302, 303, 307 or 308).
    int redirectStatus = 0;
    std::string redirectTo{};

    // Require Basic authorisation with these credentials; 401 with WWW-Authenticate else.
    std::optional<std::pair<std::string, std::string>> basicAuth{};

    // Refuse with `userAgentRefusalStatus` unless the User-Agent is exactly this text.
    std::optional<std::string> requiredUserAgent{};
    int userAgentRefusalStatus = 403;

    // `capStatus` (with Retry-After when retryAfter is set) to a request of this resource
    // that arrives while this many of its requests are already being answered. 0: no cap.
    int maxConcurrentRequests = 0;
    int capStatus = 503;
};

struct Resource {
    std::string body{};
    // Strong by default ("\"<first 16 hex digits of the SHA-256>\""); empty: no ETag header.
    std::optional<std::string> etag{};
    std::string lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";  // empty: no header
    std::string contentType = "application/octet-stream";        // empty: no header
    std::optional<std::string> contentDisposition{};
    Faults faults;
};

struct RecordedRequest {
    std::string method{};
    std::string target{};  // as sent: path and query
    HeaderList headers{};
    std::string body{};          // the request's body, if it sent one
    int status = 0;              // the status answered (0 when none was sent)
    int connection = 0;          // numbered from 1 in order of acceptance
    std::int64_t bodyBytes = 0;  // body bytes actually sent

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// What a scripted handler answers. Content-Length is added unless `headers` has
// Content-Length or Transfer-Encoding (then `body` is sent as it is).
struct Reply {
    int status = 200;
    HeaderList headers{};
    std::string body{};
    bool close = false;  // close the connection after the answer
};

// Answers one request; runs on the request's connection thread.
using Handler = std::function<Reply(const RecordedRequest& request)>;

class FaultServer {
  public:
    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // Adds or replaces a resource (requests in progress keep the old body and faults).
    void addResource(const std::string& path, Resource resource);
    void addResource(const std::string& path, std::string body);
    // A resource that only redirects.
    void addRedirect(const std::string& path, int status, std::string location);
    // Replaces the body and the ETag (a new one is derived when none is given), as when the
    // file on a server changes. Requests in progress keep the old body.
    void replaceBody(const std::string& path, std::string body,
                     std::optional<std::string> etag = std::nullopt);
    // A path answered by code of the test (any method, request body available); takes
    // precedence over a resource of the same path.
    void setHandler(const std::string& path, Handler handler);
    void setFaults(const std::string& path, Faults faults);
    void updateFaults(const std::string& path, const std::function<void(Faults&)>& change);
    // The ETag the next honest answer would carry.
    std::optional<std::string> currentEtag(const std::string& path) const;

    // Per-connection idle limit while waiting for a request (default 10 s).
    void setIdleTimeout(std::chrono::milliseconds timeout);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsFor(std::string_view path) const;
    std::size_t requestCount() const;
    int connectionCount() const;
    int maxConcurrentConnections() const;
    int maxConcurrentRequests() const;
    std::int64_t bodyBytesSent() const;
    void clearLog();

    // Waits (bounded) until `count` requests have been recorded; false on time-out.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits (bounded) until no request is being answered and no connection is open:
    // a client can hold the last byte, or have closed its end, before the server has
    // finished its own bookkeeping, and counts taken then would carry the old ones.
    bool waitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes every connection and joins all threads. Called by the destructor.
    void stop();

  private:
    struct Entry;
    struct Connection;
    Entry& existingEntry(const std::string& path);  // with m_mutex held; throws if absent
    void acceptLoop();
    void serveConnection(Connection& connection);
    // Answers one request; false when the connection must close afterwards.
    bool answer(Connection& connection, const std::shared_ptr<RecordedRequest>& request,
                bool keepAlive);
    bool sendAll(int fd, std::string_view data);
    bool sendBody(int fd, const std::shared_ptr<RecordedRequest>& request, std::string_view bytes,
                  std::int64_t bytesPerSecond, bool chunked);
    void waitForPeerOrStop(int fd);
    void reapFinished();

    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;
    std::chrono::milliseconds m_idleTimeout{10000};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> m_resources;
    std::map<std::string, std::shared_ptr<Handler>, std::less<>> m_handlers;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::vector<std::shared_ptr<RecordedRequest>> m_log;
    int m_connectionCount = 0;
    int m_openConnections = 0;
    int m_maxOpenConnections = 0;
    int m_activeRequests = 0;
    int m_maxActiveRequests = 0;
    std::int64_t m_bodyBytesSent = 0;
};

}  // namespace kesto::test
