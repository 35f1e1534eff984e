// The loopback servers the engine tests rely on: the tests' own fault server and the real
// nginx. A fault that does not do what it says would let an engine test pass for the wrong
// reason, so every switch is checked against a plain libcurl request or a raw socket.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/http_fetch.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/time_scale.h"

namespace kesto::test {
namespace {

using namespace std::chrono_literals;

// These are libcurl's CURLcode numbers, compared with the curlCode that fetch returns; 0 there
// means the transfer succeeded.
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimeout = 28;
constexpr int kCurlReceiveError = 56;
constexpr int kCurlPeerVerification = 60;

// Sends `text` on a fresh connection and returns all that comes back until the server
// closes or `limit` passes.
std::string rawExchange(int port, const std::string& text,
                        std::chrono::milliseconds limit = 3000ms) {
    // A failed connect gives the same empty string as a server that closes without a word, so a
    // caller that expects text will notice it and one that expects none will not.
    int fd = connectLoopback(port);
    if (fd < 0) {
        return {};
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Each wait is at most 50 ms, so the deadline is looked at again even when the server
        // stays silent. The call can overrun `limit` by about one such wait.
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        char buffer[65536];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset. Both end the
        // exchange, and what came before is still returned.
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return received;
}

std::size_t countOf(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

class FaultServerTest : public ::testing::Test {
  protected:
    // Every test of this fixture starts with its own server and this one resource, so request
    // logs, connection counts and faults begin empty.
    void SetUp() override {
        Resource resource;
        resource.body = body;
        resource.contentType = "application/zip";
        resource.contentDisposition = "attachment; filename=\"report.zip\"";
        server.addResource("/file.bin", resource);
    }

    std::string slice(std::size_t from, std::size_t count) const {
        return body.substr(from, count);
    }

    // The fixed seed gives the same bytes on every run. Totals such as "bytes 0-9/1000" and the
    // offsets used in the tests below depend on the length of 1000.
    const std::string body = randomBytes(1000, 42);
    FaultServer server;
};

TEST(TestBytes, RandomBytesAreDeterministicAndDigestsMatchFiles) {
    EXPECT_EQ(randomBytes(4097, 9), randomBytes(4097, 9));
    EXPECT_NE(randomBytes(4097, 9), randomBytes(4097, 10));
    EXPECT_EQ(randomBytes(13, 9).size(), 13u);
    // The well-known SHA-256 digest of "abc" ties the helper to the standard; the other checks
    // merely compare the helpers with each other.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    std::string bytes = randomBytes(3 << 20, 5);
    writeFile(dir.path() / "f", bytes);
    EXPECT_EQ(sha256OfFile(dir.path() / "f"), sha256Hex(bytes));
    // A missing file must throw: a digest returned for it could be taken for that of an empty
    // file.
    EXPECT_THROW(sha256OfFile(dir.path() / "missing"), std::runtime_error);

    // Written in pieces, a large file holds the same bytes as one call would give.
    const std::size_t size = (8 << 20) * 2 + 13;
    // The size is 13 bytes more than 16 MiB, so a writer that works in round pieces has to finish
    // with a short one. The digest it returns is checked against the bytes made in memory and then
    // against the file as read back.
    std::string digest = writeRandomFile(dir.path() / "large", size, 6);
    EXPECT_EQ(digest, sha256Hex(randomBytes(size, 6)));
    EXPECT_EQ(sha256OfFile(dir.path() / "large"), digest);
}

TEST_F(FaultServerTest, AnswersRangesAndIfRangeHonestly) {
    const std::string etag = *server.currentEtag("/file.bin");
    // SetUp gives the resource no modification time, so this is the date the server supplies by
    // default. It has to match to the letter, both as a reply header and as an If-Range value.
    const std::string lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::optional<std::string> contentRange;
        std::size_t from;
        std::size_t count;
    };
    // Each case lists the request headers, the status, the Content-Range and the slice of the body
    // expected. An end past the file is cut back: 5-5000 becomes 5-999, which is 995 bytes. A
    // start at 1000 is one past the last byte, hence 416. Several ranges or an unknown unit are
    // ignored and give the whole body. If-Range is judged before the range, so 5000- with a tag
    // that doesn't match gives 200 and not 416, and a weak tag doesn't match even when its text is
    // the same.
    const std::vector<Case> cases = {
        {{}, 200, std::nullopt, 0, 1000},
        {{"Range: bytes=0-9"}, 206, "bytes 0-9/1000", 0, 10},
        {{"Range: bytes=990-"}, 206, "bytes 990-999/1000", 990, 10},
        {{"Range: bytes=-10"}, 206, "bytes 990-999/1000", 990, 10},
        {{"Range: bytes=5-5000"}, 206, "bytes 5-999/1000", 5, 995},
        {{"Range: bytes=999-999"}, 206, "bytes 999-999/1000", 999, 1},
        {{"Range: bytes=1000-"}, 416, "bytes */1000", 0, 0},
        {{"Range: bytes=0-1,5-6"}, 200, std::nullopt, 0, 1000},
        {{"Range: items=0-1"}, 200, std::nullopt, 0, 1000},
        {{"Range: bytes=100-", "If-Range: " + etag}, 206, "bytes 100-999/1000", 100, 900},
        {{"Range: bytes=100-", "If-Range: \"other\""}, 200, std::nullopt, 0, 1000},
        {{"Range: bytes=100-", "If-Range: W/" + etag}, 200, std::nullopt, 0, 1000},
        {{"Range: bytes=100-", "If-Range: " + lastModified}, 206, "bytes 100-999/1000", 100, 900},
        {{"Range: bytes=5000-", "If-Range: \"other\""}, 200, std::nullopt, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "no range" : c.headers.front());
        auto reply = fetch(server.url("/file.bin"), {.headers = c.headers});
        ASSERT_EQ(reply.curlCode, 0) << reply.errorText;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        if (c.status != 416) {
            EXPECT_EQ(reply.body, slice(c.from, c.count));
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.count));
            EXPECT_EQ(reply.header("ETag"), etag);
            EXPECT_EQ(reply.header("Last-Modified"), lastModified);
            EXPECT_EQ(reply.header("Content-Type"), "application/zip");
            EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"report.zip\"");
            EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
        }
    }
    // HEAD must announce the same length as GET while sending no body.
    auto head = fetch(server.url("/file.bin"), {.head = true});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(fetch(server.url("/nothing")).status, 404);

