#pragma once

#include <memory>

#include "core/engine/curl_options.h"
#include "core/engine/transport.h"

namespace kesto {

// A transport on one libcurl multi handle driven by its own I/O thread. The
// thread is also the downloader's serial queue: posted tasks, timers and
// every libcurl callback run on it, one at a time, so the downloader's state
// needs no lock. Each request gets its own HTTP/1.1 connection.
class CurlTransport final : public Transport {
  public:
    struct Options {
        curl::Timeouts timeouts;
        // libcurl's receive buffer per request: larger pieces mean fewer
        // callbacks and writes.
        long bufferSize = 512 * 1024;
        // Idle connections kept for the next requests.
        long connectionCache = 8;
    };

    explicit CurlTransport(Options options);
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

    // Waits until no transport's I/O thread runs any more, at most `bound`,
    // and joins every thread whose transport is gone. True when none is
    // left. For the end of the process: a transport still in use keeps its
    // thread running, and the wait then lasts the whole bound.
    static bool joinThreads(Duration bound);

  private:
    class Engine;
    std::shared_ptr<Engine> m_engine;
};

}  // namespace kesto
