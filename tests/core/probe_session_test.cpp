/*
 * Tests link probing on two levels. The first group feeds hand-built response heads, header values
 * and failures to the static rules of `Prober`, with no network. The second runs `ProbeSession`
 * against a loopback `FaultServer`, and checks both the outcome handed to the completion and the
 * requests the server recorded. Completions are delivered on an `EventLoop` that the test must run
 * itself, so a test decides when they may arrive. The last tests look at threads and teardown:
 * probes sharing a `TransferLoop` with downloads, and sessions, managers or loops destroyed while
 * probes are under way.
 */
#include "core/engine/probe_session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/engine/curl_network_hooks.h"
#include "core/engine/curl_transport.h"
#include "core/engine/download_manager.h"
#include "core/model/item_store.h"
#include "core/model/localization.h"
#include "core/model/usage_counter.h"
#include "core/support/event_loop.h"
#include "core/support/user_defaults.h"
#include "support/bounded_wait.h"
#include "support/fault_server.h"
#include "support/live_engine.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

using namespace std::chrono_literals;

// Resources and options in the cases name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kesto {
namespace {

using test::FaultServer;
using test::Reply;

// The parse result is dereferenced without a check, so the text passed here must be a valid URL.
// Meant for literals and for addresses the test server builds.
Url url(std::string_view text) {
    return *Url::parse(text);
}

// ---------------------------------------------------------------------------
// The rules alone

TEST(ProberRules, AnswerTable) {
    // One row is a response head and what `Prober::interpret` must make of it. `failure` set means
    // the head is refused with that HTTP status, and then `total` and `ranges` are not looked at.
    // An empty `total` means the size is unknown, which is still a success.
    struct Case {
        const char* what;
        int status;
        std::optional<std::string> contentRange;
        std::optional<std::string> contentLength;
        std::optional<int64_t> total;
        bool ranges;
        std::optional<int> failure;  // HTTP status of the refusal
    };
    const Case cases[] = {
        {"206 with a total", 206, "bytes 0-0/5000", "1", 5000, true, {}},
        {"206 with blanks around the total", 206, "bytes 0-0/ \t5000 ", "1", 5000, true, {}},
        {"206 with an unknown total", 206, "bytes 0-0/*", "1", {}, false, {}},
        {"206 without Content-Range", 206, {}, "1", {}, false, {}},
        {"206 with a negative total", 206, "bytes 0-0/-1", "1", {}, false, {}},
        {"206 with a total past 2^63-1", 206, "bytes 0-0/9999999999999999999", "1", {}, false, {}},
        {"206 with the largest total",
         206,
         "bytes 0-0/9223372036854775807",
         "1",
         INT64_MAX,
         true,
         {}},
        {"200 with a length past 2^63-1", 200, {}, "9223372036854775808", {}, false, {}},
        {"200 with a length", 200, {}, "5000", 5000, false, {}},
        {"200 without a length", 200, {}, {}, {}, false, {}},
        {"200 with an empty body", 200, {}, "0", {}, false, {}},
        {"203 is a success", 203, {}, "7", 7, false, {}},
        {"416 for an empty file", 416, "bytes */0", {}, {}, false, {}},
        {"416 without Content-Range", 416, {}, {}, {}, false, {}},
        {"416 for a real size", 416, "bytes */1234", {}, {}, false, 416},
        {"404", 404, {}, "9", {}, false, 404},
        {"500", 500, {}, {}, {}, false, 500},
        {"304", 304, {}, {}, {}, false, 304},
    };
    for (const Case& c : cases) {
        // These fields are the same for each row, so the expectations below can be fixed: the name
        // is the last path segment without the query, the media type is lowercased and cut at the
        // semicolon, and the weak etag is kept with its `W/` prefix and quotes.
        Prober::ResponseHead head;
        head.status = c.status;
        head.requestedURL = url("http://127.0.0.1/dir/file.bin?x=1");
        head.contentRange = c.contentRange;
        head.contentLength = c.contentLength;
        head.contentType = "Application/PDF; charset=binary";
        head.etag = "W/\"weak\"";
        const auto result = Prober::interpret(head);
        if (c.failure) {
            // `ASSERT_` leaves the whole test at the first miss, which guards the access to
            // `result.error()` on the next line. The `EXPECT_` checks let the remaining rows run.
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), ProbeError::http(*c.failure)) << c.what;
            continue;
        }
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->totalBytes, c.total) << c.what;
        EXPECT_EQ(result->acceptsRanges, c.ranges) << c.what;
        EXPECT_EQ(result->suggestedName, "file.bin") << c.what;
        EXPECT_EQ(result->mime, "application/pdf") << c.what;
        EXPECT_EQ(result->etag, "W/\"weak\"") << c.what;
        EXPECT_EQ(result->finalURL, head.requestedURL) << c.what;
    }
}

