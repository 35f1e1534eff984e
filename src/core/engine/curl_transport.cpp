#include "core/engine/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/engine/content_decoder.h"
#include "core/engine/curl_error_codes.h"
#include "core/engine/curl_header_list.h"
#include "core/engine/curl_network_hooks.h"
#include "core/support/ascii.h"
#include "core/support/log.h"
#include "core/support/timer_queue.h"

namespace kesto {

namespace {

struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl::HeaderList headers;
    bool decided = false;
    bool refused = false;
    bool cancelled = false;
    bool wantPaused = false;
    bool paused = false;
    bool added = false;
    // The last moment bytes arrived (or the request began or resumed).
    SteadyTime lastActivity;
    // Set when the transfer was ended for being idle too long.
    bool timedOut = false;
    // The headers of the current block that the decision needs. Kept here
    // rather than read back with curl_easy_header, which (libcurl 7.88) does
    // not see the headers of a transfer that began paused.
    std::optional<std::string> etag;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentEncoding;
    std::optional<std::string> location;
    // The body's content coding is undone here (the request asked for it).
    bool decode = false;
    std::unique_ptr<ContentDecoder> decoder;
    // The body is not of the coding it names, or names one we cannot undo.
    bool undecodable = false;
    // libcurl has delivered the whole body, but decoded bytes are still held
    // back: the end is reported once they are out.
    bool bodyIn = false;
};

bool isBlankLine(const char* data, size_t size) {
    return (size == 2 && data[0] == '\r' && data[1] == '\n') || (size == 1 && data[0] == '\n');
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Keeps what the decision needs from one header line; a status line starts
// a new block (interim answers and redirects come before the final one).
void noteHeader(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        transfer.etag.reset();
        transfer.contentRange.reset();
        transfer.contentEncoding.reset();
        transfer.location.reset();
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (ascii::equalsIgnoringCase(name, "ETag")) {
        transfer.etag = std::string(value);
    } else if (ascii::equalsIgnoringCase(name, "Content-Range")) {
        transfer.contentRange = std::string(value);
    } else if (ascii::equalsIgnoringCase(name, "Content-Encoding")) {
        transfer.contentEncoding = std::string(value);
    } else if (ascii::equalsIgnoringCase(name, "Location")) {
        if (!value.empty()) {
            transfer.location = std::string(value);
        }
    }
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Every I/O thread of the process. A transport let go hands its thread over
// here: it ends after its current turn and is joined by the next transport
// that starts or goes, by the downloader factory as it goes, or at the latest
// as the process exits: then every thread still running is told to stop, and
// all are joined.
//
// Never destroyed: a thread of a transport still in use at exit reports here
// as it ends, whatever the process's exit has freed by then.
class IoThreads {
  public:
    static IoThreads& shared() {
        static IoThreads* const threads = new IoThreads;
        // Made after the first user's statics, so run before theirs go.
        static const struct JoinAtExit {
            ~JoinAtExit() { threads->stopAndJoinAll(); }
        } joinAtExit;
        return *threads;
    }

    // `stop` tells the thread to end after its current turn.
    uint64_t started(std::function<void()> stop) {
        std::lock_guard lock(m_mutex);
        const uint64_t id = ++m_next;
        m_running.emplace(id, std::move(stop));
        return id;
    }
    // A thread's last act.
    void finished(uint64_t id) {
        {
            std::lock_guard lock(m_mutex);
            m_running.erase(id);
        }
        m_changed.notify_all();
    }
    void adopt(uint64_t id, std::thread thread) {
        std::lock_guard lock(m_mutex);
        m_adopted.emplace_back(id, std::move(thread));
    }
    // Joins the handed-over threads that have finished; never waits for
    // one that runs.
    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_adopted, [&](auto& entry) {
                if (m_running.contains(entry.first) ||
                    entry.second.get_id() == std::this_thread::get_id()) {
                    return false;
                }
                done.push_back(std::move(entry.second));
                return true;
            });
        }
        for (auto& thread : done) {
            thread.join();
        }
    }
    // Joins every handed-over thread, waiting for those still in their
    // last turn: each was told to stop, and nothing a turn waits on is
    // unbounded.
    void joinHandedOver() {
        std::vector<std::pair<uint64_t, std::thread>> handedOver;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_adopted, [&](auto& entry) {
                if (entry.second.get_id() == std::this_thread::get_id()) {
                    return false;
                }
                handedOver.push_back(std::move(entry));
                return true;
            });
        }
        for (auto& [id, thread] : handedOver) {
            thread.join();
        }
    }
    bool joinAll(Duration bound) {
        bool drained = false;
        {
            std::unique_lock lock(m_mutex);
            drained = m_changed.wait_for(lock, bound, [&] { return m_running.empty(); });
        }
        joinHandedOver();
        return drained;
    }
    // For the end of the process, when nothing will use a transport again.
    void stopAndJoinAll() {
        std::vector<std::function<void()>> stops;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [id, stop] : m_running) {
                stops.push_back(stop);
            }
        }
        for (const auto& stop : stops) {
            stop();
        }
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_running.empty(); });
        }
        joinHandedOver();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint64_t, std::function<void()>> m_running;
    std::vector<std::pair<uint64_t, std::thread>> m_adopted;
    uint64_t m_next = 0;
};

}  // namespace

