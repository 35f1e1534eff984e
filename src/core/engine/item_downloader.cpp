#include "core/engine/item_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/engine/curl_transport.h"
#include "core/engine/final_move.h"
#include "core/engine/kesto_net.h"
#include "core/engine/part_claims.h"
#include "core/engine/partial_file.h"
#include "core/engine/partial_marks.h"
#include "core/engine/probe_session.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/request_headers.h"
#include "core/engine/response_rules.h"
#include "core/engine/retry_policy.h"
#include "core/engine/segment_planner.h"
#include "core/model/file_names.h"
#include "core/model/localization.h"
#include "core/model/transfer_error.h"
#include "core/support/background_work.h"
#include "core/support/log.h"
#include "core/support/unicode.h"

namespace kesto {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kMaxStartWaits = 200;
constexpr int kMaxChangeRestarts = 3;
constexpr Duration kReportInterval = std::chrono::milliseconds(500);
constexpr int64_t kThrottleNeed = 16'384;
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
// What the writer is handed at a time: large enough that it is woken a few
// times per megabyte, small enough that a download's budget holds several.
constexpr size_t kBlockSize = 128 * 1024;
// A block that does not fill goes to the writer after this wait at most.
constexpr Duration kGatherWait = std::chrono::milliseconds(20);

Duration toDuration(double seconds) {
    return std::chrono::duration_cast<Duration>(Seconds(seconds));
}

std::string errnoText(int error) {
    return std::strerror(error);
}

bool writeAll(int fd, const char* data, size_t size, int64_t offset, int* error) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return false;
        }
        if (written == 0) {
            *error = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// Flushes and closes a partial file; the reason when its bytes may not have
// reached the disk.
std::optional<std::string> closeFile(int fd) {
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> error;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        error = errnoText(errno);
    }
    if (::close(fd) != 0 && !error && errno != EINTR) {
        error = errnoText(errno);
    }
    return error;
}

std::string retryReason(const std::optional<TransferError>& error, const std::string& host) {
    if (!error || error->domain != TransferError::Domain::urlLoading) {
        return L("máy chủ ngắt giữa chừng");
    }
    switch (static_cast<UrlError>(error->code)) {
        case UrlError::timedOut:
            return L("máy chủ không phản hồi");
        case UrlError::cannotConnectToHost:
        case UrlError::cannotFindHost:
        case UrlError::dnsLookupFailed:
            return L("không kết nối được máy chủ");
        case UrlError::notConnectedToInternet:
            return L("mất mạng");
        case UrlError::networkConnectionLost:
            return L("kết nối bị ngắt");
        default:
            return describeError(*error, host);
    }
}

}  // namespace

std::shared_ptr<ItemDownloader> ItemDownloader::create(DownloadItem item, int maxConnections,
                                                       std::shared_ptr<RateLimiter> limiter,
                                                       std::unique_ptr<Transport> transport,
                                                       DownloaderTuning tuning,
                                                       std::shared_ptr<PartClaims> claims,
                                                       PartWriter* writer, BackgroundWork* pool) {
    if (!claims) {
        claims = std::make_shared<PartClaims>();
    }
    auto downloader = std::make_shared<ItemDownloader>(std::move(item), maxConnections,
                                                       std::move(limiter), std::move(transport),
                                                       tuning, std::move(claims), writer, pool);
    downloader->m_transport->setDelegate(downloader);
    return downloader;
}

ItemDownloader::ItemDownloader(DownloadItem item, int maxConnections,
                               std::shared_ptr<RateLimiter> limiter,
                               std::unique_ptr<Transport> transport, DownloaderTuning tuning,
                               std::shared_ptr<PartClaims> claims, PartWriter* writer,
                               BackgroundWork* pool)
    : m_transport(std::move(transport)),
      m_queue(m_transport->queue()),
      m_tuning(tuning),
      m_claims(std::move(claims)),
      m_disk(writer != nullptr ? writer->lane() : nullptr),
      m_pool(pool),
      m_item(std::move(item)),
      m_maxConnections(std::max(1, maxConnections)),
      m_connLimit(m_maxConnections),
      m_lastGrow(m_queue.now()),
      m_limiter(std::move(limiter)) {
    if (m_item.speedLimitKBps && *m_item.speedLimitKBps > 0) {
        m_ownLimiter = makeOwnLimiter(*m_item.speedLimitKBps);
    }
}

ItemDownloader::~ItemDownloader() {
    m_transport->shutdown();
    dropPart();
    releasePart();
}

template <typename Fn>
void ItemDownloader::enqueue(Fn fn) {
    m_queue.post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) {
            fn(*self);
        }
    });
}

