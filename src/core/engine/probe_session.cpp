#include "core/engine/probe_session.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/engine/curl_error_codes.h"
#include "core/engine/curl_header_list.h"
#include "core/engine/curl_network_hooks.h"
#include "core/engine/curl_options.h"
#include "core/engine/curl_response_header.h"
#include "core/engine/curl_transport.h"
#include "core/engine/kesto_net.h"
#include "core/support/background_work.h"
#include "core/support/log.h"

namespace kesto {

namespace {

using Clock = std::chrono::steady_clock;
using ProbeOutcome = std::expected<ProbeResult, ProbeFailure>;
// Runs on the loop's thread when a probe ends.
using Finish = std::function<void(ProbeOutcome)>;

struct Job {
    Url url;
    Prober::Headers headers;
    Finish finish;
    Clock::time_point notBefore;
    // The site login, once looked up off the loop; unset, it is looked up
    // as the probe starts.
    std::optional<std::optional<std::string>> login;
};

// One probe on the wire.
struct Request {
    CURL* easy = nullptr;
    Url url;
    // As asked, to ask again after a lack of descriptors.
    Prober::Headers asked;
    std::optional<std::optional<std::string>> login;
    curl::HeaderList headers;
    Finish finish;
    std::optional<Prober::ResponseHead> head;
    // A socket could not be had: the process ran out of descriptors.
    bool outOfDescriptors = false;
};

// libcurl's own socket opening, but telling a lack of descriptors apart
// from a server that cannot be reached.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        static_cast<Request*>(user)->outOfDescriptors = true;
    }
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

Prober::ResponseHead captureHead(CURL* easy, const Url& requested) {
    Prober::ResponseHead head;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.requestedURL = requested;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
        head.finalURL = Url::parse(effective);
    }
    head.contentRange = curl::responseHeader(easy, "Content-Range");
    // A transfer coding frames the body itself and overrides any length the
    // server sent beside it: the size is unknown.
    if (!curl::responseHeader(easy, "Transfer-Encoding")) {
        head.contentLength = curl::responseHeader(easy, "Content-Length");
    }
    head.contentType = curl::responseHeader(easy, "Content-Type");
    head.contentDisposition = curl::responseHeader(easy, "Content-Disposition");
    head.etag = curl::responseHeader(easy, "ETag");
    head.contentEncoding = curl::responseHeader(easy, "Content-Encoding");
    return head;
}

// Ends the transfer at the end of the final header block. Interim (1xx)
// answers and redirects that libcurl is about to follow go on.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") {
        return length;
    }
    long status = 0;
    curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return length;
    }
    if (status >= 300 && status < 400 && status != 304 &&
        curl::responseHeader(request->easy, "Location")) {
        return length;
    }
    request->head = captureHead(request->easy, request->url);
    return 0;  // stops the transfer before any body byte
}

// A body byte means the head is complete (a redirect libcurl did not follow).
size_t onBody(char*, size_t, size_t, void* user) {
    auto* request = static_cast<Request*>(user);
    if (!request->head) {
        request->head = captureHead(request->easy, request->url);
    }
    return 0;
}

// A failed probe as the diagnostic log says it.
std::string failureText(const ProbeFailure& failure) {
    if (const auto* probe = std::get_if<ProbeError>(&failure)) {
        return probe->kind == ProbeError::Kind::http ? "HTTP " + std::to_string(probe->status)
                                                     : std::string("not an http(s) link");
    }
    const auto& error = std::get<TransferError>(failure);
    return "error " + std::to_string(error.code) +
           (error.description.empty() ? "" : " (" + error.description + ")");
}

// The fallback and retry rules of one robust probe, run on the loop.
struct Robust {
    Url url;
    std::vector<Prober::Headers> attempts;
    size_t index = 0;
    bool retried = false;
    ProbeSession::Completion done;
};

}  // namespace

// Where completions go: `main`, until the session goes. The loop's thread
// posts through it, and a completion looks again on main, where the session
// goes, so that none runs after; nothing reaches `main` from the loop once
// the session has gone.
struct ProbeSession::Outlet {
    std::mutex mutex;
    Executor* main;  // guarded by mutex

    explicit Outlet(Executor& executor) : main(&executor) {}

    bool open() {
        std::lock_guard lock(mutex);
        return main != nullptr;
    }
    void close() {
        std::lock_guard lock(mutex);
        main = nullptr;
    }
    // Any thread. A task not posted is dropped on return, outside the lock.
    static void post(const std::shared_ptr<Outlet>& outlet, std::function<void()> task) {
        std::lock_guard lock(outlet->mutex);
        if (outlet->main != nullptr) {
            outlet->main->post([outlet, task = std::move(task)] {
                if (outlet->open()) {
                    task();
                }
            });
        }
    }
};

