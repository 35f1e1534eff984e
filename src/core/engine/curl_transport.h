#pragma once

#include <functional>
#include <memory>

#include "core/engine/curl_options.h"
#include "core/engine/transport.h"

namespace kesto {

class TransferLoop;

// One download's requests on a transfer loop. Its queue is a serial queue on
// the loop's thread: posted tasks, timers and every libcurl callback of its
// requests run there in order, one at a time, so the downloader's state needs
// no lock. Each request gets its own HTTP/1.1 connection; the connections a
// transport kept for reuse close as it goes.
class CurlTransport final : public Transport {
  public:
    struct Options {
        curl::Timeouts timeouts;
        // libcurl's receive buffer per request: larger pieces mean fewer
        // callbacks and writes.
        long bufferSize = 512 * 1024;
    };

    CurlTransport(TransferLoop& loop, Options options);
    // From any thread, also the loop's own inside one of this transport's
    // tasks: never waits; the loop closes the requests on its next turn.
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Executor& queue() override;
    void setDelegate(std::weak_ptr<TransferDelegate> delegate) override;
    uint64_t begin(const TransferRequest& request, bool suspended) override;
    void cancel(uint64_t id) override;
    void suspend(uint64_t id) override;
    void resume(uint64_t id) override;
    void shutdown() override;

    // A request on an easy handle the caller set up with callbacks of its own
    // (CURL* as void*), for work that is not a download, such as a probe:
    // the transport takes the handle, runs it on the loop with the others
    // (its connections in this transport's cache), and on its end calls
    // `ended` with libcurl's result while the handle is still open for
    // reading; then closes it. The loop's idle check leaves it to libcurl's
    // own time-outs. Not called for a handle dropped by shutdown(), by the
    // transport's end or by the loop's. On the queue.
    using HandleEnded = std::function<void(void* easy, int result)>;
    void beginHandle(void* easy, HandleEnded ended);

  private:
    friend class TransferLoop;
    class Channel;
    std::shared_ptr<Channel> m_channel;
};

// One thread and one libcurl multi handle that run the requests of every
// transport made on it, as one poll loop.
//
// Threads: made and destroyed on one thread (the owner's); destroying it ends
// every request still running, drops every task still queued (on the loop's
// thread) and joins the thread, once. Nothing a turn waits on is unbounded:
// the poll is woken, and connects, idle requests and name lookups are timed.
// A transport that outlives its loop queues into the void.
class TransferLoop {
  public:
    TransferLoop();
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

  private:
    friend class CurlTransport;
    class Core;
    std::shared_ptr<Core> m_core;
};

}  // namespace kesto