    auto log = server.requestsFor("/file.bin");
    // The log holds one entry for each case, in order, plus the HEAD request. The request for
    // "/nothing" is left out because the log is asked for by path.
    ASSERT_EQ(log.size(), cases.size() + 1);
    EXPECT_EQ(log[1].method, "GET");
    // The client sent "Range", so finding it as "range" shows that the lookup ignores case.
    EXPECT_EQ(log[1].header("range"), "bytes=0-9");
    EXPECT_EQ(log[1].status, 206);
    // The server counts body bytes without headers: a range of 0-9 is 10.
    EXPECT_EQ(log[1].bodyBytes, 10);
    EXPECT_EQ(log.back().method, "HEAD");
}

TEST_F(FaultServerTest, KeepsConnectionsAliveAndCountsThem) {
    // Both requests go out in one send, so the server must keep what it read beyond the first
    // request and answer it next on the same connection. The second one asks for a close, which
    // lets rawExchange return before its limit.
    std::string requests =
        "GET /file.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n"
        "GET /file.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=4-7\r\nConnection: close\r\n\r\n";
    std::string reply = rawExchange(server.port(), requests);
    EXPECT_EQ(countOf(reply, "HTTP/1.1 206"), 2u);
    EXPECT_NE(reply.find(slice(0, 4)), std::string::npos);
    EXPECT_NE(reply.find(slice(4, 4)), std::string::npos);
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.requestCount(), 2u);
    // Two slices of four bytes each; headers are not counted.
    EXPECT_EQ(server.bodyBytesSent(), 8);

    // A client that sends nothing is let go after the idle time.
    server.setIdleTimeout(200ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rawExchange(server.port(), "", 3000ms), "");
    // The exchange itself would give up after 3 s, so a return within 2 s shows that the server
    // closed the connection. The bound is scaled for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(2s));

    // A malformed request line is refused and ends the connection.
    EXPECT_NE(rawExchange(server.port(), "NONSENSE\r\n\r\n").find("HTTP/1.1 400"),
              std::string::npos);
}

// One row of the fault table: the switches set on the server, the request made against them, and a
// check that gets the reply together with the full, unharmed body.
struct FaultCase {
    const char* name;
    Faults faults;
    FetchOptions options;
    std::function<void(const FetchResult&, const std::string& body)> check;
};