// The probes' side on the loop. Its transport's tasks and handles hold it
// weakly: the session is its only owner, so it goes with the session, or at
// the end of a task of its own that runs as the session goes.
//
// Threads: made on the session's thread; everything but submit() on the
// transport's queue, the loop's thread.
struct ProbeSession::State : std::enable_shared_from_this<ProbeSession::State> {
    Options options;
    std::shared_ptr<Outlet> outlet;
    CurlTransport transport;
    std::deque<Job> pending;
    size_t onWire = 0;
    // Wakes the queue when the first probe put off (a retry, a lack of
    // descriptors) is due; one waiting for room goes when a probe ends.
    TimerHandle wake;
    SteadyTime wakeAt = SteadyTime::max();

    State(TransferLoop& loop, Options chosen, std::shared_ptr<Outlet> out)
        : options(chosen), outlet(std::move(out)), transport(loop, CurlTransport::Options{}) {}

    // Any thread.
    void submit(Job job) {
        // A login looked up moments ago is taken as it is: the hop through
        // the pool is only for a look-up that may have to wait.
        if (options.pool != nullptr && !job.login && !options.siteLogin) {
            job.login = KestoNet::keptAuthorization(job.url);
        }
        if (options.pool != nullptr && !job.login) {
            auto lookUp = [weak = weak_from_this(), job = std::move(job)]() mutable {
                if (const auto self = weak.lock()) {
                    job.login = self->options.siteLogin ? self->options.siteLogin(job.url)
                                                        : KestoNet::storedAuthorization(job.url);
                    self->submit(std::move(job));
                }
            };
            // A pool shut down drops what it is handed; the program is
            // quitting then, and the probe never completes.
            options.pool->post(std::move(lookUp));
            return;
        }
        transport.queue().post([weak = weak_from_this(), job = std::move(job)]() mutable {
            if (auto self = weak.lock()) {
                self->pending.push_back(std::move(job));
                self->pump();
            }
        });
    }