// With a content coding, the byte counts describe the coded stream and not the file, so total and
// ranges must be dropped. The exception is a coding that matches the file's own extension: gzip
// over `/data.json.gz` is simply the file, and its 5000 bytes stand. The extension has to match
// the coding, so deflate over `.gz` is still refused, and `identity` and `none` count as no
// coding.
TEST(ProberRules, AContentCodingThatIsNotTheFileGivesNeitherRangesNorSize) {
    struct Case {
        const char* what;
        const char* path;
        std::optional<std::string> coding;
        std::optional<int64_t> total;
        bool ranges;
    };
    const Case cases[] = {
        {"gzip over a .json", "/data.json", "gzip", {}, false},
        {"gzip over a .gz", "/data.json.gz", "gzip", 5000, true},
        {"br over a .br", "/page.br", "br", 5000, true},
        {"deflate over a .gz", "/data.gz", "deflate", {}, false},
        {"identity", "/data.json", "identity", 5000, true},
        {"none", "/data.json", "none", 5000, true},
        {"zstd over a .json", "/data.json", "zstd", {}, false},
        {"zstd over a .zst", "/data.tar.zst", "zstd", 5000, true},
    };
    for (const Case& c : cases) {
        Prober::ResponseHead head;
        head.status = 206;
        head.requestedURL = url(std::string("http://127.0.0.1") + c.path);
        head.contentRange = "bytes 0-0/5000";
        head.contentLength = "1";
        head.contentEncoding = c.coding;
        const auto result = Prober::interpret(head);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->totalBytes, c.total) << c.what;
        EXPECT_EQ(result->acceptsRanges, c.ranges) << c.what;
    }
}

// `filename*` wins over `filename` in whichever order they come, but only if it decodes: `bad%FF`
// is not valid UTF-8 and KOI8-R is not accepted, so both rows fall back to the plain parameter.
TEST(ProberRules, ContentDispositionNames) {
    struct Case {
        const char* header;
        std::optional<std::string> name;
    };
    // Percent escapes are decoded before the path is cut, so `..%2F..%2Fevil%0A%01.sh` first
    // becomes a path with control characters and then `evil.sh`. Both slash and backslash separate
    // directories. `%E2%80%AE` is the right-to-left override character, which would make the name
    // display with a false extension, and it is removed. When nothing but dots or separators is
    // left, the answer is no name, so that the caller can take one from elsewhere.
    const Case cases[] = {
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"attachment; filename=plain.txt", "plain.txt"},
        {"attachment;filename=\"a;b \\\"q\\\".txt\"", "a;b \"q\".txt"},
        {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''b%C3%A1o%20c%C3%A1o.pdf",
         "báo cáo.pdf"},
        {"attachment; filename*=utf-8'vi'%E1%BA%A2nh.png; filename=\"x.png\"", "Ảnh.png"},
        {"attachment; filename*=ISO-8859-1''caf%E9.txt", "café.txt"},
        {"attachment; filename*=UTF-8''bad%FF.txt; filename=\"good.txt\"", "good.txt"},
        {"attachment; filename*=KOI8-R''x.txt; filename=\"y.txt\"", "y.txt"},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=\"..\\\\..\\\\boot.ini\"", "boot.ini"},
        {"attachment; filename*=UTF-8''..%2F..%2Fevil%0A%01.sh", "evil.sh"},
        {"attachment; filename*=UTF-8''report%E2%80%AEfdp.exe", "reportfdp.exe"},
        {"attachment; filename=\"../\"", std::nullopt},
        {"attachment; filename=\"..\"", std::nullopt},
        {"attachment; filename=\"\"", std::nullopt},
        {"inline", std::nullopt},
        {"attachment; name=\"x.txt\"", std::nullopt},
        // No disposition type: the first element is itself a parameter.
        {"filename=name.ext; charset=x", "name.ext"},
        {"filename=\"a;b.ext\"", "a;b.ext"},
        {"filename*=UTF-8''t%E1%BB%87p.bin; filename=x.bin", "tệp.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Prober::contentDispositionFilename(c.header), c.name) << c.header;
    }
}

// Download pages choose the build they offer by the user agent: both the
// program's own and the browser-like one name the system it runs on.
TEST(ProberRules, UserAgentsNameTheSystemTheProgramRunsOn) {
    // The expected text is built from `uname` at run time rather than written out, so the test
    // holds on other machines. On 64-bit x86 Linux the platform part is `X11; Linux x86_64`.
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const std::string platform = std::string("X11; ") + system.sysname + " " + system.machine;
    EXPECT_EQ(Prober::appUA(), "Kesto/0.1 (" + platform + ")");
    EXPECT_EQ(Prober::fallbackUAs()[1], "Mozilla/5.0 (" + platform +
                                            ") AppleWebKit/605.1.15 (KHTML, like Gecko) "
                                            "Version/26.0 Safari/605.1.15");
}