TEST_F(FaultServerTest, EachFaultDoesWhatItSays) {
    const std::vector<FaultCase> cases = {
        {"ignore range",
         {.ignoreRange = true},
         {.headers = {"Range: bytes=0-9"}},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, body);
             EXPECT_FALSE(r.header("Content-Range"));
             EXPECT_FALSE(r.header("Accept-Ranges"));
         }},
        {"wrong start",
         {.contentRangeStartShift = 1},
         {.headers = {"Range: bytes=10-19"}},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.status, 206);
             // Both ends of the header move by one while the body still holds bytes 10 to 19: the
             // header lies, not the data.
             EXPECT_EQ(r.header("Content-Range"), "bytes 11-20/1000");
             EXPECT_EQ(r.body, body.substr(10, 10));
         }},
        {"changed total",
         {.contentRangeTotal = "2000"},
         {.headers = {"Range: bytes=0-9"}},
         [](const FetchResult& r, const std::string&) {
             EXPECT_EQ(r.header("Content-Range"), "bytes 0-9/2000");
         }},
        {"unknown total",
         {.contentRangeTotal = "*"},
         {.headers = {"Range: bytes=0-9"}},
         [](const FetchResult& r, const std::string&) {
             // An asterisk is how HTTP writes a total length that isn't known.
             EXPECT_EQ(r.header("Content-Range"), "bytes 0-9/*");
         }},
        {"no content range",
         {.omitContentRange = true},
         {.headers = {"Range: bytes=0-9"}},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.status, 206);
             EXPECT_FALSE(r.header("Content-Range"));
             EXPECT_EQ(r.body, body.substr(0, 10));
         }},
        {"short body",
         {.shortBodyBy = 100},
         {},
         [](const FetchResult& r, const std::string& body) {
             // libcurl reports a partial file when the connection ends before the announced length
             // has come, so this also shows that Content-Length still promises more than the 900
             // bytes sent.
             EXPECT_EQ(r.curlCode, kCurlPartialFile);
             EXPECT_EQ(r.body, body.substr(0, 900));
         }},
        {"drop at offset inside the response",
         {.dropAtOffset = 500},
         {.headers = {"Range: bytes=100-"}},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.curlCode, kCurlPartialFile);
             // The offset is a position in the file, not in the response: a reply that starts at
             // 100 and is cut at 500 carries 400 bytes.
             EXPECT_EQ(r.body, body.substr(100, 400));
         }},
        {"drop at offset before the response",
         {.dropAtOffset = 500},
         {.headers = {"Range: bytes=500-"}},
         [](const FetchResult& r, const std::string& body) {
             // A reply that starts exactly at the offset is not cut. This is what lets a client
             // that resumes from the drop get any further.
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_EQ(r.body, body.substr(500));
         }},
        {"drop after bytes of the response",
         {.dropAfterBytes = 300},
         {.headers = {"Range: bytes=600-"}},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.curlCode, kCurlPartialFile);
             // Here the count is taken from the start of the response, so a range from 600 ends
             // after byte 899, wherever it lies in the file.
             EXPECT_EQ(r.body, body.substr(600, 300));
         }},
        {"drop with a reset",
         {.dropAfterBytes = 300, .resetOnDrop = true},
         {},
         [](const FetchResult& r, const std::string&) {
             // A reset can throw away data the client hasn't read yet, so how much arrives varies
             // and just the upper bound is checked. The error code differs from that of an orderly
             // early close.
             EXPECT_EQ(r.curlCode, kCurlReceiveError);
             EXPECT_LE(r.body.size(), 300u);
         }},
        {"status 503 with retry-after",
         {.status = 503, .retryAfter = "7"},
         {},
         [](const FetchResult& r, const std::string&) {
             EXPECT_EQ(r.status, 503);
             EXPECT_EQ(r.header("Retry-After"), "7");
         }},
        {"status 410",
         {.status = 410},
         {},
         [](const FetchResult& r, const std::string&) { EXPECT_EQ(r.status, 410); }},
        {"status 416 names the size",
         {.status = 416},
         {.headers = {"Range: bytes=0-0"}},
         [](const FetchResult& r, const std::string&) {
             // The range 0-0 could be served, but the forced status wins. Content-Range still
             // names the true size, as for a real 416.
             EXPECT_EQ(r.status, 416);
             EXPECT_EQ(r.header("Content-Range"), "bytes */1000");
         }},
        {"status 416 with a header of the test's choice",
         {.status = 416, .extraHeaders = {{"Content-Range", "bytes */1234"}}},
         {},
         [](const FetchResult& r, const std::string&) {
             // The header given by the test is the one the client sees, in place of the true size
             // of 1000.
             EXPECT_EQ(r.header("Content-Range"), "bytes */1234");
         }},
        {"chunked",
         {.framing = Framing::chunked},
         {},
         [](const FetchResult& r, const std::string& body) {
             // Success here means that the closing chunk arrived; without it libcurl would report
             // an error even if all the bytes had come.
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
             EXPECT_FALSE(r.header("Content-Length"));
             EXPECT_EQ(r.body, body);
         }},
        {"close delimited",
         {.framing = Framing::closeDelimited},
         {},
         [](const FetchResult& r, const std::string& body) {
             // With no length and no chunks, the close itself marks the end of the body, so
             // libcurl takes it as success and not as a cut transfer.
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_FALSE(r.header("Content-Length"));
             EXPECT_EQ(r.header("Connection"), "close");
             EXPECT_EQ(r.body, body);
         }},
        {"login missing",
         {.basicAuth = std::pair<std::string, std::string>{"ana", "s3cret"}},
         {},
         [](const FetchResult& r, const std::string&) {
             // A 401 must carry a challenge that names the scheme, which is how a client learns
             // what kind of login to send.
             EXPECT_EQ(r.status, 401);
             EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Kesto test\"");
         }},
        {"login wrong",
         {.basicAuth = std::pair<std::string, std::string>{"ana", "s3cret"}},
         {.userPassword = "ana:wrong"},
         [](const FetchResult& r, const std::string&) { EXPECT_EQ(r.status, 401); }},
        {"login right",
         {.basicAuth = std::pair<std::string, std::string>{"ana", "s3cret"}},
         {.userPassword = "ana:s3cret"},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, body);
         }},
        {"user agent refused",
         {.requiredUserAgent = "Wget/1.24.5"},
         {.headers = {"User-Agent: Kesto"}},
         [](const FetchResult& r, const std::string&) { EXPECT_EQ(r.status, 403); }},
        {"user agent refused with 429",
         {.requiredUserAgent = "Wget/1.24.5", .userAgentRefusalStatus = 429},
         {},
         [](const FetchResult& r, const std::string&) { EXPECT_EQ(r.status, 429); }},
        {"user agent accepted",
         {.requiredUserAgent = "Wget/1.24.5"},
         {.headers = {"User-Agent: Wget/1.24.5"}},
         [](const FetchResult& r, const std::string&) { EXPECT_EQ(r.status, 200); }},
        {"stall after some bytes",
         {.stallAfterBytes = 100},
         {.timeout = 400ms},
         [](const FetchResult& r, const std::string& body) {
             // The client's 400 ms timeout ends this request. The server neither closes nor sends
             // more, so the status and the first 100 bytes are there but the transfer never
             // completes.
             EXPECT_EQ(r.curlCode, kCurlTimeout);
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, body.substr(0, 100));
         }},
        {"stall before the body",
         {.stallBeforeBody = true},
         {.timeout = 400ms},
         [](const FetchResult& r, const std::string&) {
             EXPECT_EQ(r.curlCode, kCurlTimeout);
             // Status 200 with an empty body shows that the headers left the server before it
             // stalled; in the next case the status stays 0 because no header came at all.
             EXPECT_EQ(r.status, 200);
             EXPECT_TRUE(r.body.empty());
         }},
        {"stall before the headers",
         {.stallBeforeHeaders = true},
         {.timeout = 400ms},
         [](const FetchResult& r, const std::string&) {
             EXPECT_EQ(r.curlCode, kCurlTimeout);
             EXPECT_EQ(r.status, 0);
         }},
        {"delay before the headers",
         {.delayBeforeHeaders = 300ms},
         {},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.body, body);
             EXPECT_GE(r.seconds, 0.3);
         }},
        {"slow drip",
         {.bytesPerSecond = 2000},
         {},
         [](const FetchResult& r, const std::string& body) {
             EXPECT_EQ(r.body, body);
             EXPECT_GE(r.seconds, 0.4);  // 1000 bytes at 2000 B/s
             EXPECT_LT(r.seconds, test::scaled(3.0));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path and nothing is reset between them, so setFaults has to replace
        // the former set as a whole. A switch left over from one case would spoil those after it.
        server.setFaults("/file.bin", c.faults);
        c.check(fetch(server.url("/file.bin"), c.options), body);
    }
}