template <typename Fn>
void ItemDownloader::enqueueHeld(Fn fn) {
    m_queue.post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

template <typename Fn>
void ItemDownloader::enqueueAfter(Duration delay, Fn fn) {
    m_queue
        .after(delay,
               [weak = weak_from_this(), fn = std::move(fn)] {
                   if (auto self = weak.lock()) {
                       fn(*self);
                   }
               })
        .detach();
}

template <typename Work, typename Then>
void ItemDownloader::onDiskHeld(Work work, Then then) {
    if (!m_disk) {
        then(*this, work());
        return;
    }
    m_disk->run(
        [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
            auto result = work();
            Executor& queue = self->m_queue;
            queue.post([self = std::move(self), result = std::move(result),
                        then = std::move(then)]() mutable { then(*self, std::move(result)); });
        });
}

void ItemDownloader::dropPart() {
    const int fd = std::exchange(m_fd, -1);
    if (fd < 0) {
        return;
    }
    onLane([fd] { ::close(fd); });
}

// On the queue's clock, like every other timed rule of the downloader.
std::shared_ptr<RateLimiter> ItemDownloader::makeOwnLimiter(int64_t kbps) const {
    auto limiter = std::make_shared<RateLimiter>([&queue = m_queue] { return queue.now(); });
    limiter->setRate(static_cast<double>(kbps) * 1024.0);
    return limiter;
}

void ItemDownloader::setOnUpdate(UpdateCallback callback) {
    m_onUpdate = std::move(callback);
}

void ItemDownloader::setOnFinishing(FinishingCallback callback) {
    m_onFinishing = std::move(callback);
}

void ItemDownloader::start() {
    enqueueHeld([](ItemDownloader& self) { self.beginRun(); });
}

// The manager may let a downloader go right after asking it to pause; the
// task keeps it alive until its final report is out.
void ItemDownloader::pause() {
    enqueueHeld([](ItemDownloader& self) { self.stopRun(DownloadState::paused, std::nullopt); });
}

void ItemDownloader::invalidate() {
    m_transport->shutdown();
    enqueue([](ItemDownloader& self) { self.teardown(); });
}

void ItemDownloader::setOwnLimit(std::optional<int64_t> kbps) {
    enqueue([kbps](ItemDownloader& self) {
        self.m_item.speedLimitKBps = kbps;
        if (kbps && *kbps > 0) {
            self.m_ownLimiter = self.makeOwnLimiter(*kbps);
        } else {
            self.m_ownLimiter.reset();
        }
    });
}

// Before start(), on the manager's thread: the queue reads it only once the
// start task is posted.
void ItemDownloader::shareSlot() {
    m_sharesSlot = true;
}

void ItemDownloader::proceed() {
    enqueue([](ItemDownloader& self) {
        if (self.m_wait == RunReport::Wait::none) {
            return;
        }
        self.m_wait = RunReport::Wait::none;
        self.fillConnections();
    });
}

void ItemDownloader::beginRun() {
    if (!m_stopped) {
        return;
    }
    const auto claim = m_claims->claim(this, m_item.id, m_item.directory, m_item.fileName);
    if (!claim.granted) {
        ++m_startWaits;
        if (m_startWaits <= kMaxStartWaits) {
            m_startPending = true;
            enqueueAfter(m_tuning.claimRetry, [](ItemDownloader& self) {
                if (self.m_startPending) {
                    self.beginRun();
                }
            });
        } else {
            fail(L("Bộ tải cũ của tệp này chưa dừng xong. Hãy thử lại sau giây lát."));
        }
        return;
    }
    if (claim.newFileName) {
        m_item.fileName = *claim.newFileName;
        m_item.segments.clear();
    }
    m_claimedPath = claim.path;
    m_startPending = false;
    m_stopped = false;
    m_opening = true;

    // Off the queue: a folder on a slow or hung disk would hold every
    // download's transfers.
    onDiskHeld(
        [directory = m_item.directory, path = claim.path, owner = m_claims->owner(), id = m_item.id,
         before = m_tuning.beforeOpen, name = m_item.fileName]() -> PartOpening {
            if (before) {
                before(name);
            }
            PartOpening opening;
            std::error_code error;
            std::filesystem::create_directories(directory, error);
            if (error) {
                opening.folderError = error.message();
                return opening;
            }
            // Never truncated on open: the bytes of earlier runs are the point.
            auto opened = PartialFile::openForWriting(path);
            if (!opened) {
                opening.fileError = std::move(opened.error());
                return opening;
            }
            opening.fd = opened->fd;
            opening.created = opened->created;
            if (!owner.empty()) {
                PartialMarks::mark(opening.fd, owner, id);
            }
            opening.length = ::lseek(opening.fd, 0, SEEK_END);
            return opening;
        },
        [epoch = m_epoch](ItemDownloader& self, PartOpening opening) {
            self.partOpened(epoch, std::move(opening));
        });
}

void ItemDownloader::partOpened(uint64_t epoch, PartOpening opening) {
    if (m_stopped || epoch != m_epoch) {
        // Stopped while the file was being opened: the run that opened it is over.
        if (opening.fd >= 0) {
            onLane([fd = opening.fd] { ::close(fd); });
        }
        return;
    }
    if (opening.folderError) {
        m_opening = false;
        fail(L("Không tạo được thư mục: %@", *opening.folderError));
        return;
    }
    if (opening.fileError) {
        m_opening = false;
        fail(L("Không ghi được tệp: %@", *opening.fileError));
        return;
    }
    m_fd = opening.fd;
    if (opening.created) {
        for (auto& segment : m_item.segments) {
            segment.received = 0;
        }
    }
    const off_t length = opening.length;
    if (length >= 0) {
        for (auto& segment : m_item.segments) {
            if (segment.received >= 1) {
                segment.received = std::max<int64_t>(
                    0, std::min<int64_t>(segment.received,
                                         static_cast<int64_t>(length) - segment.start));
            }
        }
    }
    // The item may come from anywhere (a hand-edited list, an old version):
    // ranges that leave a hole or overlap are not resumed but fetched again,
    // over whatever the partial file holds.
    if (!segmentsHold(m_item.segments, m_item.totalBytes)) {
        m_item.segments.clear();
        truncatePart();
    }
    m_ends.highWater = m_item.downloadedBytes();
    // Nothing left to fetch (a run stopped while it finished): the file is
    // only checked and moved, so it need not start over without ranges.
    const bool allReceived = !m_item.segments.empty() &&
                             std::ranges::all_of(m_item.segments, [](const Segment& segment) {
                                 return segment.remaining() == 0;
                             });
    if (!m_item.acceptsRanges && m_ends.highWater > 0 && !allReceived) {
        m_item.segments.clear();
        truncatePart();
    }
    if (m_item.segments.empty()) {
        planSegments();
    }
    lookUpLogin();
}

void ItemDownloader::lookUpLogin() {
    auto lookUp = [seam = m_tuning.siteLogin, url = m_item.url] {
        return seam ? seam(url) : KestoNet::storedAuthorization(url);
    };
    const uint64_t epoch = m_epoch;
    if (m_pool == nullptr) {
        loginFound(epoch, lookUp());
        return;
    }
    // Off the queue: a keyring that answers slowly would hold every other
    // download's transfers. Held weakly, so that a download let go meanwhile
    // goes at once rather than with the answer.
    const bool queued =
        m_pool->post([weak = weak_from_this(), lookUp = std::move(lookUp), epoch]() mutable {
            auto login = lookUp();
            if (const auto self = weak.lock()) {
                self->enqueue([epoch, login = std::move(login)](ItemDownloader& held) {
                    held.loginFound(epoch, login);
                });
            }
        });
    if (!queued) {
        // The pool closes only as the program quits: the run stays where it
        // is rather than send its requests without the login they may need.
        KESTO_LOG(net, info,
                  "no site login look-up while quitting: " + Log::redactUrl(m_item.url.string()));
    }
}

void ItemDownloader::loginFound(uint64_t epoch, std::optional<std::string> login) {
    if (m_stopped || epoch != m_epoch) {
        return;
    }
    m_opening = false;
    m_siteLogin = std::move(login);
    m_item.state = DownloadState::downloading;
    m_item.errorMessage.reset();
    m_item.networkFailure = false;
    fillConnections();
    report(true);
}

void ItemDownloader::fail(std::string message, bool networkFailure) {
    KESTO_LOG(net, warning,
              "giving up on " + Log::redactUrl(m_item.url.string()) + ": " + message +
                  (networkFailure ? " (resumed with the network)" : ""));
    m_item.networkFailure = networkFailure;
    stopRun(DownloadState::failed, std::move(message));
}

void ItemDownloader::stopRun(DownloadState state, std::optional<std::string> message) {
    m_stopped = true;
    m_wait = RunReport::Wait::none;
    m_backlog.clear();
    m_pendingCompletions.clear();
    cancelAllLive(CancelReason::stopped);
    m_startPending = false;
    nextEpoch();
    m_spareBlocks.clear();
    // The report waits for the file's flush; the downloader is held until
    // it is out.
    onDiskHeld(
        [fd = std::exchange(m_fd, -1)] {
            // A finished file carries no trace of the list it was downloaded for.
            PartialMarks::unmark(fd);
            return closeFile(fd);
        },
        [state, message = std::move(message)](ItemDownloader& self,
                                              std::optional<std::string> closeError) mutable {
            self.stopped(state, std::move(message), std::move(closeError));
        });
}

void ItemDownloader::stopped(DownloadState state, std::optional<std::string> message,
                             std::optional<std::string> closeError) {
    if (closeError) {
        // The counts promise bytes that may never have reached the disk: keep
        // none of them, so the next run fetches them again.
        m_item.segments.clear();
        if (state != DownloadState::failed && state != DownloadState::needsNewLink) {
            state = DownloadState::failed;
            message = L("Lỗi ghi đĩa (có thể ổ đầy): %@", *closeError);
            m_item.networkFailure = false;
        }
    }
    releasePart();
    m_item.state = state;
    m_item.errorMessage = std::move(message);
    report(true);
}

void ItemDownloader::teardown() {
    m_stopped = true;
    m_startPending = false;
    m_requests.clear();
    m_segmentRuns.clear();
    nextEpoch();
    m_spareBlocks.clear();
    dropPart();
    releasePart();
}

void ItemDownloader::finish() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    cancelAllLive(CancelReason::stopped);
    nextEpoch();
    const int64_t expected = m_item.totalBytes.value_or(m_item.downloadedBytes());
    // What the disk said of the finished file.
    struct Done {
        std::optional<std::string> saveError;
        std::optional<int64_t> wrongSize;
        std::string name;
    };
    onDiskHeld(
        [fd = std::exchange(m_fd, -1), part = *m_claimedPath, item = m_item, expected,
         onFinishing = m_onFinishing]() -> Done {
            const auto failed = [&](std::string error) {
                PartialMarks::unmark(fd);
                (void)closeFile(fd);
                return Done{std::move(error), std::nullopt, {}};
            };
            const off_t length = ::lseek(fd, 0, SEEK_END);
            if (length < 0) {
                return failed(errnoText(errno));
            }
            if (length > expected && ::ftruncate(fd, static_cast<off_t>(expected)) != 0) {
                return failed(errnoText(errno));
            }
            // The move goes by name: the name must still be the file written,
            // not a link or another file put in its place during the run.
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                return failed(errnoText(errno));
            }
            if (!PartialFile::namesOpenFile(part, fd)) {
                return failed(PartialFile::describeTaken(part));
            }
            // A finished file carries no trace of the list it was downloaded for.
            PartialMarks::unmark(fd);
            if (auto closeError = closeFile(fd)) {
                return Done{std::move(closeError), std::nullopt, {}};
            }
            if (info.st_size != expected) {
                ::unlink(part.c_str());
                return Done{std::nullopt, static_cast<int64_t>(info.st_size), {}};
            }
            const auto moved =
                moveIntoPlace(part, item.directory, item.fileName, [&](const std::string& name) {
                    if (onFinishing) {
                        onFinishing(item, name, expected);
                    }
                });
            if (!moved) {
                return Done{moved.error(), std::nullopt, {}};
            }
            return Done{std::nullopt, std::nullopt, *moved};
        },
        [expected](ItemDownloader& self, Done done) {
            if (done.saveError) {
                self.fail(L("Không lưu được tệp: %@", *done.saveError));
                return;
            }
            if (done.wrongSize) {
                self.m_item.segments.clear();
                self.fail(L("Tệp tải về sai dung lượng (%@/%@). Bấm Tiếp tục để tải lại.",
                            *done.wrongSize, expected));
                return;
            }
            self.m_item.fileName = done.name;
            self.m_item.totalBytes = expected;
            self.m_item.state = DownloadState::completed;
            self.m_item.completedAt = Date::fromWall(self.m_queue.wallNow());
            self.m_item.errorMessage.reset();
            self.releasePart();
            self.report(true);
        });
}

