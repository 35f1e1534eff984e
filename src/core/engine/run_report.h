#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/download_state.h"
#include "core/model/segment.h"
#include "core/support/date.h"
#include "core/support/executor.h"
#include "core/support/uuid.h"

namespace kesto {

struct DownloadItem;

// One report of a run to the manager: how far the run got, the state it is
// in and what the server told about the file; nothing of the item that the
// manager and the user own (link, folder, headers, limits, ...), which may
// change while the run goes on. A plain value, made on the downloader's
// thread and merged on the main thread.
struct RunReport {
    // The item the run serves.
    Uuid id;
    // What the run learnt about the file. The name changes when another
    // download held it as the run began.
    std::string fileName;
    std::vector<Segment> segments;
    bool acceptsRanges = false;
    std::optional<int64_t> totalBytes;
    std::optional<std::string> etag;
    // Where the run is, and what went wrong or is being retried.
    DownloadState state = DownloadState::downloading;
    std::optional<std::string> errorMessage;
    bool networkFailure = false;
    std::optional<Date> completedAt;
    // Bytes written to the partial file since the previous report.
    int64_t delta = 0;
    // When the run counted them, on the run's own steady clock: speeds are
    // measured between a run's reports, not by when the main thread got to
    // them. Absent, the manager takes the moment it merges the report.
    std::optional<SteadyTime> at;
    // A run that may give its slot back (Downloader::shareSlot): whether it
    // holds it, only waits out a back-off with no connection open, or has
    // waited and asks for a slot again.
    enum class Wait { none, backoff, due };
    Wait wait = Wait::none;

    // The report of a run whose working copy of the item is `run`.
    static RunReport of(const DownloadItem& run, int64_t delta);

    // Bytes received over all segments (saturating).
    int64_t downloadedBytes() const;
    // Takes what the run learnt about the file into `item`.
    void applyProgress(DownloadItem& item) const;
    // That, and the run's state with its message.
    void applyTo(DownloadItem& item) const;
};

}  // namespace kesto