TEST_F(FaultServerTest, FaultsLimitedInTimesThenHonest) {
    // `times` is a budget of requests: the first two use it up and the third is answered as if no
    // fault had been set.
    server.setFaults("/file.bin", {.times = 2, .status = 429});
    EXPECT_EQ(fetch(server.url("/file.bin")).status, 429);
    EXPECT_EQ(fetch(server.url("/file.bin")).status, 429);
    EXPECT_EQ(fetch(server.url("/file.bin")).status, 200);

    // Resuming where the drop cut the body gets the rest: together the file is whole.
    server.setFaults("/file.bin", {.times = 1, .dropAtOffset = 700});
    // The budget of one is spent on this request, which stops after 700 bytes. The second request
    // then starts at 700 and brings the remaining 300.
    auto first = fetch(server.url("/file.bin"));
    EXPECT_EQ(first.curlCode, kCurlPartialFile);
    auto rest = fetch(server.url("/file.bin"),
                      {.headers = {"Range: bytes=" + std::to_string(first.body.size()) + "-"}});
    EXPECT_EQ(first.body + rest.body, body);
}

TEST_F(FaultServerTest, SeveralDropsMeetAResumingClientOnceEach) {
    server.setFaults("/file.bin", {.dropAtOffsets = {200, 500, 800}});
    std::string received;
    std::vector<std::size_t> pieces;
    // Four requests are enough when each drop strikes once. The cap of six turns a server that
    // keeps cutting at the same offset, and so sends empty pieces, into a failure instead of an
    // endless loop.
    for (int attempt = 0; attempt < 6 && received.size() < body.size(); ++attempt) {
        auto reply = fetch(server.url("/file.bin"),
                           {.headers = {"Range: bytes=" + std::to_string(received.size()) + "-"}});
        received += reply.body;
        pieces.push_back(reply.body.size());
    }
    // The pieces are the gaps between the offsets: 0 to 200, 200 to 500, 500 to 800, then 800 to
    // the end at 1000.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{200, 300, 300, 200}));
    EXPECT_EQ(received, body);
}