// `attempts` turns the caller's headers into the list of header sets to try in turn: the program's
// own agent, then the two fallback agents, each with the caller's other headers kept. A caller
// that names an agent itself, in whatever letter case, gets a single attempt with its headers
// unchanged.
TEST(ProberRules, AttemptsAndRetries) {
    const auto plain = Prober::attempts({{"Cookie", "c"}});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].at("User-Agent"), Prober::appUA());
    EXPECT_EQ(plain[1].at("User-Agent"), "Wget/1.24.5");
    EXPECT_EQ(plain[2].at("User-Agent"), Prober::fallbackUAs()[1]);
    EXPECT_EQ(plain[2].at("Cookie"), "c");
    EXPECT_EQ(Prober::attempts({{"uSER-aGENT", "Mine"}}),
              (std::vector<Prober::Headers>{{{"uSER-aGENT", "Mine"}}}));

    using Step = Prober::NextStep;
    // `retried` says that the current attempt has already been repeated once, and `left` that
    // another agent remains to be tried. Together with the failure they decide the next step.
    struct Case {
        ProbeFailure failure;
        bool retried;
        bool left;
        Step step;
    };
    // A timeout is first repeated with the same agent, then moves to the next agent, then fails
    // when none is left. Refusals that may depend on the agent, 403 and 429, skip the repeat and
    // go straight to the next agent. An unknown host, a 404 or a link that is not HTTP fails at
    // once even with agents left, since another agent would not change it.
    const Case cases[] = {
        {TransferError::url(UrlError::timedOut), false, true, Step::retrySameAfterDelay},
        {TransferError::url(UrlError::timedOut), true, true, Step::nextAttempt},
        {TransferError::url(UrlError::timedOut), true, false, Step::fail},
        {TransferError::url(UrlError::networkConnectionLost), false, false,
         Step::retrySameAfterDelay},
        {TransferError::url(UrlError::cannotConnectToHost), false, true, Step::retrySameAfterDelay},
        {TransferError::url(UrlError::secureConnectionFailed), false, true,
         Step::retrySameAfterDelay},
        {TransferError::url(UrlError::cannotFindHost), false, true, Step::fail},
        {ProbeError::http(403), false, true, Step::nextAttempt},
        {ProbeError::http(429), false, false, Step::fail},
        {ProbeError::http(404), false, true, Step::fail},
        {ProbeError::notHTTP(), false, true, Step::fail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Prober::afterFailure(c.failure, c.retried, c.left), c.step);
    }
}

TEST(ProberRules, ErrorMessages) {
    // The messages depend on the current language, so it is fixed for the length of the test. The
    // last check makes sure that converting a `ProbeError` to a `TransferError` keeps the same
    // text for the user.
    ScopedLanguage vietnamese(Language::vietnamese);
    EXPECT_EQ(ProbeError::notHTTP().errorDescription(), "Link không phải http/https");
    EXPECT_EQ(ProbeError::http(401).errorDescription(),
              "Máy chủ từ chối (401) — link cần đăng nhập hoặc đã hết hạn");
    EXPECT_EQ(ProbeError::http(410).errorDescription(),
              "Không tìm thấy tệp (link hỏng hoặc hết hạn)");
    EXPECT_EQ(ProbeError::http(416).errorDescription(), "Máy chủ báo lỗi 416");
    EXPECT_EQ(describeError(ProbeError::http(403).asTransferError()),
              "Máy chủ từ chối (403) — link cần đăng nhập hoặc đã hết hạn");
}

// ---------------------------------------------------------------------------
// Against a loopback server

struct Session {
    // The loop is declared before the session, so it is built first and destroyed last, and the
    // session can rely on it during its whole life.
    EventLoop loop;
    ProbeSession session;
    explicit Session(ProbeSession::Options options = {}) : session(loop, options) {}

    // Turns the asynchronous call into a blocking one by running the loop until the completion has
    // stored its outcome. If none comes within 30 seconds the test is marked as failed and an
    // error stands in for the outcome, so the caller can go on without dereferencing an empty
    // optional.
    LinkProber::Outcome robust(const Url& link, const LinkProber::Headers& headers = {}) {
        std::optional<LinkProber::Outcome> outcome;
        session.probeRobust(link, headers, [&](LinkProber::Outcome o) { outcome = std::move(o); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, 30s));
        return outcome.value_or(std::unexpected(TransferError::other("no answer")));
    }
    // The same for `probe`, whose failure keeps its original kind: a `ProbeFailure` can still be
    // asked for the `ProbeError` inside, whereas `probeRobust` reports a `TransferError`.
    std::expected<ProbeResult, ProbeFailure> single(const Url& link) {
        std::optional<std::expected<ProbeResult, ProbeFailure>> outcome;
        session.probe(link, {}, [&](auto o) { outcome = std::move(o); });
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, 30s));
        return outcome.value_or(std::unexpected(ProbeFailure(ProbeError::notHTTP())));
    }
};

TEST(ProbeSession, SendsOneRangedRequestAndReadsTheAnswer) {
    FaultServer server;
    server.addResource(
        "/files/data.bin",
        {.body = std::string(5000, 'd'), .etag = "\"abc\"", .contentType = "Video/MP4; codecs=x"});
    Session s;
    // The headers are chosen to collide with what a probe sets itself. The caller's `Range` and
    // `Accept-Encoding` must lose to `bytes=0-0` and `identity`, because the total is read from
    // the answer to a one-byte request and must count the file's own bytes. The `X-Split` value
    // holds a line break that would start a second header on the wire, so the whole header has to
    // be dropped, not just its tail.
    const auto outcome =
        s.robust(url(server.url("/files/data.bin")), {{"Cookie", "k=v"},
                                                      {"Range", "bytes=9-"},
                                                      {"Accept-Encoding", "gzip"},
                                                      {"X-Split", "a\r\nX-Injected: 1"}});
    ASSERT_TRUE(outcome) << describeError(outcome.error());
    EXPECT_EQ(outcome->result.totalBytes, 5000);
    EXPECT_TRUE(outcome->result.acceptsRanges);
    EXPECT_EQ(outcome->result.etag, "\"abc\"");
    EXPECT_EQ(outcome->result.mime, "video/mp4");
    EXPECT_EQ(outcome->result.suggestedName, "data.bin");
    // The outcome also carries the headers that worked, including the agent, so that the later
    // download can ask in the same way as the probe.
    EXPECT_EQ(outcome->headers.at("User-Agent"), Prober::appUA());
    EXPECT_EQ(outcome->headers.at("Cookie"), "k=v");

    const auto requests = server.requestsFor("/files/data.bin");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Range"), "bytes=0-0");
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("User-Agent"), Prober::appUA());
    EXPECT_EQ(request.header("Cookie"), "k=v");
    EXPECT_EQ(request.header("X-Split"), std::nullopt);
    EXPECT_EQ(request.header("X-Injected"), std::nullopt);
}

