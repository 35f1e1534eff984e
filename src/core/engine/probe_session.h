#pragma once

#include <chrono>
#include <memory>

#include "core/engine/link_prober.h"
#include "core/support/executor.h"

namespace kesto {

// Probes links over libcurl on one worker thread with its own multi handle.
// Each probe is one ranged GET that ends as soon as the final header block
// has arrived, so no body byte is read. Completions run on `main`.
//
// Every probe of the program comes through here, whichever way its link came
// in, so this is where their connections are bounded: at most
// `Options::maxTransfers` are on the wire, the others wait their turn in the
// order asked. A probe that finds the process out of descriptors is not
// failed for it: it waits until one has ended (or a short while) and goes
// again.
class ProbeSession : public LinkProber {
  public:
    struct Options {
        // Connecting, and waiting for the answer without a byte arriving.
        std::chrono::seconds timeout{30};
        // Before the one retry of a transient network error.
        std::chrono::milliseconds retryDelay{400};
        // Probes on the wire at once.
        size_t maxTransfers = 16;
        // Out of descriptors with none of ours to wait for: look again after
        // this long.
        std::chrono::milliseconds descriptorWait{200};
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