TEST_F(FaultServerTest, HandlersAnswerScriptedRequests) {
    // No resource is registered under this path, so the reply comes from the handler alone.
    // Echoing the body shows that the handler is called with the request's body already read.
    server.setHandler("/api/generate", [](const RecordedRequest& request) {
        return Reply{.status = 200,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = "{\"echo\":" + request.body + "}"};
    });
    auto reply = fetch(server.url("/api/generate"), {.postBody = "{\"prompt\":\"hi\"}"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, "{\"echo\":{\"prompt\":\"hi\"}}");
    // Requests answered by a handler are logged like those for resources, with the body kept.
    auto log = server.requestsFor("/api/generate");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "{\"prompt\":\"hi\"}");
}

TEST_F(FaultServerTest, EtagChangesMidRun) {
    const std::string original = *server.currentEtag("/file.bin");
    server.setFaults("/file.bin", {.etagChangesAfter = 1});
    // With etagChangesAfter at 1 this first request still gets the old tag, and the next one
    // already meets the new.
    auto first = fetch(server.url("/file.bin"), {.headers = {"Range: bytes=0-9"}});
    auto second = fetch(server.url("/file.bin"),
                        {.headers = {"Range: bytes=10-19", "If-Range: " + original}});
    auto third = fetch(server.url("/file.bin"));
    EXPECT_EQ(first.header("ETag"), original);
    ASSERT_TRUE(second.header("ETag"));
    EXPECT_NE(*second.header("ETag"), original);
    EXPECT_EQ(second.status, 200);  // the old tag no longer matches: whole body
    // The tag changes once and then stays, so a client that starts again with the new tag can
    // finish.
    EXPECT_EQ(third.header("ETag"), second.header("ETag"));

    // A real change: the bytes change with the tag.
    server.setFaults("/file.bin", {.etagChangesAfter = 4,
                                   .changedBody = std::make_shared<const std::string>("v2")});
    // The count covers every request for the path and does not start anew with setFaults. Three
    // were made above, so this fourth one still gets the old body and the fifth gets "v2".
    EXPECT_EQ(fetch(server.url("/file.bin")).body, body);
    // There is no If-Range here, so the range is applied to the new two-byte body: offset 1 is
    // "2", and the total in Content-Range drops to 2.
    auto v2 = fetch(server.url("/file.bin"), {.headers = {"Range: bytes=1-"}});
    EXPECT_EQ(v2.body, "2");
    EXPECT_EQ(v2.header("Content-Range"), "bytes 1-1/2");
    EXPECT_NE(v2.header("ETag"), original);

    server.setFaults("/file.bin", {.etagChangesEveryRequest = true});
    // HEAD requests move the tag on as well, so even a probe without a body sees a new tag each
    // time.
    auto a = fetch(server.url("/file.bin"), {.head = true});
    auto b = fetch(server.url("/file.bin"), {.head = true});
    EXPECT_NE(a.header("ETag"), b.header("ETag"));

    // The faults are cleared first, so that the different tag below comes from the new content and
    // not from a switch.
    server.setFaults("/file.bin", {});
    server.replaceBody("/file.bin", "new content");
    auto changed = fetch(server.url("/file.bin"));
    EXPECT_EQ(changed.body, "new content");
    EXPECT_NE(changed.header("ETag"), original);
}