class CurlTransport::Engine final : public Executor {
  public:
    explicit Engine(Options options) : m_options(options) {
        curl::ensureGlobalInit();
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, std::max(1L, options.connectionCache));
    }

    ~Engine() override {
        dropAll();
        if (m_multi != nullptr) {
            curl_multi_cleanup(m_multi);
        }
    }

    void startThread(std::shared_ptr<Engine> self) {
        IoThreads& threads = IoThreads::shared();
        threads.reap();
        m_threadId = threads.started([weak = std::weak_ptr<Engine>(self)] {
            if (auto engine = weak.lock()) {
                engine->m_stop = true;
                engine->wake();
            }
        });
        m_thread = std::thread([self = std::move(self), id = m_threadId]() mutable {
            self->run();
            // The handles and the connections they keep are closed here, on
            // the thread that used them, rather than on the (main) thread
            // that waits for it to end.
            self->release();
            // The engine may end here.
            self.reset();
            IoThreads::shared().finished(id);
        });
    }

    // Called by the owner's destructor, on any thread, also the I/O thread
    // itself (when one of the downloader's own tasks drops the last reference
    // to it). The thread is told to end after its current turn, whose length
    // is bounded (the poll is woken; connect, idle and name-lookup waits all
    // are), and is handed over to be joined once it has ended: the thread
    // that lets go never waits for it, and that is mostly the main thread.
    void stopThread() {
        m_stop = true;
        wake();
        IoThreads& threads = IoThreads::shared();
        threads.reap();
        if (m_thread.joinable()) {
            threads.adopt(m_threadId, std::move(m_thread));
        }
    }

    void post(Task task) override {
        m_queue.post(std::move(task));
        wake();
    }
    TimerHandle after(Duration delay, Task task) override {
        auto handle = m_queue.schedule(Clock::now() + std::max(delay, Duration::zero()),
                                       Duration::zero(), std::move(task));
        wake();
        return handle;
    }
    TimerHandle every(Duration period, Task task) override {
        period = std::max(period, Duration(std::chrono::milliseconds(1)));
        auto handle = m_queue.schedule(Clock::now() + period, period, std::move(task));
        wake();
        return handle;
    }
    SteadyTime now() const override { return Clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    void setDelegate(std::weak_ptr<TransferDelegate> delegate) {
        std::lock_guard lock(m_delegateMutex);
        m_delegate = std::move(delegate);
    }
    std::shared_ptr<TransferDelegate> lockDelegate() {
        std::lock_guard lock(m_delegateMutex);
        return m_delegate.lock();
    }

    uint64_t begin(const TransferRequest& request, bool suspended) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = ++m_nextId;
        CURL* easy = curl_easy_init();
        transfer->easy = easy;
        curl::applyCommonOptions(easy, m_options.timeouts);
        // Idle requests are timed by the loop instead: libcurl's low-speed
        // check averages over several seconds, so a stall after a fast start
        // would only be seen long after the idle time.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
        transfer->lastActivity = Clock::now();
        curl_easy_setopt(easy, CURLOPT_URL, request.url.string().c_str());
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, m_options.bufferSize);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        // Decoded here rather than by libcurl, which takes a compressed
        // stream that stops short of its end for a whole one.
        transfer->decode = request.decodeContent;
        for (const auto& [name, value] : request.headers) {
            transfer->headers.set(name, value);
        }
        // The downloader settles the site login once per run, before any
        // request: a keyring look-up here would stall this I/O thread.
        curl::applyProxyHook(easy);
        transfer->headers.applyTo(easy);
        if (suspended) {
            curl_easy_pause(easy, CURLPAUSE_RECV);
            transfer->wantPaused = transfer->paused = true;
        }
        // Added by the loop: libcurl refuses new handles from inside its callbacks.
        transfer->added = false;
        m_dirty = true;
        const uint64_t id = transfer->id;
        m_transfers.emplace(id, std::move(transfer));
        return id;
    }

    void cancel(uint64_t id) {
        if (Transfer* transfer = find(id); transfer != nullptr && !transfer->cancelled) {
            transfer->cancelled = true;
            m_dirty = true;
        }
    }

    void suspend(uint64_t id) {
        Transfer* transfer = find(id);
        if (transfer == nullptr || transfer->cancelled) {
            return;
        }
        transfer->wantPaused = true;
        // Pausing at once, even from inside a callback, keeps libcurl from
        // reading more of the answer into a backlog that is already full.
        if (!transfer->paused) {
            curl_easy_pause(transfer->easy, CURLPAUSE_RECV);
            transfer->paused = true;
        }
    }

    void resume(uint64_t id) {
        // Unpausing from inside a callback would re-enter libcurl; the loop
        // applies it once the current step is over.
        if (Transfer* transfer = find(id); transfer != nullptr) {
            transfer->wantPaused = false;
            m_dirty = true;
        }
    }

    void shutdown() {
        m_shutdown = true;
        wake();
    }

  private:
    Transfer* find(uint64_t id) {
        const auto it = m_transfers.find(id);
        return it == m_transfers.end() ? nullptr : it->second.get();
    }

    // libcurl passes one header line per call, except for a transfer that
    // was paused: then it hands over what it held back as one piece, so the
    // piece is read line by line.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t total = size * count;
        if (transfer->cancelled || !s_current->reporting()) {
            return 0;
        }
        transfer->lastActivity = Clock::now();
        std::string_view rest(data, total);
        while (!rest.empty() && !transfer->decided) {
            const size_t end = rest.find('\n');
            const std::string_view line =
                rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
            rest.remove_prefix(line.size());
            if (!isBlankLine(line.data(), line.size())) {
                noteHeader(*transfer, line);
                continue;
            }
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status / 100 == 1) {
                continue;
            }
            if (isFollowedRedirect(status) && transfer->location) {
                KESTO_LOG(net, info,
                          "redirected (" + std::to_string(status) + ") to " +
                              Log::redactUrl(*transfer->location));
                continue;
            }
            if (!s_current->decide(*transfer, status)) {
                return 0;
            }
        }
        return total;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t total = size * count;
        if (transfer->cancelled || transfer->refused || !s_current->reporting()) {
            return 0;
        }
        transfer->lastActivity = Clock::now();
        if (!transfer->decided) {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            if (!s_current->decide(*transfer, status)) {
                return 0;
            }
        }
        if (transfer->decoder) {
            const bool decoded = transfer->decoder->feed(
                std::span<const char>(data, total),
                [transfer](auto piece) { return s_current->deliverDecoded(*transfer, piece); });
            if (!decoded) {
                transfer->undecodable = true;
                return 0;
            }
            return total;
        }
        s_current->m_current->transferData(transfer->id, std::span<const char>(data, total));
        return total;
    }

    // A few coded bytes may decode to gigabytes: decoding stops as soon as
    // the delegate suspends the transfer, and goes on when it resumes it.
    bool deliverDecoded(Transfer& transfer, std::span<const char> piece) {
        if (transfer.cancelled || !reporting()) {
            return false;
        }
        m_current->transferData(transfer.id, piece);
        return !transfer.wantPaused && !transfer.cancelled;
    }

    // Hands on the decoded bytes held back. False while some are still held
    // (the delegate suspended the transfer again).
    bool releaseHeld(Transfer& transfer) {
        if (!transfer.decoder || !transfer.decoder->holding()) {
            return true;
        }
        if (!transfer.decoder->resume(
                [&](auto piece) { return deliverDecoded(transfer, piece); })) {
            transfer.undecodable = true;
            transfer.cancelled = true;
            m_dirty = true;
            return false;
        }
        return !transfer.decoder->holding();
    }

    // Callbacks reach the delegate only while it is alive and not shut down;
    // otherwise the transfer is ended from inside libcurl.
    bool reporting() const { return m_current != nullptr && !m_shutdown; }

    bool decide(Transfer& transfer, long status) {
        transfer.decided = true;
        ResponseHead head;
        head.status = status;
        head.etag = transfer.etag;
        head.contentRange = transfer.contentRange;
        head.contentEncoding = transfer.contentEncoding;
        // libcurl gives -1 when a transfer coding frames the body, whatever
        // Content-Length says beside it.
        curl_off_t length = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        head.contentLength = length;
        if (transfer.decode && transfer.contentEncoding) {
            bool known = true;
            transfer.decoder = ContentDecoder::forCodings(*transfer.contentEncoding, &known);
            if (!known) {
                transfer.undecodable = true;
                return false;
            }
        }
        if (!m_current->transferResponse(transfer.id, head)) {
            transfer.refused = true;
        }
        return !transfer.refused && !transfer.cancelled;
    }

    void finishTransfer(uint64_t id, std::optional<TransferError> error) {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return;
        }
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        m_transfers.erase(it);
        if (transfer->added) {
            curl_multi_remove_handle(m_multi, transfer->easy);
        }
        curl_easy_cleanup(transfer->easy);
        if (reporting()) {
            m_current->transferEnded(id, std::move(error));
        }
    }

    void collectDone() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer == nullptr) {
                continue;
            }
            const int result = message->data.result;
            std::optional<TransferError> error;
            if (transfer->timedOut) {
                error = TransferError::url(UrlError::timedOut);
            } else if (transfer->undecodable) {
                error = TransferError::url(UrlError::cannotDecodeRawData);
            } else if (transfer->cancelled || transfer->refused) {
                error = TransferError::url(UrlError::cancelled);
            } else if (result != CURLE_OK) {
                char* url = nullptr;
                curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url);
                error = TransferError::url(curl::errorCodeOf(transfer->easy, result),
                                           url != nullptr ? url : "");
            } else if (transfer->decoder && transfer->decoder->holding()) {
                transfer->bodyIn = true;
                continue;
            } else {
                error = codingEnd(*transfer);
            }
            finishTransfer(transfer->id, std::move(error));
        }
    }

    // Why a request ended by our own hand ended.
    static UrlError ownEnd(const Transfer& transfer) {
        if (transfer.timedOut) {
            return UrlError::timedOut;
        }
        return transfer.undecodable ? UrlError::cannotDecodeRawData : UrlError::cancelled;
    }

    // The framing ended: the body is whole only if the coding ended too.
    static std::optional<TransferError> codingEnd(const Transfer& transfer) {
        if (transfer.decoder && !transfer.decoder->finished()) {
            return TransferError::url(UrlError::networkConnectionLost);
        }
        return std::nullopt;
    }

    void applyPending() {
        while (m_dirty) {
            m_dirty = false;
            // Ids first: reports below may start or end requests.
            std::vector<uint64_t> ids;
            ids.reserve(m_transfers.size());
            for (const auto& entry : m_transfers) {
                ids.push_back(entry.first);
            }
            for (const uint64_t id : ids) {
                Transfer* transfer = find(id);
                if (transfer == nullptr) {
                    continue;
                }
                if (transfer->cancelled) {
                    // libcurl reports nothing for a handle we remove, so the
                    // end of a request ended by our own hand is reported here.
                    finishTransfer(id, TransferError::url(ownEnd(*transfer)));
                    continue;
                }
                if (transfer->bodyIn) {
                    if (!transfer->wantPaused && releaseHeld(*transfer)) {
                        finishTransfer(id, codingEnd(*transfer));
                    }
                    continue;
                }
                if (!transfer->added) {
                    transfer->added = true;
                    curl_multi_add_handle(m_multi, transfer->easy);
                }
                // Decoded bytes held back go first: the connection stays
                // paused until they are out.
                if (transfer->paused && !transfer->wantPaused && releaseHeld(*transfer)) {
                    transfer->paused = false;
                    transfer->lastActivity = Clock::now();
                    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
                }
            }
        }
    }

    // Ends requests that received nothing for the idle time. Suspended
    // requests are waiting for us, not for the server, and do not count.
    void expireIdle() {
        const auto now = Clock::now();
        if (now - m_lastIdleCheck < std::chrono::milliseconds(100)) {
            return;
        }
        m_lastIdleCheck = now;
        const auto idle = m_options.timeouts.lowSpeedTime;
        for (auto& [id, transfer] : m_transfers) {
            if (!transfer->cancelled && !transfer->paused && now - transfer->lastActivity > idle) {
                transfer->timedOut = true;
                transfer->cancelled = true;
                m_dirty = true;
            }
        }
    }

    // Any thread: a wake-up may come after the I/O thread has ended and
    // released the multi handle.
    void wake() {
        std::lock_guard lock(m_wakeLock);
        if (m_multi != nullptr) {
            curl_multi_wakeup(m_multi);
        }
    }

    // On the I/O thread, once it has run its last turn.
    void release() {
        dropAll();
        std::lock_guard lock(m_wakeLock);
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }

    void dropAll() {
        for (auto& [id, transfer] : m_transfers) {
            if (transfer->added) {
                curl_multi_remove_handle(m_multi, transfer->easy);
            }
            curl_easy_cleanup(transfer->easy);
        }
        m_transfers.clear();
    }

    void runTasks() {
        for (auto& task : m_queue.takePosted()) {
            task();
        }
        while (m_queue.runOneDue(&Clock::now)) {
        }
    }

    int pollTimeout() {
        if (m_queue.hasPosted() || m_dirty) {
            return 0;
        }
        long curlMs = -1;
        curl_multi_timeout(m_multi, &curlMs);
        long ms = curlMs < 0 ? 1000 : curlMs;
        if (auto next = m_queue.nextDue()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            ms = std::min<long>(ms, std::max<long>(0, wait));
        }
        // Often enough for the idle check while requests run.
        return static_cast<int>(std::min(ms, m_transfers.empty() ? 1000L : 100L));
    }

    void run() {
        s_current = this;
        while (!m_stop) {
            // Held for one turn only, so the downloader can go away between turns.
            std::shared_ptr<TransferDelegate> delegate = lockDelegate();
            m_current = delegate.get();
            if (m_shutdown) {
                dropAll();
            }
            runTasks();
            if (m_stop) {
                break;
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            collectDone();
            expireIdle();
            applyPending();
            if (m_shutdown) {
                dropAll();
            }
            m_current = nullptr;
            delegate.reset();
            if (m_stop) {
                break;
            }
            curl_multi_poll(m_multi, nullptr, 0, pollTimeout(), nullptr);
        }
        m_current = nullptr;
        dropAll();
        s_current = nullptr;
    }

    static thread_local Engine* s_current;

    Options m_options;
    CURLM* m_multi = nullptr;
    // Guards m_multi against its release while another thread wakes it.
    std::mutex m_wakeLock;
    TimerQueue m_queue;
    std::thread m_thread;
    uint64_t m_threadId = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_shutdown{false};
    std::mutex m_delegateMutex;
    std::weak_ptr<TransferDelegate> m_delegate;
    TransferDelegate* m_current = nullptr;
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> m_transfers;
    uint64_t m_nextId = 0;
    bool m_dirty = false;
    SteadyTime m_lastIdleCheck;
};

thread_local CurlTransport::Engine* CurlTransport::Engine::s_current = nullptr;

CurlTransport::CurlTransport(Options options) : m_engine(std::make_shared<Engine>(options)) {
    m_engine->startThread(m_engine);
}

CurlTransport::~CurlTransport() {
    m_engine->stopThread();
}

Executor& CurlTransport::queue() {
    return *m_engine;
}
void CurlTransport::setDelegate(std::weak_ptr<TransferDelegate> delegate) {
    m_engine->setDelegate(std::move(delegate));
}
uint64_t CurlTransport::begin(const TransferRequest& request, bool suspended) {
    return m_engine->begin(request, suspended);
}
void CurlTransport::cancel(uint64_t id) {
    m_engine->cancel(id);
}
void CurlTransport::suspend(uint64_t id) {
    m_engine->suspend(id);
}
void CurlTransport::resume(uint64_t id) {
    m_engine->resume(id);
}
void CurlTransport::shutdown() {
    m_engine->shutdown();
}

bool CurlTransport::joinThreads(Duration bound) {
    return IoThreads::shared().joinAll(bound);
}

}  // namespace kesto