TEST(ProbeSession, StatusTableOnTheWire) {
    struct Case {
        const char* what;
        Reply reply;
        std::optional<int64_t> total;
        bool ranges;
        std::optional<int> failure;
    };
    // The chunked bodies are written out by hand, with sizes in hexadecimal: `10` announces the 16
    // bytes of `0123456789abcdef`, and the `0` chunk ends the body. In the row with both headers
    // the total must stay unknown instead of becoming 123456.
    const Case cases[] = {
        {"range ignored",
         {200, {{"Content-Length", "4000"}}, std::string(4000, 'x')},
         4000,
         false,
         {}},
        {"chunked without length",
         {200, {{"Transfer-Encoding", "chunked"}}, "5\r\nhello\r\n0\r\n\r\n"},
         {},
         false,
         {}},
        {"chunked with a length beside it: the coding wins",
         {200,
          {{"Transfer-Encoding", "chunked"}, {"Content-Length", "123456"}},
          "10\r\n0123456789abcdef\r\n0\r\n\r\n"},
         {},
         false,
         {}},
        {"206 with unknown total", {206, {{"Content-Range", "bytes 0-0/*"}}, "x"}, {}, false, {}},
        {"empty file", {416, {{"Content-Range", "bytes */0"}}, ""}, {}, false, {}},
        {"416 for a sized file", {416, {{"Content-Range", "bytes */1234"}}, ""}, {}, false, 416},
        {"server error", {503, {}, "busy"}, {}, false, 503},
        {"401", {401, {}, "login"}, {}, false, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server for each row makes its request count belong to that row alone. A count of
        // one shows that none of these answers, not even 401 or 503, leads to a retry or to
        // another agent.
        FaultServer server;
        server.setHandler("/r", [&](const test::RecordedRequest&) { return c.reply; });
        Session s;
        const auto outcome = s.robust(url(server.url("/r")));
        EXPECT_EQ(server.requestCount(), 1u);
        if (c.failure) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), ProbeError::http(*c.failure).asTransferError());
            continue;
        }
        ASSERT_TRUE(outcome) << describeError(outcome.error());
        EXPECT_EQ(outcome->result.totalBytes, c.total);
        EXPECT_EQ(outcome->result.acceptsRanges, c.ranges);
    }
}

TEST(ProbeSession, NotFoundIsAskedOnce) {
    ScopedLanguage vietnamese(Language::vietnamese);
    FaultServer server;
    Session s;
    const auto outcome = s.robust(url(server.url("/missing.zip")));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describeError(outcome.error()), "Không tìm thấy tệp (link hỏng hoặc hết hạn)");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ProbeSession, RedirectGivesTheFinalAddress) {
    FaultServer server;
    server.addResource("/real/report.pdf", std::string(100, 'p'));
    server.addRedirect("/download", 302, "/real/report.pdf");
    Session s;
    const auto outcome = s.robust(url(server.url("/download")));
    ASSERT_TRUE(outcome) << describeError(outcome.error());
    // Both the address and the name come from the end of the redirect: the name is `report.pdf`
    // from the target's path, not `download` from the link that was asked.
    EXPECT_EQ(outcome->result.finalURL, url(server.url("/real/report.pdf")));
    EXPECT_EQ(outcome->result.suggestedName, "report.pdf");
    EXPECT_EQ(outcome->result.totalBytes, 100);
}

