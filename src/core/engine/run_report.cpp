/*
 * Carries a run's results between two copies of a download item: of takes a snapshot of the
 * working copy, and the apply methods write it into another item. The id and delta are not written
 * back; they only accompany the report.
 */
#include "core/engine/run_report.h"

#include "core/model/download_item.h"

namespace kesto {

// The fields at and wait keep their defaults here.
RunReport RunReport::of(const DownloadItem& run, int64_t delta) {
    RunReport report;
    report.id = run.id;
    report.fileName = run.fileName;
    report.segments = run.segments;
    report.acceptsRanges = run.acceptsRanges;
    report.totalBytes = run.totalBytes;
    report.etag = run.etag;
    report.state = run.state;
    report.errorMessage = run.errorMessage;
    report.networkFailure = run.networkFailure;
    report.completedAt = run.completedAt;
    report.delta = delta;
    return report;
}

int64_t RunReport::downloadedBytes() const {
    return receivedTotal(segments);
}

void RunReport::applyProgress(DownloadItem& item) const {
    item.fileName = fileName;
    item.segments = segments;
    item.acceptsRanges = acceptsRanges;
    item.totalBytes = totalBytes;
    item.etag = etag;
}

// Overwrites all four state fields, so an absent errorMessage or completedAt clears an older one.
void RunReport::applyTo(DownloadItem& item) const {
    applyProgress(item);
    item.state = state;
    item.errorMessage = errorMessage;
    item.networkFailure = networkFailure;
    item.completedAt = completedAt;
}

}  // namespace kesto