// A partial file that cannot be resumed by range is fetched again from its
// first byte: kept after a failed write, it only holds the room a full disk
// lacks.
void ItemDownloader::discardPart() {
    if (m_fd >= 0 && m_claimedPath && PartialFile::namesOpenFile(*m_claimedPath, m_fd)) {
        ::unlink(m_claimedPath->c_str());
    }
    // Closed after the writes still given with it.
    dropPart();
    m_item.segments.clear();
}

void ItemDownloader::truncatePart() {
    nextEpoch();
    if (m_fd < 0) {
        return;
    }
    // After the writes it undoes, on their lane.
    onLane([fd = m_fd] { [[maybe_unused]] const int ignored = ::ftruncate(fd, 0); });
}

void ItemDownloader::onLane(std::function<void()> job) {
    if (m_disk) {
        m_disk->run(std::move(job));
    } else {
        job();
    }
}

void ItemDownloader::nextEpoch() {
    ++m_epoch;
    if (auto block = std::exchange(m_filling, nullptr)) {
        for (const auto& extent : block->extents) {
            written(extent.task, extent.index, extent.size, block->epoch, 0);
        }
    }
}

void ItemDownloader::releasePart() {
    if (m_claimedPath) {
        m_claims->release(this, *m_claimedPath);
        m_claimedPath.reset();
    }
}