TEST(ProbeSession, RefusedAgentsFallBack) {
    FaultServer server;
    test::Resource picky{.body = std::string(10, 'w')};
    // The server refuses agents other than this one with 403. The program's own agent is therefore
    // turned down first and the first fallback succeeds, which gives two requests; the
    // browser-like agent is not tried any more.
    picky.faults.requiredUserAgent = "Wget/1.24.5";
    server.addResource("/picky", picky);
    Session s;
    const auto outcome = s.robust(url(server.url("/picky")), {{"Cookie", "c"}});
    ASSERT_TRUE(outcome) << describeError(outcome.error());
    EXPECT_EQ(outcome->headers,
              (LinkProber::Headers{{"Cookie", "c"}, {"User-Agent", "Wget/1.24.5"}}));
    const auto requests = server.requestsFor("/picky");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), Prober::appUA());
    EXPECT_EQ(requests[1].header("User-Agent"), "Wget/1.24.5");

    // A caller's own agent is never replaced: one request, then the refusal.
    server.clearLog();
    const auto own = s.robust(url(server.url("/picky")), {{"user-agent", "Mine/1"}});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), ProbeError::http(403).asTransferError());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ProbeSession, TooManyRequestsToEveryAgentFailsAfterThree) {
    FaultServer server;
    test::Resource busy{.body = "x"};
    busy.faults.status = 429;
    server.addResource("/busy", busy);
    Session s;
    const auto outcome = s.robust(url(server.url("/busy")));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProbeError::http(429).asTransferError());
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST(ProbeSession, TimeOutsAreRetriedOncePerAgentThenFail) {
    FaultServer server;
    test::Resource silent{.body = "x"};
    // The server takes the request but holds back the headers, so each try runs into the session's
    // timeout.
    silent.faults.stallBeforeHeaders = true;
    server.addResource("/silent", silent);
    Session s({.timeout = 1s, .retryDelay = 400ms});
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = s.robust(url(server.url("/silent")));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(UrlError::timedOut)) << describeError(outcome.error());
    // Three agents with two tries each make six requests. The time below is at least 6 × 1 s of
    // timeouts plus 3 × 0.4 s of pauses, 7.2 s in all; moving on to the next agent adds no pause.
    EXPECT_EQ(server.requestCount(), 6u);
    // Three retries, each after its 0.4 s pause.
    EXPECT_GE(elapsed, 6 * 1s + 3 * 400ms);
}