TEST_F(FaultServerTest, RedirectsToAnotherPath) {
    server.addRedirect("/old", 302, "/file.bin");
    server.addRedirect("/moved", 301, "/old");
    auto plain = fetch(server.url("/old"));
    EXPECT_EQ(plain.status, 302);
    // The Location is sent as it was given, here a bare path, so the client has to resolve it
    // against the address it asked for.
    EXPECT_EQ(plain.header("Location"), "/file.bin");
    // Two hops, from /moved to /old to /file.bin; effectiveUrl must name the last one.
    auto followed = fetch(server.url("/moved"), {.followRedirects = true});
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, body);
    EXPECT_EQ(followed.effectiveUrl, server.url("/file.bin"));
    server.addRedirect("/temp", 307, server.url("/file.bin"));
    EXPECT_EQ(fetch(server.url("/temp")).header("Location"), server.url("/file.bin"));
}

TEST_F(FaultServerTest, CapsConcurrentRequests) {
    for (int capStatus : {503, 429}) {
        SCOPED_TRACE(capStatus);
        // The log and its maxima may be cleared only once the round before has fully ended; a
        // connection still open would be counted into this round.
        ASSERT_TRUE(server.waitForIdle());
        server.clearLog();
        // At 2000 B/s the 1000 bytes take about half a second, which is the time the second
        // request has to arrive while the first still holds the one place.
        server.setFaults("/file.bin", {.retryAfter = "1",
                                       .bytesPerSecond = 2000,
                                       .maxConcurrentRequests = 1,
                                       .capStatus = capStatus});
        FetchResult slow;
        std::thread first([&] { slow = fetch(server.url("/file.bin")); });
        // Waits until the slow request has reached the server. Otherwise the two could swap places
        // and the slow one be refused.
        ASSERT_TRUE(server.waitForRequests(1));
        auto refused = fetch(server.url("/file.bin"));
        first.join();
        EXPECT_EQ(refused.status, capStatus);
        EXPECT_EQ(refused.header("Retry-After"), "1");
        EXPECT_EQ(slow.status, 200);
        EXPECT_EQ(slow.body, body);
        EXPECT_EQ(server.maxConcurrentConnections(), 2);
        // The refused request counts as well: the maximum is 2 although the cap is 1. The figure
        // shows what clients attempted, not what was served.
        EXPECT_EQ(server.maxConcurrentRequests(), 2);
        // Once the first is done, a request is served again.
        ASSERT_TRUE(server.waitForIdle());
        EXPECT_EQ(fetch(server.url("/file.bin")).status, 200);
    }
}

TEST_F(FaultServerTest, StopEndsStalledConnectionsPromptly) {
    // The server is held by pointer so that the test can destroy it while a client is still
    // connected.
    auto own = std::make_unique<FaultServer>();
    own->addResource("/s", randomBytes(1000));
    own->setFaults("/s", {.stallAfterBytes = 10});
    FetchResult result;
    // The client's own timeout of 20 s lies far beyond the 2 s bound below, so it can't be what
    // ends the request.
    std::thread client([&] { result = fetch(own->url("/s"), {.timeout = 20s}); });
    // Once the request has arrived, the client thread no longer needs `own`: the address was built
    // before the fetch began. That is what allows the reset below while the thread still runs.
    ASSERT_TRUE(own->waitForRequests(1));
    auto started = std::chrono::steady_clock::now();
    own.reset();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(2s));
    EXPECT_NE(result.curlCode, 0);
    // The request must fail because its connection was ended, not because the client grew tired of
    // waiting. The exact code is left open.
    EXPECT_NE(result.curlCode, kCurlTimeout);
}