std::string ItemDownloader::host() const {
    return std::string(m_item.url.host());
}

void ItemDownloader::planSegments() {
    // A decoded stream ends where its coding ends: a known size is checked
    // at that end, never used to cut the stream short.
    m_item.segments = SegmentPlanner::plan(
        m_item.acceptsRanges, m_decoding ? std::nullopt : m_item.totalBytes, m_maxConnections);
}

double ItemDownloader::effectiveRate() const {
    double rate = INFINITY;
    if (m_limiter) {
        if (const double global = m_limiter->bytesPerSecond(); global > 0) {
            rate = global;
        }
    }
    if (m_ownLimiter) {
        if (const double own = m_ownLimiter->bytesPerSecond(); own > 0) {
            rate = std::min(rate, own);
        }
    }
    return rate;
}

void ItemDownloader::fillConnections() {
    // A timer of an earlier run may come while the file is being opened.
    if (m_stopped || m_opening) {
        return;
    }
    if (std::ranges::all_of(m_item.segments, [](const Segment& s) { return s.remaining() == 0; })) {
        finish();
        return;
    }
    const SteadyTime now = m_queue.now();
    if (m_wait != RunReport::Wait::none) {
        // The slot went to another item: nothing starts before the manager
        // hands one back, which it does once it hears a request is due.
        if (m_wait == RunReport::Wait::backoff && requestDue(now)) {
            m_wait = RunReport::Wait::due;
            report(true);
        }
        return;
    }
    openRequests(now);
    if (m_sharesSlot && m_requests.empty()) {
        // Only waiting out a back-off: a dead link must not keep a live one
        // from starting.
        m_wait = RunReport::Wait::backoff;
        report(true);
    }
}

bool ItemDownloader::requestDue(SteadyTime now) const {
    for (size_t i = 0; i < m_item.segments.size(); ++i) {
        const bool idle = i >= m_segmentRuns.size() || !m_segmentRuns[i].task;
        const bool waiting =
            i < m_segmentRuns.size() && m_segmentRuns[i].retryAt && *m_segmentRuns[i].retryAt > now;
        if (m_item.segments[i].remaining() > 0 && idle && !waiting) {
            return true;
        }
    }
    return false;
}

void ItemDownloader::openRequests(SteadyTime now) {
    auto& segments = m_item.segments;
    const auto cap = [this] {
        const double rate = effectiveRate();
        return SegmentPlanner::connectionCap(m_connLimit, std::isinf(rate) ? 0 : rate, 0);
    };
    for (size_t i = 0; i < segments.size(); ++i) {
        const SegmentRun& run = segmentRun(i);
        if (segments[i].remaining() == 0 || run.task) {
            continue;
        }
        if (static_cast<int>(m_requests.size()) >= cap()) {
            break;
        }
        if (run.retryAt && *run.retryAt > now) {
            continue;
        }
        startTask(i);
    }
    if (!m_item.acceptsRanges || !m_item.totalBytes) {
        return;
    }
    // Work stealing: an idle connection takes the second half of the range
    // with the most left, so the run does not end waiting on one slow tail.
    while (static_cast<int>(m_requests.size()) < cap()) {
        std::vector<size_t> live;
        live.reserve(m_requests.size());
        for (size_t i = 0; i < m_segmentRuns.size(); ++i) {
            if (m_segmentRuns[i].task) {
                live.push_back(i);
            }
        }
        // Weighed and split past the bytes already given to the writer.
        std::vector<Segment> given = segments;
        for (size_t i = 0; i < given.size() && i < m_segmentRuns.size(); ++i) {
            given[i].received += m_segmentRuns[i].writing;
        }
        const auto index = SegmentPlanner::splitCandidate(given, live);
        if (!index) {
            break;
        }
        Segment tail = SegmentPlanner::split(given[*index]);
        segments[*index].end = given[*index].end;
        segments.push_back(tail);
        startTask(segments.size() - 1);
    }
}

ItemDownloader::SegmentRun& ItemDownloader::segmentRun(size_t index) {
    if (index >= m_segmentRuns.size()) {
        m_segmentRuns.resize(index + 1);
    }
    return m_segmentRuns[index];
}

void ItemDownloader::startTask(size_t index) {
    Segment& segment = m_item.segments[index];
    SegmentRun& run = segmentRun(index);
    if (!m_item.acceptsRanges && segment.received > 0) {
        segment.received = 0;
        run.retryBase = 0;
        truncatePart();
    }
    TransferRequest request{m_item.url, RequestHeaders::build(m_item.headers, m_item.acceptsRanges,
                                                              segment, m_item.etag)};
    request.decodeContent = m_decoding;
    // A login handed over with the link wins over the stored one.
    const bool ownLogin = std::ranges::any_of(request.headers, [](const auto& header) {
        return unicode::lowercased(header.first) == "authorization";
    });
    if (m_siteLogin && !ownLogin) {
        request.headers.emplace_back("Authorization", *m_siteLogin);
    }
    run.attemptBytes = 0;
    const uint64_t id = m_transport->begin(request, m_suspended);
    m_requests[id] = LiveRequest{index, std::nullopt};
    run.task = id;
}

void ItemDownloader::cancelRequest(uint64_t task, CancelReason reason) {
    if (const auto found = m_requests.find(task); found != m_requests.end()) {
        found->second.cancel = reason;
    }
    m_transport->cancel(task);
}

void ItemDownloader::forgetRequest(uint64_t task) {
    const auto found = m_requests.find(task);
    if (found == m_requests.end()) {
        return;
    }
    if (SegmentRun& run = segmentRun(found->second.segment); run.task == task) {
        run.task.reset();
    }
    m_requests.erase(found);
}