    // Starts the probes that are due while there is room, in the order asked.
    void pump() {
        const auto now = Clock::now();
        std::vector<Job> due;
        std::optional<Clock::time_point> nextDue;
        size_t room = onWire < options.maxTransfers ? options.maxTransfers - onWire : 0;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->notBefore <= now && room > 0) {
                --room;
                due.push_back(std::move(*it));
                it = pending.erase(it);
            } else {
                if (it->notBefore > now) {
                    nextDue = nextDue ? std::min(*nextDue, it->notBefore) : it->notBefore;
                }
                ++it;
            }
        }
        if (nextDue && *nextDue < wakeAt) {
            wakeAt = *nextDue;
            wake = transport.queue().after(*nextDue - now, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->wakeAt = SteadyTime::max();
                    self->pump();
                }
            });
        }
        // Last: a probe that cannot start finishes at once, and may ask again.
        for (Job& job : due) {
            begin(std::move(job));
        }
    }

    void begin(Job job) {
        if (!job.url.isHttp()) {
            job.finish(std::unexpected(ProbeFailure(ProbeError::notHTTP())));
            return;
        }
        auto request = std::make_shared<Request>();
        request->easy = curl_easy_init();
        request->url = job.url;
        request->asked = job.headers;
        request->login = job.login;
        request->finish = std::move(job.finish);
        CURL* easy = request->easy;
        curl::applyCommonOptions(easy, curl::Timeouts{.connect = options.timeout,
                                                      .lowSpeedBytes = 1,
                                                      .lowSpeedTime = options.timeout});
        curl_easy_setopt(easy, CURLOPT_URL, job.url.string().c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        for (const auto& [name, value] : Prober::requestHeaders(job.headers)) {
            request->headers.set(name, value);
        }
        if (job.login) {
            curl::applyProxyHook(easy);
            if (*job.login && !request->headers.entries().contains("authorization")) {
                request->headers.set("Authorization", **job.login);
            }
        } else {
            curl::applyNetworkHooks(easy, job.url, request->headers);
        }
        request->headers.applyTo(easy);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, request.get());
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, request.get());
        ++onWire;
        // The handle's callbacks read the request, which lives as long as
        // the handle does, whoever goes first.
        transport.beginHandle(easy, [weak = weak_from_this(), request](void*, int result) {
            if (auto self = weak.lock()) {
                self->end(*request, static_cast<CURLcode>(result));
            }
        });
    }

    void end(Request& request, CURLcode result) {
        --onWire;
        CURL* easy = request.easy;
        long osError = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
        if (!request.head && result != CURLE_OK &&
            (request.outOfDescriptors || osError == EMFILE || osError == ENFILE)) {
            // Nothing was asked of the server: the same probe goes again
            // once descriptors may have been given back, keeping its turn.
            KESTO_LOG(
                net, info,
                "out of descriptors probing " + Log::redactUrl(request.url.string()) + "; waiting");
            pending.push_front(Job{std::move(request.url), std::move(request.asked),
                                   std::move(request.finish), Clock::now() + options.descriptorWait,
                                   std::move(request.login)});
            pump();
            return;
        }
        if (!request.head && result == CURLE_OK) {
            request.head = captureHead(easy, request.url);
        }
        ProbeOutcome outcome = std::unexpected(ProbeFailure(TransferError::url(
            curl::errorCodeOf(easy, static_cast<int>(result)), request.url.string())));
        if (request.head) {
            auto interpreted = Prober::interpret(*request.head);
            outcome = interpreted
                          ? ProbeOutcome(*interpreted)
                          : ProbeOutcome(std::unexpected(ProbeFailure(interpreted.error())));
        }
        Finish finish = std::move(request.finish);
        finish(std::move(outcome));
        pump();
    }

    void step(const std::shared_ptr<Robust>& robust, Clock::time_point notBefore) {
        submit(Job{.url = robust->url,
                   .headers = robust->attempts[robust->index],
                   .finish =
                       [weak = weak_from_this(), robust](ProbeOutcome outcome) {
                           if (auto self = weak.lock()) {
                               self->settle(robust, std::move(outcome));
                           }
                       },
                   .notBefore = notBefore,
                   .login = std::nullopt});
    }

    void settle(const std::shared_ptr<Robust>& robust, ProbeOutcome outcome) {
        const std::string link = Log::redactUrl(robust->url.string());
        if (outcome) {
            if (outcome->finalURL != robust->url) {
                KESTO_LOG(net, info,
                          "the link " + link + " redirects to " +
                              Log::redactUrl(outcome->finalURL.string()));
            }
            KESTO_LOG(net, debug,
                      "probed " + link + ": " +
                          (outcome->totalBytes ? std::to_string(*outcome->totalBytes) + " bytes"
                                               : std::string("size unknown")) +
                          (outcome->acceptsRanges ? ", ranges" : ", no ranges") +
                          (outcome->etag ? ", ETag" : "") + ", final " +
                          Log::redactUrl(outcome->finalURL.string()));
            finish(robust, Success{std::move(*outcome), robust->attempts[robust->index]});
            return;
        }
        const bool attemptsLeft = robust->index + 1 < robust->attempts.size();
        switch (Prober::afterFailure(outcome.error(), robust->retried, attemptsLeft)) {
            case Prober::NextStep::retrySameAfterDelay:
                KESTO_LOG(net, info,
                          "probe of " + link + " failed with " + failureText(outcome.error()) +
                              "; once more in " + std::to_string(options.retryDelay.count()) +
                              " ms");
                robust->retried = true;
                step(robust, Clock::now() + options.retryDelay);
                return;
            case Prober::NextStep::nextAttempt:
                KESTO_LOG(net, info,
                          "probe of " + link + " failed with " + failureText(outcome.error()) +
                              "; trying User-Agent " + std::to_string(robust->index + 2) + " of " +
                              std::to_string(robust->attempts.size()));
                ++robust->index;
                robust->retried = false;
                step(robust, Clock::now());
                return;
            case Prober::NextStep::fail:
                KESTO_LOG(net, info,
                          "probe of " + link + " failed with " + failureText(outcome.error()));
                break;
        }
        const ProbeFailure& failure = outcome.error();
        finish(robust, std::unexpected(std::holds_alternative<ProbeError>(failure)
                                           ? std::get<ProbeError>(failure).asTransferError()
                                           : std::get<TransferError>(failure)));
    }

    void finish(const std::shared_ptr<Robust>& robust, Outcome outcome) {
        Outlet::post(outlet, [done = robust->done, outcome = std::move(outcome)]() mutable {
            done(std::move(outcome));
        });
    }
};

ProbeSession::ProbeSession(Executor& main) : ProbeSession(main, Options{}) {}

ProbeSession::ProbeSession(Executor& main, Options options)
    : m_ownLoop(std::make_unique<TransferLoop>()),
      m_outlet(std::make_shared<Outlet>(main)),
      m_state(std::make_shared<State>(*m_ownLoop, options, m_outlet)) {}

ProbeSession::ProbeSession(Executor& main, TransferLoop& loop)
    : ProbeSession(main, loop, Options{}) {}

ProbeSession::ProbeSession(Executor& main, TransferLoop& loop, Options options)
    : m_outlet(std::make_shared<Outlet>(main)),
      m_state(std::make_shared<State>(loop, options, m_outlet)) {}

ProbeSession::~ProbeSession() {
    m_outlet->close();
    m_state.reset();
}

void ProbeSession::probe(const Url& url, const Headers& headers, SingleCompletion done) {
    m_state->submit(
        Job{.url = url,
            .headers = headers,
            .finish =
                [outlet = m_outlet, done = std::move(done)](ProbeOutcome outcome) {
                    Outlet::post(outlet, [done, outcome = std::move(outcome)] { done(outcome); });
                },
            .notBefore = Clock::now(),
            .login = std::nullopt});
}

void ProbeSession::probeRobust(const Url& url, const Headers& headers, Completion done) {
    auto robust = std::make_shared<Robust>();
    robust->url = url;
    robust->attempts = Prober::attempts(headers);
    robust->done = std::move(done);
    m_state->step(robust, Clock::now());
}

}  // namespace kesto
