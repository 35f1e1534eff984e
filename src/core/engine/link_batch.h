#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/engine/download_manager.h"
#include "core/support/executor.h"
#include "core/support/url.h"

namespace kesto {

// Adds the links of one source (a paste, a browser request, an imported
// list, the site grabber's picks) through the download manager with several
// probes under way at once, where adding them one after another would wait
// out each probe in turn.
//
// The list keeps the given order: the manager lists each new item when its
// add starts, and adds start in the given order. Results are handed back in
// that order too, whatever order the probes finish in, so a caller that
// summarises them sees what a one-by-one add would have shown.
//
// Within one batch a server that cannot be reached is asked once: when a
// link's probe has failed because its host could not be found or would not
// take a connection (after the probe's own retries), the batch's later links
// to the same scheme, host and port fail with that error without a request
// of their own, until a probe still under way there gets any answer from
// the server again.
//
// Main thread only, like the manager. Nothing more is started once the
// manager is gone.
class LinkBatch {
  public:
    // Adds waiting on their probes at once, per batch.
    static constexpr size_t maxProbing = 8;

    // Told each link's result, by its position in the given list, in order.
    using Each = std::function<void(size_t index, const AddResult& result)>;

    // Starts the batch. `each` runs on `main` once per link, `done` after the
    // last one; with no links `done` runs before this returns. The batch
    // probes every link through its own view of the network, whatever a
    // link's `prober` says.
    static void run(Executor& main, DownloadManager& manager, std::vector<AddRequest> links,
                    Each each, std::function<void()> done, size_t width = maxProbing);
};

}  // namespace kesto