// The requests' ends, when they come, are forgotten ones: the reason is for
// the transport's sake only.
void ItemDownloader::cancelAllLive(CancelReason reason) {
    for (auto& run : m_segmentRuns) {
        if (run.task) {
            cancelRequest(*run.task, reason);
            run.task.reset();
        }
    }
    m_requests.clear();
}

void ItemDownloader::report(bool force) {
    const SteadyTime now = m_queue.now();
    if (!force && m_lastReport && now - *m_lastReport <= kReportInterval) {
        return;
    }
    m_lastReport = now;
    const int64_t delta = m_pendingDelta;
    m_pendingDelta = 0;
    if (m_onUpdate) {
        RunReport reported = RunReport::of(m_item, delta);
        reported.wait = m_wait;
        reported.at = now;
        m_onUpdate(reported);
    }
}

bool ItemDownloader::transferResponse(uint64_t id, const ResponseHead& head) {
    const auto found = m_requests.find(id);
    if (m_stopped || found == m_requests.end()) {
        return false;
    }
    const size_t index = found->second.segment;
    ResponseContext context;
    context.acceptsRanges = m_item.acceptsRanges;
    context.totalBytes = m_item.totalBytes;
    context.etag = m_item.etag;
    context.downloadedBytes = m_item.downloadedBytes();
    context.segmentCount = m_item.segments.size();
    context.segmentNext = m_item.segments[index].next();
    context.liveRequests = static_cast<int>(m_requests.size());
    context.badRange = m_badRange;
    context.decoding = m_decoding;
    context.fileName = m_item.fileName;
    const ResponseDecision decision = ResponseRules::decide(head, context);
    if (decision.badRange) {
        ++m_badRange;
    }
    switch (decision.action) {
        case ResponseAction::accept:
            if (decision.storeEtag) {
                m_item.etag = decision.storeEtag;
            }
            if (m_decoding && head.contentLength > 0 && m_item.totalBytes == head.contentLength) {
                // The size known is this coded body's own length (a probe
                // answered coded without saying so): it tells nothing of
                // the decoded file.
                m_item.totalBytes.reset();
            }
            if (decision.learnedTotal) {
                m_item.totalBytes = decision.learnedTotal;
                m_item.segments[index].end = *decision.learnedTotal - 1;
            }
            return true;
        case ResponseAction::refuse:
            return false;
        case ResponseAction::linkExpired:
            found->second.cancel = CancelReason::handled;
            stopRun(DownloadState::needsNewLink,
                    L("Link đã hết hạn (%@). Bấm “Lấy link mới” để tải tiếp từ chỗ dở.",
                      static_cast<int64_t>(head.status)));
            return false;
        case ResponseAction::linkFailed:
            found->second.cancel = CancelReason::handled;
            if (head.status == 401 || head.status == 403) {
                fail(L("Máy chủ từ chối (%@) — link cần đăng nhập hoặc đã hết hạn",
                       static_cast<int64_t>(head.status)));
            } else {
                fail(L("Không tìm thấy tệp (link hỏng hoặc hết hạn)"));
            }
            return false;
        case ResponseAction::fileChanged:
            found->second.cancel = CancelReason::handled;
            fileChanged(decision.total, decision.etag);
            return false;
        case ResponseAction::restartWithoutRanges:
            found->second.cancel = CancelReason::handled;
            restartWithoutRanges();
            return false;
        case ResponseAction::serverCap:
            serverCapHit(id, index);
            return false;
        case ResponseAction::decodeContent:
            found->second.cancel = CancelReason::handled;
            restartDecoded();
            return false;
    }
    return false;
}

void ItemDownloader::serverCapHit(uint64_t id, size_t index) {
    const int live = static_cast<int>(m_requests.size());
    m_serverCap = std::min(m_serverCap.value_or(live - 1), live - 1);
    m_connLimit = std::max(1, *m_serverCap);
    const SteadyTime now = m_queue.now();
    m_lastGrow = now;
    segmentRun(index).retryAt = now + toDuration(1.0 * m_tuning.backoffScale);
    forgetRequest(id);
    m_item.errorMessage.reset();
    KESTO_LOG(net, info,
              "the server limits connections; using " + std::to_string(m_connLimit) + " for " +
                  Log::redactUrl(m_item.url.string()));
    enqueueAfter(toDuration(1.1 * m_tuning.backoffScale),
                 [](ItemDownloader& self) { self.fillConnections(); });
}

void ItemDownloader::transferData(uint64_t id, std::span<const char> bytes) {
    if (m_stopped || !m_requests.contains(id)) {
        return;
    }
    if (m_backlog.empty() && std::isinf(effectiveRate())) {
        consume(id, bytes);
        if (m_writing >= kWriteBudget) {
            holdForDisk();
        }
        return;
    }
    m_backlog.push_back(
        Pending{id, std::make_shared<std::vector<char>>(bytes.begin(), bytes.end()), 0});
    if (!m_throttleUntil) {
        drain();
    }
}

// One pass at a time: a write that ends inside consume() asks for a drain
// while this one is still on the stack. A second pass under it could throttle
// and leave, and this one, finding the bucket refilled a moment later, would
// empty the backlog and resume reading under a throttle that still stands;
// every piece after that would queue here without pausing its request.
void ItemDownloader::drain() {
    if (m_draining) {
        return;
    }
    m_draining = true;
    drainBacklog();
    m_draining = false;
}

