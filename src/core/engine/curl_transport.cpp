#include "core/engine/curl_transport.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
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
#include "core/support/named_thread.h"
#include "core/support/timer_queue.h"

namespace kesto {

namespace {

struct Transfer {
    uint64_t id = 0;
    // The transport the request belongs to (its channel on the loop).
    void* channel = nullptr;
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
    // Set for a handle its caller drives (see beginHandle): its end goes
    // here, never to the delegate.
    CurlTransport::HandleEnded handleEnded;
};

bool isBlankLine(const char* data, size_t size) {
    return (size == 2 && data[0] == '\r' && data[1] == '\n') || (size == 1 && data[0] == '\n');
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
    const std::string_view value = ascii::trim(line.substr(colon + 1));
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

// A transfer's bytes pass through buffers of tens of KiB made and freed many
// times a second (libcurl's, and the blocks for the writer). Left to glibc's
// sliding thresholds, such a buffer is mapped anew and its pages faulted in
// at every turn, or not, depending on what happened to be freed first: one
// download then costs up to twice the CPU of the same download run again.
// Fixed thresholds keep them in the heap, reused.
void keepTransferBuffersInHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

class TransferLoop::Core {
  public:
    Core() {
        curl::ensureGlobalInit();
        keepTransferBuffersInHeap();
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void start() {
        m_thread = NamedThread("kesto-transfer", [this](std::stop_token) { run(); });
    }
    void stopAndJoin() {
        m_stop = true;
        wake();
        m_thread.join();
    }

    // Any thread.
    void add(const std::shared_ptr<CurlTransport::Channel>& channel);
    // Any thread: a wake-up may come after the loop has ended and released
    // the multi handle.
    void wake() {
        std::lock_guard lock(m_wakeLock);
        if (m_multi != nullptr) {
            curl_multi_wakeup(m_multi);
        }
    }
    // The loop's thread only.
    CURLM* multi() const { return m_multi; }
    // Inside libcurl, which refuses new handles from its callbacks.
    bool performing() const { return m_performing; }

  private:
    std::vector<std::shared_ptr<CurlTransport::Channel>> liveChannels();
    void dispatchDone();
    int pollTimeout(const std::vector<std::shared_ptr<CurlTransport::Channel>>& channels);
    void run();

    CURLM* m_multi = nullptr;
    // Guards m_multi against its release while another thread wakes it.
    std::mutex m_wakeLock;
    NamedThread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_channelsLock;
    std::vector<std::shared_ptr<CurlTransport::Channel>> m_channels;
    bool m_ended = false;
    bool m_performing = false;
};

// One transport's requests and queue. Its requests share one connection
// cache of their own, closed with the transport, so that connections kept
// for one download never linger past it.
class CurlTransport::Channel final : public Executor {
  public:
    Channel(std::shared_ptr<TransferLoop::Core> core, Options options)
        : m_core(std::move(core)), m_options(options) {
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // After release(), or for a channel the loop never ran, which holds no
    // request: nothing of libcurl is left to close here.
    ~Channel() override {
        if (m_share != nullptr) {
            curl_share_cleanup(m_share);
        }
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void post(Task task) override {
        {
            std::lock_guard lock(m_openLock);
            if (m_open) {
                m_queue.post(std::move(task));
                task = nullptr;
            }
        }
        // A task for a loop that ended is dropped here, outside the lock:
        // it may hold the last reference to its downloader.
        if (task) {
            task = nullptr;
            return;
        }
        m_core->wake();
    }
    TimerHandle after(Duration delay, Task task) override {
        return schedule(Clock::now() + std::max(delay, Duration::zero()), Duration::zero(),
                        std::move(task));
    }
    TimerHandle every(Duration period, Task task) override {
        period = std::max(period, Duration(std::chrono::milliseconds(1)));
        return schedule(Clock::now() + period, period, std::move(task));
    }
    SteadyTime now() const override { return Clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    void setDelegate(std::weak_ptr<TransferDelegate> delegate) {
        std::lock_guard lock(m_delegateMutex);
        m_delegate = std::move(delegate);
    }

    uint64_t begin(const TransferRequest& request, bool suspended) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = ++m_nextId;
        transfer->channel = this;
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
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Channel::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Channel::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        // Decoded here rather than by libcurl, which takes a compressed
        // stream that stops short of its end for a whole one.
        transfer->decode = request.decodeContent;
        for (const auto& [name, value] : request.headers) {
            transfer->headers.set(name, value);
        }
        // The downloader settles the site login once per run, before any
        // request: a keyring look-up here would stall the loop.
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

    void beginHandle(void* easy, CurlTransport::HandleEnded ended) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = ++m_nextId;
        transfer->channel = this;
        transfer->easy = easy;
        transfer->handleEnded = std::move(ended);
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        // Added now where libcurl allows it, so that it starts in this turn.
        if (!m_core->performing() && curl_multi_add_handle(m_core->multi(), easy) == CURLM_OK) {
            transfer->added = true;
        }
        m_dirty = true;
        const uint64_t id = transfer->id;
        m_transfers.emplace(id, std::move(transfer));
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

    // Any thread.
    void shutdown() {
        m_shutdown = true;
        m_core->wake();
    }
    // Any thread: the transport is gone; the loop lets the channel go on its
    // next turn.
    void close() {
        m_shutdown = true;
        m_closed = true;
        m_core->wake();
    }
    bool closed() const { return m_closed; }

    // The loop's side, on its thread. A turn holds the delegate from its
    // tasks through libcurl's callbacks to the requests' ends, so that the
    // downloader never goes in the middle of one.
    void openTurn() {
        {
            std::lock_guard lock(m_delegateMutex);
            m_held = m_delegate.lock();
        }
        m_current = m_held.get();
        if (m_shutdown) {
            dropAll();
        }
        for (auto& task : m_queue.takePosted()) {
            task();
        }
        while (m_queue.runOneDue(&Clock::now)) {
        }
    }
    void closeTurn() {
        expireIdle();
        applyPending();
        if (m_shutdown) {
            dropAll();
        }
        m_current = nullptr;
        // The downloader may end here.
        m_held.reset();
    }
    // Ends every request and drops every task: the transport went, or the
    // loop ends. Posts from now on are dropped.
    void release() {
        {
            std::lock_guard lock(m_openLock);
            m_open = false;
        }
        m_current = nullptr;
        dropAll();
        // Closes the connections kept for reuse, here on the loop's thread.
        curl_share_cleanup(m_share);
        m_share = nullptr;
        m_queue.clear();
    }
    bool busy() const { return m_queue.hasPosted() || m_dirty; }
    std::optional<SteadyTime> nextDue() { return m_queue.nextDue(); }
    bool hasTransfers() const { return !m_transfers.empty(); }

    // The loop read a request's end from the multi handle.
    void ended(Transfer& transfer, int result) {
        if (transfer.handleEnded) {
            finishHandle(transfer.id, result);
            return;
        }
        std::optional<TransferError> error;
        if (transfer.timedOut) {
            error = TransferError::url(UrlError::timedOut);
        } else if (transfer.undecodable) {
            error = TransferError::url(UrlError::cannotDecodeRawData);
        } else if (transfer.cancelled || transfer.refused) {
            error = TransferError::url(UrlError::cancelled);
        } else if (result != CURLE_OK) {
            char* url = nullptr;
            curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
            error = TransferError::url(curl::errorCodeOf(transfer.easy, result),
                                       url != nullptr ? url : "");
        } else if (transfer.decoder && transfer.decoder->holding()) {
            transfer.bodyIn = true;
            return;
        } else {
            error = codingEnd(transfer);
        }
        finishTransfer(transfer.id, std::move(error));
    }

  private:
    TimerHandle schedule(SteadyTime due, Duration period, Task task) {
        TimerHandle handle;
        {
            std::lock_guard lock(m_openLock);
            if (m_open) {
                handle = m_queue.schedule(due, period, std::move(task));
            }
        }
        if (!handle.active()) {
            return handle;
        }
        m_core->wake();
        return handle;
    }

    Transfer* find(uint64_t id) {
        const auto it = m_transfers.find(id);
        return it == m_transfers.end() ? nullptr : it->second.get();
    }

    static Channel* of(const Transfer* transfer) {
        return static_cast<Channel*>(transfer->channel);
    }

    // libcurl passes one header line per call, except for a transfer that
    // was paused: then it hands over what it held back as one piece, so the
    // piece is read line by line.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t total = size * count;
        if (transfer->cancelled || !of(transfer)->reporting()) {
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
            if (!of(transfer)->decide(*transfer, status)) {
                return 0;
            }
        }
        return total;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t total = size * count;
        if (transfer->cancelled || transfer->refused || !of(transfer)->reporting()) {
            return 0;
        }
        transfer->lastActivity = Clock::now();
        if (!transfer->decided) {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            if (!of(transfer)->decide(*transfer, status)) {
                return 0;
            }
        }
        // Held back: libcurl 7.88 goes on reading after a pause asked for
        // inside a callback, and starts a request paused before it began
        // unpaused. It keeps this piece until the request is resumed. What it
        // kept is taken whole as it hands it back, so that it is not copied
        // back and forth.
        if (transfer->wantPaused && !of(transfer)->m_unpausing) {
            transfer->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (transfer->decoder) {
            const bool decoded = transfer->decoder->feed(
                std::span<const char>(data, total),
                [transfer](auto piece) { return of(transfer)->deliverDecoded(*transfer, piece); });
            if (!decoded) {
                transfer->undecodable = true;
                return 0;
            }
            return total;
        }
        of(transfer)->m_current->transferData(transfer->id, std::span<const char>(data, total));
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
    bool reporting() const { return m_current != nullptr && !m_shutdown && !m_closed; }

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

    // Takes a transfer out of the loop's hands; null when it ended already.
    std::unique_ptr<Transfer> detach(uint64_t id) {
        const auto it = m_transfers.find(id);
        if (it == m_transfers.end()) {
            return nullptr;
        }
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        m_transfers.erase(it);
        if (transfer->added) {
            curl_multi_remove_handle(m_core->multi(), transfer->easy);
        }
        return transfer;
    }

    void finishTransfer(uint64_t id, std::optional<TransferError> error) {
        std::unique_ptr<Transfer> transfer = detach(id);
        if (!transfer) {
            return;
        }
        curl_easy_cleanup(transfer->easy);
        if (reporting()) {
            m_current->transferEnded(id, std::move(error));
        }
    }

    // The caller's handle ended, or could not be added: it reads what it
    // needs before the handle closes, unless its transport went meanwhile.
    void finishHandle(uint64_t id, int result) {
        std::unique_ptr<Transfer> transfer = detach(id);
        if (!transfer) {
            return;
        }
        if (!m_shutdown && !m_closed) {
            transfer->handleEnded(transfer->easy, result);
        }
        curl_easy_cleanup(transfer->easy);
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
                    if (curl_multi_add_handle(m_core->multi(), transfer->easy) != CURLM_OK &&
                        transfer->handleEnded) {
                        transfer->added = false;
                        finishHandle(id, CURLE_COULDNT_CONNECT);
                        continue;
                    }
                }
                // Decoded bytes held back go first: the connection stays
                // paused until they are out.
                if (transfer->paused && !transfer->wantPaused && releaseHeld(*transfer)) {
                    transfer->paused = false;
                    transfer->lastActivity = Clock::now();
                    m_unpausing = true;
                    curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
                    m_unpausing = false;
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
            if (!transfer->handleEnded && !transfer->cancelled && !transfer->paused &&
                now - transfer->lastActivity > idle) {
                transfer->timedOut = true;
                transfer->cancelled = true;
                m_dirty = true;
            }
        }
    }

    void dropAll() {
        for (auto& [id, transfer] : m_transfers) {
            if (transfer->added) {
                curl_multi_remove_handle(m_core->multi(), transfer->easy);
            }
            curl_easy_cleanup(transfer->easy);
        }
        m_transfers.clear();
    }

    std::shared_ptr<TransferLoop::Core> m_core;
    Options m_options;
    CURLSH* m_share = nullptr;
    TimerQueue m_queue;
    std::mutex m_openLock;
    bool m_open = true;
    std::atomic<bool> m_shutdown{false};
    std::atomic<bool> m_closed{false};
    std::mutex m_delegateMutex;
    std::weak_ptr<TransferDelegate> m_delegate;
    std::shared_ptr<TransferDelegate> m_held;
    TransferDelegate* m_current = nullptr;
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> m_transfers;
    uint64_t m_nextId = 0;
    bool m_dirty = false;
    // libcurl is handing back the bytes it kept for a paused request.
    bool m_unpausing = false;
    SteadyTime m_lastIdleCheck;
};

void TransferLoop::Core::add(const std::shared_ptr<CurlTransport::Channel>& channel) {
    {
        std::lock_guard lock(m_channelsLock);
        if (!m_ended) {
            m_channels.push_back(channel);
            return;
        }
    }
    channel->release();
}

// Lets go of the channels whose transport went, here on the loop's thread
// where their handles live, and returns the others for this turn.
std::vector<std::shared_ptr<CurlTransport::Channel>> TransferLoop::Core::liveChannels() {
    std::vector<std::shared_ptr<CurlTransport::Channel>> gone;
    std::vector<std::shared_ptr<CurlTransport::Channel>> live;
    {
        std::lock_guard lock(m_channelsLock);
        std::erase_if(m_channels, [&](const auto& channel) {
            if (channel->closed()) {
                gone.push_back(channel);
                return true;
            }
            return false;
        });
        live = m_channels;
    }
    // Outside the lock: dropping a channel's tasks may let a downloader go,
    // and with it another transport.
    for (const auto& channel : gone) {
        channel->release();
    }
    return live;
}

void TransferLoop::Core::dispatchDone() {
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
        static_cast<CurlTransport::Channel*>(transfer->channel)->ended(*transfer, result);
    }
}

int TransferLoop::Core::pollTimeout(
    const std::vector<std::shared_ptr<CurlTransport::Channel>>& channels) {
    long curlMs = -1;
    curl_multi_timeout(m_multi, &curlMs);
    long ms = curlMs < 0 ? 1000 : curlMs;
    bool transfers = false;
    const SteadyTime now = Clock::now();
    for (const auto& channel : channels) {
        if (channel->busy() || channel->closed()) {
            return 0;
        }
        transfers = transfers || channel->hasTransfers();
        if (auto next = channel->nextDue()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            ms = std::min<long>(ms, std::max<long>(0, wait));
        }
    }
    // Often enough for the idle check while requests run.
    return static_cast<int>(std::min(ms, transfers ? 100L : 1000L));
}

void TransferLoop::Core::run() {
    while (!m_stop) {
        const auto channels = liveChannels();
        for (const auto& channel : channels) {
            channel->openTurn();
        }
        int running = 0;
        m_performing = true;
        curl_multi_perform(m_multi, &running);
        m_performing = false;
        dispatchDone();
        for (const auto& channel : channels) {
            channel->closeTurn();
        }
        if (m_stop) {
            break;
        }
        curl_multi_poll(m_multi, nullptr, 0, pollTimeout(channels), nullptr);
    }
    std::vector<std::shared_ptr<CurlTransport::Channel>> channels;
    {
        std::lock_guard lock(m_channelsLock);
        m_ended = true;
        channels.swap(m_channels);
    }
    // Every request ends and every queued task goes here, on the thread
    // that used them; connections close with their channels.
    for (const auto& channel : channels) {
        channel->release();
    }
    channels.clear();
    std::lock_guard lock(m_wakeLock);
    curl_multi_cleanup(m_multi);
    m_multi = nullptr;
}

TransferLoop::TransferLoop() : m_core(std::make_shared<Core>()) {
    m_core->start();
}

TransferLoop::~TransferLoop() {
    m_core->stopAndJoin();
}

CurlTransport::CurlTransport(TransferLoop& loop, Options options)
    : m_channel(std::make_shared<Channel>(loop.m_core, options)) {
    loop.m_core->add(m_channel);
}

CurlTransport::~CurlTransport() {
    m_channel->close();
}

Executor& CurlTransport::queue() {
    return *m_channel;
}
void CurlTransport::setDelegate(std::weak_ptr<TransferDelegate> delegate) {
    m_channel->setDelegate(std::move(delegate));
}
uint64_t CurlTransport::begin(const TransferRequest& request, bool suspended) {
    return m_channel->begin(request, suspended);
}
void CurlTransport::cancel(uint64_t id) {
    m_channel->cancel(id);
}
void CurlTransport::suspend(uint64_t id) {
    m_channel->suspend(id);
}
void CurlTransport::resume(uint64_t id) {
    m_channel->resume(id);
}
void CurlTransport::shutdown() {
    m_channel->shutdown();
}
void CurlTransport::beginHandle(void* easy, HandleEnded ended) {
    m_channel->beginHandle(easy, std::move(ended));
}

}  // namespace kesto