TEST(ProbeSession, AnFtpLinkFailsWithoutARequest) {
    ScopedLanguage vietnamese(Language::vietnamese);
    // No server is started, as the link must be refused for its scheme alone. Both entry points
    // are checked, since they report the failure in different types.
    Session s;
    const auto outcome = s.robust(url("ftp://127.0.0.1:9/file.zip"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describeError(outcome.error()), "Link không phải http/https");
    const auto single = s.single(url("ftp://127.0.0.1:9/file.zip"));
    ASSERT_FALSE(single);
    EXPECT_EQ(std::get<ProbeError>(single.error()), ProbeError::notHTTP());
}

TEST(ProbeSession, ContentDispositionNamesComeOutSafe) {
    struct Case {
        std::string header;
        std::string name;
    };
    // The last name is split into two literals because a `b` right after `\x7f` would be read as a
    // further hex digit of the escape. `.bashrc` loses its leading dot, so that the link cannot
    // choose a hidden file, and the encoded line break after `authorized_keys` is dropped.
    const Case cases[] = {
        {"attachment; filename=\"x.pdf\"; filename*=UTF-8''b%C3%A1o%20c%C3%A1o%20Q1.pdf",
         "báo cáo Q1.pdf"},
        {"attachment; filename=\"../../../../home/user/.bashrc\"", "bashrc"},
        {"attachment; filename*=UTF-8''..%2F.ssh%2Fauthorized_keys%0D%0A", "authorized_keys"},
        {"attachment; filename=\"a\x01\x7f"
         "b.txt\"",
         "ab.txt"},
    };
    for (const Case& c : cases) {
        FaultServer server;
        server.addResource("/get", {.body = "body", .contentDisposition = c.header});
        Session s;
        const auto outcome = s.robust(url(server.url("/get")));
        ASSERT_TRUE(outcome) << c.header;
        EXPECT_EQ(outcome->result.suggestedName, c.name) << c.header;
    }
}

TEST(ProbeSession, ARefusedConnectionIsTransient) {
    // A port that nothing listens on: bind it, note it, close it.
    int port = 0;
    {
        FaultServer server;
        port = server.port();
    }
    // A refused connection is repeated after a delay, so a short `retryDelay` keeps the test
    // quick.
    Session s({.timeout = 5s, .retryDelay = 10ms});
    const auto outcome = s.robust(url("http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(UrlError::cannotConnectToHost))
        << outcome.error().code << " " << describeError(outcome.error());
}

// However many links are probed at once, and from however many callers,
// only so many connections are open at a time; every probe still gets its
// answer.
TEST(ProbeSession, ProbesOnTheWireAreBounded) {
    FaultServer server;
    // The 50 ms hold makes requests overlap, otherwise they could finish too fast for a missing
    // limit to show. Four at a time, the forty probes need about ten rounds, or half a second. The
    // differing query strings make forty distinct links that all reach this one resource.
    server.addResource("/slow.bin",
                       {.body = std::string(100, 's'), .faults = {.delayBeforeHeaders = 50ms}});
    Session s({.maxTransfers = 4});
    const size_t asked = 40;
    size_t answered = 0;
    size_t succeeded = 0;
    for (size_t i = 0; i < asked; ++i) {
        s.session.probeRobust(url(server.url("/slow.bin?n=" + std::to_string(i))), {},
                              [&](LinkProber::Outcome outcome) {
                                  ++answered;
                                  succeeded += outcome.has_value();
                              });
    }
    ASSERT_TRUE(s.loop.runUntil([&] { return answered == asked; }, 30s)) << answered;
    EXPECT_EQ(succeeded, asked);
    // Counted by the server: a request whose header block the client has
    // taken may still be finishing there as the next in its place begins, and
    // on a busy machine that can hold for each of the four places at once.
    // Unbounded, all forty would be there together.
    EXPECT_LE(server.maxConcurrentRequests(), 2 * 4);
    EXPECT_EQ(server.requestCount(), asked);
}

// A probe that finds the process out of descriptors waits for them rather
// than failing the link; it goes on once there are some again.
TEST(ProbeSession, OutOfDescriptorsAProbeWaitsInsteadOfFailing) {
    FaultServer server;
    server.addResource("/f.bin", std::string(100, 'f'));
    Session s({.retryDelay = 10ms, .descriptorWait = 50ms});
    // Warms up what a first probe sets up once, so that only the probe's
    // own socket is left to want a descriptor.
    ASSERT_TRUE(s.robust(url(server.url("/f.bin"))));

    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    // The soft limit is only ever lowered, to 512 at most, so that filling the table takes few
    // calls. Lowering it needs no privilege, and neither does putting it back, because the hard
    // limit is left alone.
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    // Duplicates standard input until the process may open no more descriptors. The cap of 1024
    // ends the loop even if `dup` should go on succeeding.
    for (int fd; taken.size() < 1024 && (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    const auto giveBack = [&] {
        for (const int fd : taken)
            ::close(fd);
        taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &own);
    };

    // There are two layers: the optional tells whether the probe has completed at all, and the
    // `Outcome` inside it whether it succeeded.
    std::optional<LinkProber::Outcome> outcome;
    s.session.probeRobust(url(server.url("/f.bin")), {},
                          [&](LinkProber::Outcome o) { outcome = std::move(o); });
    // Every retry and fallback of a failing probe would be spent by now.
    s.loop.runUntil([&] { return outcome.has_value(); }, 1500ms);
    // The state is noted and the descriptors given back before any `ASSERT_`, since a failing one
    // returns from the test and would leave the process without descriptors for the tests that
    // follow. The message after the assertion is evaluated only when it fails, that is, when
    // `outcome` does hold a value.
    const bool endedWithoutDescriptors = outcome.has_value();
    giveBack();
    ASSERT_FALSE(endedWithoutDescriptors)
        << (outcome->has_value() ? std::string("answered") : describeError(outcome->error()));
    ASSERT_TRUE(s.loop.runUntil([&] { return outcome.has_value(); }, 10s));
    EXPECT_TRUE(outcome->has_value()) << describeError(outcome->error());
}

// The manager's real probe path: the link is probed on the wire and the item
// is named from the answer.
TEST(ProbeSession, AddingALinkThroughTheManager) {
    // The two stubs cut the manager off from real downloads and from the system's conditions,
    // leaving only the probe path live. Returning no downloader is acceptable here because
    // `maxConcurrent` is 0 and no item gets to start.
    class NoDownloads : public DownloaderFactory {
      public:
        std::shared_ptr<Downloader> make(const DownloadItem&, int,
                                         std::shared_ptr<RateLimiter>) override {
            return nullptr;
        }
        bool partialFileClaimed(const std::filesystem::path&) const override { return false; }
    };
    class NoConditions : public ConditionsSource {
      public:
        void setOnChange(ChangeCallback) override {}
        void start() override {}
    };
    FaultServer server;
    server.addResource("/dl",
                       {.body = std::string(3000, 'z'),
                        .contentType = "application/zip",
                        .contentDisposition = "attachment; filename*=UTF-8''t%E1%BB%87p.zip"});
    test::TempDir dir;
    EventLoop loop;
    UserDefaults defaults(dir.path() / "defaults.json");
    UsageCounter usage(defaults, true);
    ItemStore store(dir.path() / "items.json");
    KestoSettings settings;
    settings.downloadFolder = dir.path();
    settings.maxConcurrent = 0;
    // The services hold plain pointers to `defaults` and `usage`, and the manager is given the
    // loop and the store as well. All of these are declared before the manager, so they are
    // destroyed after it.
    DownloadManager::Services services;
    services.downloaders = std::make_shared<NoDownloads>();
    services.conditions = std::make_unique<NoConditions>();
    services.defaults = &defaults;
    services.usage = &usage;
    DownloadManager manager(loop, store, settings, true, std::move(services));
    std::optional<AddResult> result;
    manager.add({.url = url(server.url("/dl"))}, [&](AddResult r) { result = r; });
    // The item is listed as probing as soon as `add` returns, before the loop has run; the result
    // arrives only through the callback while the loop runs.
    ASSERT_EQ(manager.items().at(0).state, DownloadState::probing);
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, 30s));
    ASSERT_EQ(result->kind, AddResult::Kind::added) << result->message;
    const DownloadItem& item = manager.items().at(0);
    EXPECT_EQ(item.fileName, "tệp.zip");
    EXPECT_EQ(item.totalBytes, 3000);
    EXPECT_TRUE(item.acceptsRanges);
    EXPECT_EQ(item.category, FileCategory::archive);
    // With no download slots the item stays queued after the probe, so the fields checked here
    // come from the probe alone.
    EXPECT_EQ(item.state, DownloadState::queued);
    EXPECT_EQ(item.headers.at("User-Agent"), Prober::appUA());
}

// ---------------------------------------------------------------------------
// On the downloads' loop

// The threads of this process that carry `name`.
size_t threadsNamed(std::string_view name) {
    size_t count = 0;
    std::error_code error;
    // Linux lists the threads of a process as directories here, each with its name in `comm`. With
    // the error code passed, a directory that cannot be opened gives an empty range and a count of
    // 0. A thread that ends between the listing and the read yields an empty name and is not
    // counted. The kernel keeps at most 15 characters of a name, and `kesto-transfer` has 14, so
    // it can be compared whole.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        count += text == name;
    }
    return count;
}

// The program's one transfer thread carries the probes beside the downloads:
// a probe that waits on a silent server holds neither another link's probe
// nor its download, and the manager goes at once with it still on the wire.
TEST(ProbeSession, TheManagersProbesShareTheDownloadsLoop) {
    FaultServer server;
    server.addResource("/silent", std::string(100, 's'));
    server.setFaults("/silent", {.stallBeforeHeaders = true});
    const std::string body = test::randomBytes(400'000, 11);
    server.addResource("/file.bin", body);
    test::TempDir dir;
    EventLoop loop;
    UserDefaults defaults(dir.path() / "defaults.json");
    UsageCounter usage(defaults, false);
    ItemStore store(dir.path() / "items.json");
    DownloaderTuning tuning = test::withoutLogins();
    // Taken before the manager exists, so the checks below compare against this count and do not
    // depend on transfer threads that were already running.
    const size_t transfersBefore = threadsNamed("kesto-transfer");
    auto manager =
        std::make_unique<DownloadManager>(loop, store, test::liveSettings(dir.path()), false,
                                          test::liveServices(defaults, usage, tuning));
    std::optional<AddResult> silent;
    std::optional<AddResult> added;
    manager->add({.url = url(server.url("/silent"))}, [&](AddResult r) { silent = r; });
    // The second link is added only once the first probe has reached the server. Otherwise the
    // file could be probed and fetched before the silent probe occupied anything, and the test
    // would prove nothing.
    ASSERT_TRUE(loop.runUntil([&] { return server.requestsFor("/silent").size() == 1; }, 10s));
    manager->add({.url = url(server.url("/file.bin"))}, [&](AddResult r) { added = r; });
    ASSERT_TRUE(loop.runUntil(
        [&] {
            // Waits for the item to settle, whether completed or failed: it must have an id, be
            // found, and be neither active nor still queued. The exact state is asserted
            // afterwards, so a failed download shows its error message instead of a timeout.
            const DownloadItem* item = added && added->id ? manager->find(*added->id) : nullptr;
            return item != nullptr && !item->state.isActive() &&
                   item->state != DownloadState::queued;
        },
        20s));
    const DownloadItem* item = manager->find(*added->id);
    ASSERT_EQ(item->state, DownloadState::completed) << item->errorMessage.value_or("");
    EXPECT_EQ(test::sha256OfFile(item->destinationURL()), test::sha256Hex(body));
    EXPECT_FALSE(silent.has_value());

    EXPECT_EQ(threadsNamed("kesto-probe"), 0u);
    EXPECT_EQ(threadsNamed("kesto-transfer"), transfersBefore + 1);

    const auto quitting = Clock::now();
    manager.reset();
    EXPECT_LT(Clock::now() - quitting, 2s);
    // A joined thread may still be listed for a moment as the kernel lets
    // it go.
    EXPECT_TRUE(
        test::waitUntil([&] { return threadsNamed("kesto-transfer") == transfersBefore; }, 2s));
    // Gives the loop time to run a completion that might have been posted during the teardown. The
    // silent probe must still have none.
    loop.runFor(200ms);
    EXPECT_FALSE(silent.has_value());
}

// A session let go by one of its own completions: the completions of the
// other probes, answered and handed to main meanwhile, never run.
TEST(ProbeSession, NoCompletionRunsAfterTheSessionWent) {
    FaultServer server;
    server.addResource("/f.bin", std::string(100, 'f'));
    EventLoop loop;
    auto session = std::make_unique<ProbeSession>(loop);
    // Eight is below the 16 transfers a session allows by default, as the quitting test further
    // down shows, so all of them can be on the wire without main having to run.
    const size_t asked = 8;
    size_t completed = 0;
    std::optional<Duration> going;
    for (size_t i = 0; i < asked; ++i) {
        session->probeRobust(url(server.url("/f.bin?n=" + std::to_string(i))), {},
                             [&](LinkProber::Outcome) {
                                 ++completed;
                                 const auto start = Clock::now();
                                 // The session is destroyed from inside a completion it is running
                                 // itself. The lambda still writes `going` through its captures
                                 // afterwards, so the session must not destroy the running
                                 // callback before it returns, nor wait for it.
                                 session.reset();
                                 going = Clock::now() - start;
                             });
    }
    // Main is busy while every answer comes in, so that they all wait on it.
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount() == asked; }, 10s));
    // The count above tells only that the requests have arrived at the server. The pause lets the
    // answers travel back and queue up for main, so that seven other completions are ready when
    // the first one destroys the session.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(loop.runUntil([&] { return completed > 0; }, 10s));
    loop.runFor(300ms);
    EXPECT_EQ(completed, 1u);
    ASSERT_TRUE(going.has_value());
    EXPECT_LT(*going, 1s);
}