void ItemDownloader::drainBacklog() {
    // Every turn writes or drops part of the backlog, or leaves.
    while (!m_stopped) {
        if (m_backlog.empty()) {
            runReadyCompletions();
            // Resumed once the writer has caught up with half the budget,
            // rather than pausing again at the next piece.
            if (m_suspended && !m_stopped && m_writing <= kWriteBudget / 2) {
                m_suspended = false;
                for (const auto& run : m_segmentRuns) {
                    if (run.task) {
                        m_transport->resume(*run.task);
                    }
                }
            }
            return;
        }
        Pending& front = m_backlog.front();
        if (!m_requests.contains(front.task)) {
            m_backlog.pop_front();
            continue;
        }
        if (m_writing >= kWriteBudget) {
            holdForDisk();
            return;
        }
        const double rate = effectiveRate();
        const size_t size = front.size();
        size_t take = size;
        if (!std::isinf(rate)) {
            double available = INFINITY;
            for (auto* limiter : {m_limiter.get(), m_ownLimiter.get()}) {
                if (limiter != nullptr && limiter->bytesPerSecond() > 0) {
                    available = std::min(available, limiter->available());
                }
            }
            // The smallest release fits in the buckets, whatever the rate.
            const double chunk = std::trunc(rate * RateLimiter::kBurstSeconds);
            const double need =
                std::max(1.0, std::min({static_cast<double>(size), chunk, double(kThrottleNeed)}));
            if (available < need) {
                throttle(need, available, rate);
                return;
            }
            take = static_cast<size_t>(std::min(static_cast<double>(size), std::trunc(available)));
            for (auto* limiter : {m_limiter.get(), m_ownLimiter.get()}) {
                if (limiter != nullptr && limiter->bytesPerSecond() > 0) {
                    limiter->take(static_cast<int64_t>(take));
                }
            }
        }
        const uint64_t task = front.task;
        const std::shared_ptr<std::vector<char>> buffer = front.bytes;
        const size_t offset = front.offset;
        if (take < size) {
            front.offset += take;  // the rest stays in front, in order
        } else {
            m_backlog.pop_front();
        }
        consume(task, std::span<const char>(buffer->data() + offset, take));
    }
}

void ItemDownloader::holdForDisk() {
    if (!m_suspended) {
        m_suspended = true;
        for (const auto& run : m_segmentRuns) {
            if (run.task) {
                m_transport->suspend(*run.task);
            }
        }
    }
}

void ItemDownloader::throttle(double need, double available, double rate) {
    holdForDisk();
    const double wait = std::max(0.01, (need - available) / rate);
    m_throttleUntil = m_queue.now() + toDuration(wait);
    scheduleUnthrottle();
}

void ItemDownloader::scheduleUnthrottle() {
    Duration wait = std::chrono::milliseconds(10);
    if (m_throttleUntil) {
        wait = std::max(wait, *m_throttleUntil - m_queue.now());
    }
    enqueueAfter(wait, [](ItemDownloader& self) { self.unthrottle(); });
}

void ItemDownloader::unthrottle() {
    if (!m_throttleUntil) {
        return;
    }
    if (*m_throttleUntil > m_queue.now()) {
        scheduleUnthrottle();
        return;
    }
    m_throttleUntil.reset();
    if (m_stopped) {
        m_backlog.clear();
        m_pendingCompletions.clear();
    } else {
        drain();
    }
}

void ItemDownloader::consume(uint64_t task, std::span<const char> bytes) {
    const auto found = m_requests.find(task);
    if (m_stopped || found == m_requests.end()) {
        return;
    }
    const size_t index = found->second.segment;
    const Segment segment = m_item.segments[index];
    SegmentRun& run = segmentRun(index);
    const int64_t left = segment.remaining() - run.writing;
    if (left <= 0) {
        cancelRequest(task, CancelReason::segmentDone);
        return;
    }
    const size_t size =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), left));
    const int64_t offset = segment.next() + run.writing;
    run.writing += static_cast<int64_t>(size);
    m_writing += static_cast<int64_t>(size);
    if (m_writing > m_mostForDisk.load(std::memory_order_relaxed)) {
        m_mostForDisk.store(m_writing, std::memory_order_relaxed);
    }
    m_unflushed += static_cast<int64_t>(size);
    // Start writing back what is in the page cache, without waiting, so that
    // the flush at the end does not have the whole file left to do.
    const bool writeback = m_unflushed >= kWritebackStep;
    if (writeback) {
        m_unflushed = 0;
    }
    if (m_disk) {
        gather(task, index, offset, bytes.first(size), writeback);
        return;
    }
    ++m_writesFor[task];
    int error = 0;
    if (writeAll(m_fd, bytes.data(), size, offset, &error) && writeback) {
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    written(task, index, size, m_epoch, error);
}

void ItemDownloader::gather(uint64_t task, size_t index, int64_t offset,
                            std::span<const char> bytes, bool writeback) {
    if (m_filling && m_filling->bytes.size() + bytes.size() > kBlockSize) {
        giveBlock();
    }
    if (!m_filling) {
        if (m_spareBlocks.empty()) {
            m_filling = std::make_shared<WriteBlock>();
            m_filling->bytes.reserve(kBlockSize);
        } else {
            m_filling = std::move(m_spareBlocks.back());
            m_spareBlocks.pop_back();
        }
        m_filling->epoch = m_epoch;
    }
    WriteBlock& block = *m_filling;
    auto& extents = block.extents;
    if (!extents.empty() && extents.back().task == task &&
        extents.back().offset + static_cast<int64_t>(extents.back().size) == offset) {
        extents.back().size += bytes.size();
    } else {
        extents.push_back({task, index, offset, bytes.size()});
        ++m_writesFor[task];
    }
    block.bytes.insert(block.bytes.end(), bytes.begin(), bytes.end());
    block.writeback = block.writeback || writeback;
    if (block.bytes.size() >= kBlockSize) {
        giveBlock();
    } else if (!m_blockDue) {
        // A slow stream's bytes do not wait long for the block to fill; a
        // fast one fills blocks well before.
        m_blockDue = true;
        enqueueAfter(kGatherWait, [](ItemDownloader& self) {
            self.m_blockDue = false;
            self.giveBlock();
        });
    }
}

void ItemDownloader::giveBlock() {
    std::shared_ptr<WriteBlock> block = std::exchange(m_filling, nullptr);
    if (!block) {
        return;
    }
    // The descriptor closes on the same lane, after this block.
    m_disk->run([weak = weak_from_this(), block, fd = m_fd, before = m_tuning.beforeWrite,
                 name = m_item.fileName] {
        if (before) {
            before(name);
        }
        size_t at = 0;
        for (const auto& extent : block->extents) {
            if (!writeAll(fd, block->bytes.data() + at, extent.size, extent.offset,
                          &block->error)) {
                break;
            }
            at += extent.size;
            ++block->done;
        }
        if (block->error == 0 && block->writeback) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (auto self = weak.lock()) {
            Executor& queue = self->m_queue;
            queue.post([self = std::move(self), block] { self->blockWritten(block); });
        }
    });
}

