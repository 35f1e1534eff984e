#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/link_prober.h"
#include "core/support/executor.h"

namespace kesto {

class BackgroundWork;
class TransferLoop;

// Probes links over libcurl on a transfer loop, beside the downloads: one
// transport of the loop carries the probes, and their rules run on its queue.
// Each probe is one ranged GET that ends as soon as the final header block
// has arrived, so no body byte is read. Completions run on `main`.
//
// Every probe of the program comes through here, whichever way its link came
// in, so this is where their connections are bounded: at most
// `Options::maxTransfers` are on the wire, the others wait their turn in the
// order they are ready to go (see Options::pool). A probe that finds the process out of descriptors
// is not failed for it: it waits until one has ended (or a short while) and goes again.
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
        // Where a probe learns its site's stored login before it joins the
        // queue, off the loop: a keyring that answers slowly then holds that
        // probe alone, not the downloads. Without a pool the login is looked
        // up on the loop as the probe starts.
        BackgroundWork* pool = nullptr;
        // The Authorization value for a link; called on the pool. Default:
        // the keyring's site logins.
        std::function<std::optional<std::string>(const Url&)> siteLogin;
    };
    using SingleCompletion = std::function<void(std::expected<ProbeResult, ProbeFailure>)>;

    // On a loop of the session's own (tests, the host tool).
    explicit ProbeSession(Executor& main);
    ProbeSession(Executor& main, Options options);
    // On `loop`, which the downloads share; it may end before the session,
    // ending its probes.
    ProbeSession(Executor& main, TransferLoop& loop);
    ProbeSession(Executor& main, TransferLoop& loop, Options options);
    // On `main`'s thread, never waiting on the loop unless the loop is the
    // session's own: probes still running never complete, and no completion
    // runs from now on, also none already posted. Their handles close on the
    // loop's thread.
    ~ProbeSession() override;
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;

    // One probe, no fallbacks.
    void probe(const Url& url, const Headers& headers, SingleCompletion done);
    void probeRobust(const Url& url, const Headers& headers, Completion done) override;

  private:
    struct Outlet;
    struct State;
    // First, so that it goes last: a loop of the session's own ends after
    // the session has let go of its probes.
    std::unique_ptr<TransferLoop> m_ownLoop;
    std::shared_ptr<Outlet> m_outlet;
    std::shared_ptr<State> m_state;
};

}  // namespace kesto
