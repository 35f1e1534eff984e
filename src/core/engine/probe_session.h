#pragma once

#include <chrono>
#include <memory>

#include "core/engine/link_prober.h"
#include "core/support/executor.h"

namespace kesto {

// Probes links over libcurl on one worker thread with its own multi handle.
// Each probe is one ranged GET that ends as soon as the final header block
// has arrived, so no body byte is read. Completions run on `main`.
class ProbeSession : public LinkProber {
  public:
    struct Options {
        // Connecting, and waiting for the answer without a byte arriving.
        std::chrono::seconds timeout{30};
        // Before the one retry of a transient network error.
        std::chrono::milliseconds retryDelay{400};
    };
    using SingleCompletion = std::function<void(std::expected<ProbeResult, ProbeFailure>)>;

    explicit ProbeSession(Executor& main);
    ProbeSession(Executor& main, Options options);
    // Stops the worker; probes still running never complete.
    ~ProbeSession() override;
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;

    // One probe, no fallbacks.
    void probe(const Url& url, const Headers& headers, SingleCompletion done);
    void probeRobust(const Url& url, const Headers& headers, Completion done) override;

  private:
    struct Worker;
    std::shared_ptr<Worker> m_worker;
};

}  // namespace kesto