void ItemDownloader::blockWritten(const std::shared_ptr<WriteBlock>& block) {
    for (size_t i = 0; i < block->extents.size(); ++i) {
        const auto& extent = block->extents[i];
        written(extent.task, extent.index, extent.size, block->epoch,
                i < block->done ? 0 : block->error);
    }
    // Kept for reuse while the run goes on: a block made anew each time would
    // cost its pages again. There are never more than were in use at once.
    if (!m_stopped) {
        block->bytes.clear();
        block->extents.clear();
        block->writeback = false;
        block->done = 0;
        block->error = 0;
        m_spareBlocks.push_back(block);
    }
    // Reading waits for nothing more, and a request's end may have waited
    // for this block.
    if (!m_stopped && !m_throttleUntil) {
        drain();
    }
}

void ItemDownloader::written(uint64_t task, size_t index, size_t size, uint64_t epoch, int error) {
    m_writing -= static_cast<int64_t>(size);
    if (const auto it = m_writesFor.find(task); it != m_writesFor.end() && --it->second == 0) {
        m_writesFor.erase(it);
    }
    if (epoch == m_epoch && !m_stopped) {
        segmentRun(index).writing -= static_cast<int64_t>(size);
        if (error != 0) {
            if (!m_item.acceptsRanges) {
                discardPart();
            }
            fail(L("Lỗi ghi đĩa (có thể ổ đầy): %@", errnoText(error)));
            return;
        }
        counted(task, index, size);
    }
}

void ItemDownloader::counted(uint64_t task, size_t index, size_t size) {
    Segment& updated = m_item.segments[index];
    updated.received += static_cast<int64_t>(size);
    if (m_decoding && m_item.totalBytes && updated.received > *m_item.totalBytes) {
        // More than the size known: it was not the decoded file's size.
        m_item.totalBytes.reset();
    }
    SegmentRun& run = segmentRun(index);
    run.attemptBytes += static_cast<int64_t>(size);
    if (updated.received - run.retryBase >= RetryPolicy::kRetryResetBytes) {
        run.retries = 0;
        run.retryBase = updated.received;
    }
    if (m_noticePending) {
        m_noticePending = false;
        m_item.errorMessage.reset();
    }
    if (m_ends.failStreak > 0) {
        m_ends.failStreak = 0;
        m_item.errorMessage.reset();
    }
    m_pendingDelta += static_cast<int64_t>(size);
    grow();
    if (m_stopped) {
        return;
    }
    const Segment& now = m_item.segments[index];
    if (now.remaining() == 0 && now.end != Segment::openEnd && segmentRun(index).task == task) {
        cancelRequest(task, CancelReason::segmentDone);
    }
    report(false);
}

void ItemDownloader::grow() {
    const SteadyTime now = m_queue.now();
    if (!RetryPolicy::growthDue(m_connLimit, m_maxConnections, m_serverCap, now - m_lastGrow)) {
        return;
    }
    ++m_connLimit;
    m_lastGrow = now;
    if (m_serverCap && *m_serverCap < m_connLimit) {
        m_serverCap = m_connLimit;
    }
    fillConnections();
}

bool ItemDownloader::hasBacklogFor(uint64_t task) const {
    return m_writesFor.contains(task) ||
           std::ranges::any_of(m_backlog, [task](const Pending& p) { return p.task == task; });
}

void ItemDownloader::transferEnded(uint64_t id, std::optional<TransferError> error) {
    if (!m_stopped && hasBacklogFor(id)) {
        m_pendingCompletions.push_back(PendingEnd{id, std::move(error)});
        // Its last bytes need not wait for the block to fill.
        if (m_filling) {
            giveBlock();
        }
        return;
    }
    complete(id, error);
}

void ItemDownloader::runReadyCompletions() {
    std::vector<PendingEnd> ready;
    std::vector<PendingEnd> waiting;
    for (auto& end : m_pendingCompletions) {
        (hasBacklogFor(end.task) ? waiting : ready).push_back(std::move(end));
    }
    m_pendingCompletions = std::move(waiting);
    for (const auto& end : ready) {
        complete(end.task, end.error);
    }
}

