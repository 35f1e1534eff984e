#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "core/engine/prober.h"
#include "core/model/transfer_error.h"
#include "core/support/url.h"

namespace kesto {

// How the download manager probes links. The application uses ProbeSession;
// tests give the manager scripted answers.
class LinkProber {
  public:
    using Headers = std::map<std::string, std::string>;
    struct Success {
        ProbeResult result;
        // The attempt's headers, with the User-Agent that worked.
        Headers headers;
    };
    // A failed probe is a transfer error; an unusable answer is carried as
    // a probe-domain error holding its message.
    using Outcome = std::expected<Success, TransferError>;
    using Completion = std::function<void(Outcome)>;

    virtual ~LinkProber() = default;

    // Probes with the User-Agent fallbacks and transient retries; `done`
    // runs later on the main executor.
    virtual void probeRobust(const Url& url, const Headers& headers, Completion done) = 0;
};

}  // namespace kesto