// A blocking hook of the kind the network services install runs while a
// probe is set up on the loop: the session let go meanwhile goes at once
// rather than wait on the loop; its probe ends there without a completion,
// and the loop goes on serving the other transfers.
TEST(ProbeSession, ASessionLetGoWhileTheLoopSetsUpItsProbe) {
    FaultServer server;
    server.addResource("/f.bin", std::string(100, 'f'));
    const std::string body = test::randomBytes(300'000, 12);
    server.addResource("/next.bin", body);
    // A handshake between two threads: the hook sets `entered` on the transfer loop's thread, and
    // the test sets `open` to let it go on. It is shared because the installed hook keeps its own
    // reference.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    curl::setNetworkHooks({.applyProxy = [gate](void*) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // Waiting releases the mutex, which lets the test see `entered` and later set `open`. The
        // 5 s bound frees the loop even if the test returns early without opening the gate.
        gate->changed.wait_for(lock, 5s, [&] { return gate->open; });
    }});
    // Removes the hook on any way out, including a failed assertion, so it does not leak into
    // other tests. Being declared before the loops, it runs after they are destroyed.
    struct Unhook {
        ~Unhook() { curl::setNetworkHooks({}); }
    } unhook;
    EventLoop loop;
    TransferLoop transfers;
    auto session = std::make_unique<ProbeSession>(loop, transfers);
    bool completed = false;
    session->probeRobust(url(server.url("/f.bin")), {},
                         [&](LinkProber::Outcome) { completed = true; });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
    }
    const auto start = Clock::now();
    session.reset();
    // The hook can hold the loop for up to 5 s and the gate is still shut, so finishing within 1 s
    // shows that the destructor does not wait for the loop.
    EXPECT_LT(Clock::now() - start, 1s);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    curl::setNetworkHooks({});

    // Another session's probe and a download, on the same loop.
    ProbeSession next(loop, transfers);
    std::optional<LinkProber::Outcome> answer;
    next.probeRobust(url(server.url("/next.bin")), {},
                     [&](LinkProber::Outcome outcome) { answer = std::move(outcome); });
    // Its callbacks come from outside the test's thread while that thread polls `ended` and reads
    // `bytes`, which is why both are atomic.
    struct Received : TransferDelegate {
        std::atomic<int64_t> bytes{0};
        std::atomic<bool> ended{false};
        bool transferResponse(uint64_t, const ResponseHead&) override { return true; }
        void transferData(uint64_t, std::span<const char> piece) override {
            bytes += static_cast<int64_t>(piece.size());
        }
        void transferEnded(uint64_t, std::optional<TransferError>) override { ended = true; }
    };
    auto received = std::make_shared<Received>();
    CurlTransport download(transfers, CurlTransport::Options{});
    download.setDelegate(received);
    const TransferRequest request{url(server.url("/next.bin")), {}, false};
    // The transfer is begun from the transport's own queue rather than directly from the test's
    // thread.
    download.queue().post([&] { download.begin(request, false); });
    ASSERT_TRUE(loop.runUntil([&] { return answer.has_value() && received->ended; }, 10s));
    ASSERT_TRUE(answer->has_value()) << describeError(answer->error());
    EXPECT_EQ((*answer)->result.totalBytes, 300'000);
    EXPECT_EQ(received->bytes.load(), 300'000);
    // The event loop has run since the first session went, so a completion left over from its
    // probe would have shown up by now.
    EXPECT_FALSE(completed);
}

// Quitting with probes on the wire, whichever of the session and the loop
// goes first: each goes at once, and no probe completes.
TEST(ProbeSession, QuitWithProbesOnTheWire) {
    const bool sessionFirstCases[] = {true, false};
    for (const bool sessionFirst : sessionFirstCases) {
        SCOPED_TRACE(sessionFirst ? "the session goes first" : "the loop goes first");
        FaultServer server;
        server.addResource("/silent", std::string(100, 's'));
        server.setFaults("/silent", {.stallBeforeHeaders = true});
        EventLoop loop;
        // Both are held by pointer so that the test can destroy them in either order at a chosen
        // moment.
        auto transfers = std::make_unique<TransferLoop>();
        auto session = std::make_unique<ProbeSession>(loop, *transfers);
        size_t completed = 0;
        const auto ask = [&](size_t i) {
            session->probeRobust(url(server.url("/silent?n=" + std::to_string(i))), {},
                                 [&](LinkProber::Outcome) { ++completed; });
        };
        for (size_t i = 0; i < 40; ++i) {
            ask(i);
        }
        // As many as may be on the wire at once are.
        ASSERT_TRUE(test::waitUntil([&] { return server.requestCount() == 16; }, 10s));
        const auto start = Clock::now();
        if (sessionFirst) {
            session.reset();
            transfers.reset();
        } else {
            transfers.reset();
            // Asked of a session whose loop has ended: dropped, not run.
            ask(40);
            session.reset();
        }
        EXPECT_LT(Clock::now() - start, 1s);
        loop.runFor(200ms);
        EXPECT_EQ(completed, 0u);
        // Still 16: neither the 24 waiting probes nor the one asked after the loop had ended was
        // sent while things were taken down.
        EXPECT_EQ(server.requestCount(), 16u);
    }
}

}  // namespace
}  // namespace kesto