TEST(FaultServerThroughput, ServesALargeBodyQuickly) {
    FaultServer server;
    std::string body = randomBytes(100 << 20, 11);
    server.addResource("/big", body);
    auto reply = fetch(server.url("/big"), {.timeout = 30s});
    ASSERT_EQ(reply.curlCode, 0) << reply.errorText;
    EXPECT_EQ(reply.body.size(), body.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies of 100 MiB on a
    // mismatch.
    EXPECT_TRUE(reply.body == body);
    // About half a second on an idle machine; the bound leaves room for a busy one while
    // still catching a server that writes in small pieces.
    EXPECT_LT(reply.seconds, test::scaled(10.0));
    RecordProperty("seconds_for_100_MiB", std::to_string(reply.seconds));
}

TEST(FaultServerConcurrency, ParallelRangesJoinToTheWholeBody) {
    FaultServer server;
    const std::string body = randomBytes(16 << 20, 12);
    server.addResource("/big", body);
    constexpr int kParts = 8;
    const std::size_t part = body.size() / kParts;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    std::vector<FetchResult> replies(kParts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParts; ++i) {
        threads.emplace_back([&, i] {
            std::size_t first = i * part;
            // Both ends of a range are inclusive, hence the minus one: with 16 MiB in 8 parts, the
            // first is 0 to 2097151. The last part runs to the end of the body, which would also
            // take up a remainder.
            std::size_t last = i == kParts - 1 ? body.size() - 1 : first + part - 1;
            replies[i] =
                fetch(server.url("/big"), {.headers = {"Range: bytes=" + std::to_string(first) +
                                                       "-" + std::to_string(last)}});
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string joined;
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 206);
        joined += reply.body;
    }
    EXPECT_TRUE(joined == body);
    // Equal to the body's size, so no byte was sent twice and none was left out.
    EXPECT_EQ(server.bodyBytesSent(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(server.connectionCount(), kParts);
    // An upper bound only, as some requests may finish before others connect. The total above is
    // exact because each fetch opens its own connection.
    EXPECT_LE(server.maxConcurrentConnections(), kParts);
}

class NginxServerTest : public ::testing::Test {
  protected:
    // The file is in place before a test starts nginx on this directory. Each test creates its own
    // server, since the options differ.
    void SetUp() override { writeFile(files.path() / "data.bin", body); }

    TempDir files;
    const std::string body = randomBytes(600'000, 77);
};

TEST_F(NginxServerTest, ServesRangesWithEtag) {
    NginxServer nginx({.root = files.path()});
    auto whole = fetch(nginx.url("/data.bin"));
    ASSERT_EQ(whole.curlCode, 0) << whole.errorText;
    EXPECT_EQ(whole.status, 200);
    // Digests are compared so that a failure prints two short strings instead of 600,000 bytes.
    EXPECT_EQ(sha256Hex(whole.body), sha256Hex(body));
    auto etag = whole.header("ETag");
    ASSERT_TRUE(etag);
    // A weak tag would be useless for resuming, as If-Range calls for a strong comparison.
    EXPECT_FALSE(etag->starts_with("W/"));

    auto part = fetch(nginx.url("/data.bin"),
                      {.headers = {"Range: bytes=1000-1999", "If-Range: " + *etag}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 1000-1999/600000");
    EXPECT_EQ(part.body, body.substr(1000, 1000));
    auto stale = fetch(nginx.url("/data.bin"),
                       {.headers = {"Range: bytes=1000-1999", "If-Range: \"stale\""}});
    EXPECT_EQ(stale.status, 200);
    // The last byte is 599999, so a range that starts at 600000 can't be met.
    EXPECT_EQ(fetch(nginx.url("/data.bin"), {.headers = {"Range: bytes=600000-"}}).status, 416);
    EXPECT_EQ(fetch(nginx.url("/absent.bin")).status, 404);
}

TEST_F(NginxServerTest, LimitsTheRatePerConnection) {
    NginxServer nginx({.root = files.path(), .limitRate = 400'000});
    auto reply = fetch(nginx.url("/data.bin"), {.timeout = 15s});
    ASSERT_EQ(reply.curlCode, 0) << reply.errorText;
    EXPECT_EQ(reply.body.size(), body.size());
    // 600,000 bytes at 400,000 B/s: about 1.5 s, less nginx's first burst; unlimited it
    // takes milliseconds.
    EXPECT_GT(reply.seconds, 0.75);
    // This bound is scaled for slow machines. The lower one isn't, since a slow machine can only
    // make the transfer longer.
    EXPECT_LT(reply.seconds, test::scaled(6.0));
}

TEST_F(NginxServerTest, ServesHttpsWithTheGeneratedCertificate) {
    NginxServer nginx({.root = files.path(), .https = true});
    ASSERT_TRUE(std::filesystem::exists(nginx.certificatePath()));
    EXPECT_TRUE(nginx.url().starts_with("https://127.0.0.1:"));
    // The server's certificate is handed to the client as its own authority, which lets the check
    // succeed without touching the system's store.
    auto trusted = fetch(nginx.url("/data.bin"), {.caInfo = nginx.certificatePath().string()});
    ASSERT_EQ(trusted.curlCode, 0) << trusted.errorText;
    EXPECT_EQ(trusted.body, body);
    // The same request without that certificate must fail, which proves that fetch really verifies
    // the server.
    auto untrusted = fetch(nginx.url("/data.bin"));
    EXPECT_EQ(untrusted.curlCode, kCurlPeerVerification);
}

TEST(ChildProcess, FailsLoudlyAndStopsItsChild) {
    TempDir dir;
    // A program that can't be started must be reported by the constructor, not found out later
    // from a child that is already gone.
    EXPECT_THROW(ChildProcess({"/nonexistent/service"}, {}, dir.path() / "log"),
                 std::runtime_error);

    ChildProcess early({"/bin/sh", "-c", "echo broken config; exit 3"}, {}, dir.path() / "a.log");
    try {
        // Nobody listens on this port and the child exits at once, so the wait has to end in an
        // exception. ADD_FAILURE catches the case where it returns normally.
        early.waitForPort(freeLoopbackPort(), 5s);
        ADD_FAILURE() << "waitForPort accepted a port nobody listens on";
    } catch (const std::runtime_error& error) {
        // The message must carry the child's own output, so that a failing test shows why the
        // service didn't start.
        EXPECT_NE(std::string(error.what()).find("broken config"), std::string::npos);
    }

    // `exec` puts sleep in the place of the shell, so the process to be stopped is the child
    // itself and not one below it.
    ChildProcess withEnv({"/bin/sh", "-c", "echo \"$KESTO_PROBE\"; exec sleep 30"},
                         {{"KESTO_PROBE", "hello"}}, dir.path() / "b.log");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The child writes its line some time after the constructor returns, so the log is polled, for
    // at most 5 s.
    while (withEnv.logText().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(withEnv.running());
    auto started = std::chrono::steady_clock::now();
    withEnv.stop();
    EXPECT_FALSE(withEnv.running());
    // The sleep would last 30 s, so a stop within 2 s shows that the child was ended and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::scaled(2s));
    EXPECT_EQ(withEnv.logText(), "hello\n");

    // A grandchild goes with its parent.
    ChildProcess parent({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {}, dir.path() / "p.log");
    deadline = std::chrono::steady_clock::now() + 5s;
    while (parent.logText().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The shell prints the process id of its background sleep; the newline after it has to go
    // before the id fits into a path.
    const std::string grandchild = "/proc/" + std::string(ascii::trim(parent.logText())) + "/stat";
    // Checked before the stop, because a wrong path would make `gone` true from the start and the
    // test would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(grandchild));
    parent.stop();
    auto gone = [&] {
        std::ifstream stat(grandchild);
        std::string pid, name, state;
        // The stat file begins with the id, the name in brackets and the state. A failed read
        // means the process has vanished; state Z means it is dead but not yet collected by its
        // new parent, which counts as gone too. Reading by words works because "(sleep)" holds no
        // space.
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone());

    ChildProcess crashing({"/bin/sleep", "30"}, {}, dir.path() / "c.log");
    crashing.signal(SIGKILL);
    // A death by signal is reported as shells do it, 128 plus the signal's number: 137 for
    // SIGKILL, which is 9. This keeps it apart from ordinary exit codes such as the 3 used above.
    EXPECT_EQ(crashing.waitForExit(5s), 128 + SIGKILL);
}

}  // namespace
}  // namespace kesto::test