void ItemDownloader::complete(uint64_t task, const std::optional<TransferError>& error) {
    const auto found = m_requests.find(task);
    if (found == m_requests.end()) {
        return;  // forgotten already
    }
    const LiveRequest request = found->second;
    m_requests.erase(found);
    const size_t index = request.segment;
    if (SegmentRun& run = segmentRun(index); run.task == task) {
        run.task.reset();
    }
    const bool dismissed = m_stopped || request.cancel == CancelReason::stopped ||
                           request.cancel == CancelReason::handled;
    Segment& segment = m_item.segments[index];
    // A decoded stream short of the file's known size is cut, however
    // cleanly its framing and its coding ended (a body cut right after a
    // member or frame, its length matching the cut).
    const bool shortOfSize = m_item.totalBytes && segment.received < *m_item.totalBytes;
    if (!dismissed && !error && segment.end == Segment::openEnd && !shortOfSize) {
        // A stream of unknown size that ended as framed: its size is known now.
        segment.end = segment.next() - 1;
        m_item.totalBytes = segment.received;
    }
    const SegmentRun& before = segmentRun(index);
    const RetryPolicy::RequestEnd end{.dismissed = dismissed,
                                      .segmentComplete = segment.remaining() == 0,
                                      .error = error,
                                      .retries = before.retries,
                                      .attemptBytes = before.attemptBytes,
                                      .total = m_item.downloadedBytes()};
    const SteadyTime now = m_queue.now();
    const auto decision = RetryPolicy::onEnd(end, m_ends, now, m_tuning.backoffScale);
    using Verdict = RetryPolicy::Verdict;
    switch (decision.verdict) {
        case Verdict::dismissed:
            return;
        case Verdict::next:
            fillConnections();
            report(false);
            return;
        case Verdict::linkBroken:
            fail(describeError(*error, host()));
            return;
        default:
            break;
    }
    segmentRun(index).retries = decision.attempt;
    m_ends = decision.counters;
    if (decision.progress) {
        // When several connections drop together, the first end's check
        // counts the bytes of all the others, and theirs say nothing more.
        for (auto& run : m_segmentRuns) {
            run.attemptBytes = 0;
        }
    }
    if (decision.verdict == Verdict::shortData) {
        // A stream of unknown size (a decoded one among them) has no total
        // to name: a made-up 0 would read as a file of nothing.
        fail(m_item.totalBytes
                 ? L("Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): %@/%@ byte", end.total,
                     *m_item.totalBytes)
                 : L("Máy chủ gửi thiếu dữ liệu (tệp bị cắt hoặc đã đổi): đã nhận %@ byte",
                     end.total));
        return;
    }
    if (decision.halve) {
        const int was = m_connLimit;
        m_connLimit = RetryPolicy::halved(m_connLimit);
        m_lastGrow = now;
        if (m_connLimit != was) {
            KESTO_LOG(net, info,
                      "failures in a row: connections halved from " + std::to_string(was) + " to " +
                          std::to_string(m_connLimit) + " for " +
                          Log::redactUrl(m_item.url.string()));
        }
    }
    if (decision.verdict == Verdict::hostNotFound) {
        const std::string name = host().empty() ? m_item.url.string() : host();
        fail(L("Không tìm thấy máy chủ %@ — kiểm tra lại link.", name));
        return;
    }
    m_item.errorMessage = L("Đang thử lại (lần %@): %@ · dùng %@ luồng", decision.attempt,
                            retryReason(error, host()), m_connLimit);
    KESTO_LOG(net, info,
              "retry " + std::to_string(decision.attempt) + " of a range of " +
                  Log::redactUrl(m_item.url.string()) + ": " +
                  (error ? describeError(*error, host()) : std::string("closed early")));
    report(true);
    if (decision.verdict == Verdict::retry) {
        const double backoff = decision.backoff.count();
        segmentRun(index).retryAt = now + toDuration(backoff);
        fillConnections();
        enqueueAfter(toDuration(backoff + 0.05),
                     [](ItemDownloader& self) { self.fillConnections(); });
        return;
    }
    fail(L("Mất kết nối quá lâu: %@",
           error ? describeError(*error, host()) : L("máy chủ ngắt giữa chừng")),
         true);
}

void ItemDownloader::fileChanged(std::optional<int64_t> total, std::optional<std::string> etag) {
    ++m_changeRestarts;
    KESTO_LOG(net, info,
              "the server's file changed (size or validator); starting over: " +
                  Log::redactUrl(m_item.url.string()));
    if (m_changeRestarts >= kMaxChangeRestarts) {
        fail(
            L("Tệp trên máy chủ liên tục thay đổi — không tải được bản ổn định. Hãy thử lại sau."));
        return;
    }
    cancelAllLive(CancelReason::handled);
    if (etag) {
        m_item.etag = std::move(etag);
    }
    m_item.totalBytes = total;
    m_item.segments.clear();
    truncatePart();
    m_segmentRuns.clear();
    m_ends.highWater = 0;
    m_ends.stall = 0;
    m_ends.nextStep.reset();
    m_ends.failStreak = 0;
    m_badRange = 0;
    m_item.errorMessage = L("Tệp trên máy chủ đã thay đổi — đang tải lại từ đầu");
    m_noticePending = true;
    planSegments();
    fillConnections();
    report(true);
}

void ItemDownloader::restartWithoutRanges() {
    KESTO_LOG(net, info,
              "the server does not serve ranges as promised; one plain stream: " +
                  Log::redactUrl(m_item.url.string()));
    restartAsOneStream();
}

void ItemDownloader::restartDecoded() {
    KESTO_LOG(net, info,
              "the server sends a content coding that was not asked for; one decoded stream: " +
                  Log::redactUrl(m_item.url.string()));
    m_decoding = true;
    // A size known by now came from an answer that was not coded (the
    // probe's, or an earlier request's): the decoded file must reach it.
    // The coded answers' own lengths are never taken as the file's.
    restartAsOneStream();
}

void ItemDownloader::restartAsOneStream() {
    cancelAllLive(CancelReason::handled);
    m_item.acceptsRanges = false;
    m_item.segments.clear();
    m_segmentRuns.clear();
    truncatePart();
    planSegments();
    fillConnections();
}

ItemDownloaderFactory::ItemDownloaderFactory(DownloaderTuning tuning, BackgroundWork* work)
    : m_tuning(std::move(tuning)),
      m_claims(std::make_shared<PartClaims>()),
      m_writer(std::make_unique<PartWriter>()),
      m_ownWork(work != nullptr ? nullptr : std::make_unique<BackgroundWork>()),
      m_work(work != nullptr ? *work : *m_ownWork),
      m_loop(std::make_unique<TransferLoop>()) {}

ItemDownloaderFactory::~ItemDownloaderFactory() = default;

std::shared_ptr<Downloader> ItemDownloaderFactory::make(
    const DownloadItem& item, int maxConnections, std::shared_ptr<RateLimiter> globalLimiter) {
    return makeItemDownloader(item, maxConnections, std::move(globalLimiter));
}

std::shared_ptr<ItemDownloader> ItemDownloaderFactory::makeItemDownloader(
    const DownloadItem& item, int maxConnections, std::shared_ptr<RateLimiter> globalLimiter) {
    CurlTransport::Options options;
    options.timeouts = m_tuning.timeouts;
    options.bufferSize = m_tuning.receiveBuffer;
    return ItemDownloader::create(item, maxConnections, std::move(globalLimiter),
                                  std::make_unique<CurlTransport>(*m_loop, options), m_tuning,
                                  m_claims, m_writer.get(), &m_work);
}

bool ItemDownloaderFactory::partialFileClaimed(const std::filesystem::path& path) const {
    return m_claims->isClaimed(path);
}

void ItemDownloaderFactory::setPartialOwner(const std::string& owner) {
    m_claims->setOwner(owner);
}

std::shared_ptr<LinkProber> ItemDownloaderFactory::makeProber(Executor& main) {
    ProbeSession::Options options;
    options.pool = &m_work;
    options.siteLogin = m_tuning.siteLogin;
    return std::make_shared<ProbeSession>(main, *m_loop, options);
}

}  // namespace kesto
