#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/curl_options.h"
#include "core/engine/downloader.h"
#include "core/engine/part_writer.h"
#include "core/engine/retry_policy.h"
#include "core/engine/transport.h"
#include "core/model/download_item.h"

namespace kesto {

class BackgroundWork;
class PartClaims;
class RateLimiter;
class TransferLoop;

// Timing knobs of a downloader. The defaults are the product's; tests shorten
// the waits so that a row of retries takes a moment instead of minutes.
struct DownloaderTuning {
    curl::Timeouts timeouts{std::chrono::seconds(30), 1, std::chrono::seconds(60)};
    // Multiplies every back-off and server-cap wait.
    double backoffScale = 1.0;
    // Between start attempts while the previous run still holds the file.
    Duration claimRetry = std::chrono::milliseconds(50);
    // libcurl's buffer per request. Small enough that what a turn reads for
    // all requests stays near the write budget, so that reading pauses
    // seldom (each pause costs libcurl a copy of a piece), and that the
    // pieces are still in the cache as they are gathered for the writer.
    long receiveBuffer = 64 * 1024;
    // The Authorization value of the stored site login for a link, looked up
    // once as a run begins (never per request, never with an unlock prompt
    // that would hold the download). Default: the keyring's site logins.
    // Called off the transfer loop, on the pool's lane for waiting work (on
    // the queue only for a downloader made without a pool), so it may block.
    std::function<std::optional<std::string>(const Url&)> siteLogin;
    // Runs on the writer before each block of the named file is written
    // (tests stand a slow disk in with it).
    std::function<void(const std::string& fileName)> beforeWrite;
    // Runs on the writer before a run makes the folder of the named file and
    // opens its partial file.
    std::function<void(const std::string& fileName)> beforeOpen;
};

// One run of one item over HTTP(S): several ranged requests at once into the
// item's partial file, retried, throttled and adapted to the server, then
// checked and moved into place. All state lives on the transport's queue (a
// serial queue on the factory's transfer loop); the public operations only
// post work there.
class ItemDownloader final : public Downloader,
                             public TransferDelegate,
                             public std::enable_shared_from_this<ItemDownloader> {
  public:
    // Why the downloader itself ended a request.
    enum class CancelReason { segmentDone, stopped, handled };

    // Bytes of one download that may wait for the writer: past it, reading
    // pauses until the writer catches up. Pieces already on their way when
    // it pauses still go in (at most a receive buffer per request).
    static constexpr int64_t kWriteBudget = 512 * 1024;

    // `claims` is the table of the partial files of the downloaders this one
    // must never collide with; without one it gets a table of its own.
    // `writer` takes the partial file's opening, writes, syncs, closes and
    // final move off the queue; without one they run on the queue itself.
    // `pool` looks up the run's site login on its lane for waiting work and
    // must outlive the transport's loop; the answer comes back to the queue.
    // Without one the look-up runs on the queue itself. The real transport,
    // writer and pool come from ItemDownloaderFactory; tests drive scripted
    // ones.
    static std::shared_ptr<ItemDownloader> create(DownloadItem item, int maxConnections,
                                                  std::shared_ptr<RateLimiter> limiter,
                                                  std::unique_ptr<Transport> transport,
                                                  DownloaderTuning tuning = {},
                                                  std::shared_ptr<PartClaims> claims = nullptr,
                                                  PartWriter* writer = nullptr,
                                                  BackgroundWork* pool = nullptr);

    ItemDownloader(DownloadItem item, int maxConnections, std::shared_ptr<RateLimiter> limiter,
                   std::unique_ptr<Transport> transport, DownloaderTuning tuning,
                   std::shared_ptr<PartClaims> claims, PartWriter* writer, BackgroundWork* pool);
    ~ItemDownloader() override;
    ItemDownloader(const ItemDownloader&) = delete;
    ItemDownloader& operator=(const ItemDownloader&) = delete;

    void setOnUpdate(UpdateCallback callback) override;
    void setOnFinishing(FinishingCallback callback) override;
    void start() override;
    void pause() override;
    void invalidate() override;
    void setOwnLimit(std::optional<int64_t> kbps) override;
    void shareSlot() override;
    void proceed() override;

    bool transferResponse(uint64_t id, const ResponseHead& head) override;
    void transferData(uint64_t id, std::span<const char> bytes) override;
    void transferEnded(uint64_t id, std::optional<TransferError> error) override;

    // Read on the queue only (tests on virtual time).
    int connectionLimit() const { return m_connLimit; }
    std::optional<int> serverCap() const { return m_serverCap; }
    size_t liveRequests() const { return m_requests.size(); }
    const DownloadItem& item() const { return m_item; }
    // The most bytes given to the writer and not yet written at once. Any thread.
    int64_t mostBytesForDisk() const { return m_mostForDisk.load(std::memory_order_relaxed); }

  private:
    struct Pending {
        uint64_t task = 0;
        // Shared so that a piece being written stays alive when a failed
        // write empties the backlog.
        std::shared_ptr<std::vector<char>> bytes;
        size_t offset = 0;
        size_t size() const { return bytes->size() - offset; }
    };
    // Pieces gathered for the writer in one buffer, so that it is woken per
    // block rather than per piece; adjoining pieces of a request are written
    // as one.
    struct WriteBlock {
        struct Extent {
            uint64_t task = 0;
            size_t index = 0;
            int64_t offset = 0;
            size_t size = 0;
        };
        std::vector<char> bytes;
        std::vector<Extent> extents;
        uint64_t epoch = 0;
        // Start writing back what is in the page cache once written.
        bool writeback = false;
        // Set on the writer: the extents written in full, and why the next failed.
        size_t done = 0;
        int error = 0;
    };
    struct PendingEnd {
        uint64_t task = 0;
        std::optional<TransferError> error;
    };
    // What the run keeps for one segment, at the segment's index.
    struct SegmentRun {
        // The live request fetching it.
        std::optional<uint64_t> task;
        // Failed attempts; the index stands for a connection slot and keeps
        // its count across requests.
        int retries = 0;
        // No new request before this time (the back-off).
        std::optional<SteadyTime> retryAt;
        // `received` when `retries` was last set back to 0.
        int64_t retryBase = 0;
        // Bytes the current request wrote that no failed end accounted for.
        int64_t attemptBytes = 0;
        // Bytes handed to the writer and not yet written: they follow
        // `received` in the file.
        int64_t writing = 0;
    };
    // A live request: its segment, and why the downloader ended it, if it did.
    struct LiveRequest {
        size_t segment = 0;
        std::optional<CancelReason> cancel;
    };

    template <typename Fn>
    void enqueue(Fn fn);
    // Keeps the downloader alive until the task ran.
    template <typename Fn>
    void enqueueHeld(Fn fn);
    template <typename Fn>
    void enqueueAfter(Duration delay, Fn fn);
    // Runs `work` on the download's disk lane, then `then(self, result)` on
    // the queue, the downloader held until it ran; both at once, in order,
    // without a writer.
    template <typename Work, typename Then>
    void onDiskHeld(Work work, Then then);
    // After the disk work given before it, on this download's writer lane
    // (here and now when there is none).
    void onLane(std::function<void()> job);
    // Closes the partial file after every write given before, without a word.
    void dropPart();

    // What making the folder and opening the partial file found, on the
    // download's lane.
    struct PartOpening {
        std::optional<std::string> folderError;
        std::optional<std::string> fileError;
        int fd = -1;
        bool created = false;
        off_t length = -1;
    };
    void beginRun();
    // The rest of a run's start, once its file is open; nothing when the run
    // was stopped meanwhile (`epoch` moved on).
    void partOpened(uint64_t epoch, PartOpening opening);
    // Settles the run's site login, off the queue where there is a pool.
    void lookUpLogin();
    // The requests start once the login is known; nothing when the run was
    // stopped meanwhile.
    void loginFound(uint64_t epoch, std::optional<std::string> login);
    void stopRun(DownloadState state, std::optional<std::string> message);
    void fail(std::string message, bool networkFailure = false);
    void finish();
    void teardown();

    std::shared_ptr<RateLimiter> makeOwnLimiter(int64_t kbps) const;
    void planSegments();
    // Starts what may start now, or, sharing its slot, gives the slot back
    // when nothing is open and asks for one once a request is due.
    void fillConnections();
    void openRequests(SteadyTime now);
    bool requestDue(SteadyTime now) const;
    void startTask(size_t index);
    void cancelAllLive(CancelReason reason);
    void report(bool force);
    double effectiveRate() const;

    void drain();
    void drainBacklog();
    void throttle(double need, double available, double rate);
    void scheduleUnthrottle();
    void unthrottle();
    void consume(uint64_t task, std::span<const char> bytes);
    // Puts a piece into the block being gathered; it goes to the writer when
    // full, when a request ends, or after a short wait.
    void gather(uint64_t task, size_t index, int64_t offset, std::span<const char> bytes,
                bool writeback);
    void giveBlock();
    void blockWritten(const std::shared_ptr<WriteBlock>& block);
    // The bytes in the file stop counting: a write given before reports
    // nothing into the segments after, and what was being gathered is dropped.
    void nextEpoch();
    // A write given by consume() is over (`error` 0 when it succeeded).
    void written(uint64_t task, size_t index, size_t size, uint64_t epoch, int error);
    // Counts bytes of a request that reached the file.
    void counted(uint64_t task, size_t index, size_t size);
    // The writer holds enough of this download's bytes: reading waits.
    void holdForDisk();
    void grow();

    void runReadyCompletions();
    void complete(uint64_t task, const std::optional<TransferError>& error);
    void fileChanged(std::optional<int64_t> total, std::optional<std::string> etag);
    void restartWithoutRanges();
    void restartDecoded();
    // Drops every request and the partial bytes, and starts over as one
    // stream without ranges.
    void restartAsOneStream();
    void serverCapHit(uint64_t task, size_t index);

    SegmentRun& segmentRun(size_t index);
    // Ends a request of our own accord; its end arrives later and is read
    // with the reason.
    void cancelRequest(uint64_t task, CancelReason reason);
    // Forgets a live request: its end, when it comes, counts for nothing.
    void forgetRequest(uint64_t task);
    bool hasBacklogFor(uint64_t task) const;
    void truncatePart();
    void discardPart();
    void stopped(DownloadState state, std::optional<std::string> message,
                 std::optional<std::string> closeError);
    void releasePart();
    std::string host() const;

    // Declared first so that it is destroyed last.
    std::unique_ptr<Transport> m_transport;
    Executor& m_queue;
    DownloaderTuning m_tuning;
    // Shared with the factory, so that the table outlives this downloader
    // whichever thread lets it go last.
    std::shared_ptr<PartClaims> m_claims;
    // The download's lane on the factory's writer; absent, the disk work runs
    // on the queue.
    std::shared_ptr<PartWriter::Lane> m_disk;
    // Where the site login is looked up; absent, on the queue.
    BackgroundWork* m_pool = nullptr;
    // Bumped whenever the bytes in the file stop counting (a restart, a
    // stop): a write given before reports nothing into the segments after.
    uint64_t m_epoch = 0;
    // Bytes given to the writer and not yet written, in all and per request.
    int64_t m_writing = 0;
    std::unordered_map<uint64_t, int> m_writesFor;
    std::shared_ptr<WriteBlock> m_filling;
    // Written blocks kept for reuse while the run goes on.
    std::vector<std::shared_ptr<WriteBlock>> m_spareBlocks;
    bool m_blockDue = false;
    std::atomic<int64_t> m_mostForDisk{0};
    // The site login's Authorization value for this run, if any.
    std::optional<std::string> m_siteLogin;

    DownloadItem m_item;
    std::optional<int> m_serverCap;
    int m_fd = -1;
    // Beside the item's segments, index for index.
    std::vector<SegmentRun> m_segmentRuns;
    std::unordered_map<uint64_t, LiveRequest> m_requests;
    int m_maxConnections = 1;
    int m_connLimit = 1;
    SteadyTime m_lastGrow;
    // Progress, outage steps, failure streak and host-lookup failures.
    RetryPolicy::Counters m_ends;
    std::shared_ptr<RateLimiter> m_limiter;
    std::shared_ptr<RateLimiter> m_ownLimiter;
    bool m_stopped = true;
    // Set before start(); read on the queue only.
    bool m_sharesSlot = false;
    RunReport::Wait m_wait = RunReport::Wait::none;
    std::optional<SteadyTime> m_lastReport;  // never yet
    int64_t m_pendingDelta = 0;
    // Bytes written since writeback was last started.
    int64_t m_unflushed = 0;
    int m_badRange = 0;
    // The run fetches one decoded stream: the server sends a content coding
    // that was not asked for. Ranges of the encoded body never mix in.
    bool m_decoding = false;
    int m_changeRestarts = 0;
    bool m_noticePending = false;
    std::optional<std::filesystem::path> m_claimedPath;
    int m_startWaits = 0;
    bool m_startPending = false;
    UpdateCallback m_onUpdate;
    FinishingCallback m_onFinishing;
    std::optional<SteadyTime> m_throttleUntil;
    bool m_suspended = false;
    bool m_draining = false;
    // The run's folder and partial file are being made and opened, or its
    // site login looked up: no request starts yet.
    bool m_opening = false;
    std::deque<Pending> m_backlog;
    std::vector<PendingEnd> m_pendingCompletions;
};

// Makes item downloaders for the download manager, all on one transfer loop
// of its own, and keeps the table of the partial files they hold. Their site
// logins are looked up on `work`, the program's pool, which outlives the
// factory; without one the factory keeps a pool of its own.
//
// Threads: made and destroyed on the manager's thread. Going, it ends every
// transfer of its downloaders and joins the loop's thread, once; a downloader
// that outlives it sends no request and reports nothing more.
class ItemDownloaderFactory final : public DownloaderFactory {
  public:
    explicit ItemDownloaderFactory(DownloaderTuning tuning = {}, BackgroundWork* work = nullptr);
    ~ItemDownloaderFactory() override;
    ItemDownloaderFactory(const ItemDownloaderFactory&) = delete;
    ItemDownloaderFactory& operator=(const ItemDownloaderFactory&) = delete;
    std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                     std::shared_ptr<RateLimiter> globalLimiter) override;
    // The same, with the downloader's own face (tests read it).
    std::shared_ptr<ItemDownloader> makeItemDownloader(const DownloadItem& item, int maxConnections,
                                                       std::shared_ptr<RateLimiter> globalLimiter);
    bool partialFileClaimed(const std::filesystem::path& path) const override;
    void setPartialOwner(const std::string& owner) override;
    // Probes on the downloads' loop. It may outlive the factory: its probes
    // then end unanswered.
    std::shared_ptr<LinkProber> makeProber(Executor& main) override;

  private:
    DownloaderTuning m_tuning;
    std::shared_ptr<PartClaims> m_claims;
    // Goes after the loop, once every job its downloaders gave is done.
    std::unique_ptr<PartWriter> m_writer;
    // Goes after the loop, whose downloaders hand it their look-ups; going,
    // it waits for a look-up under way (bounded by the keyring's own bound).
    std::unique_ptr<BackgroundWork> m_ownWork;
    BackgroundWork& m_work;
    // Last, so that it goes first: its end lets go of the downloaders whose
    // tasks were still queued while the table is still there.
    std::unique_ptr<TransferLoop> m_loop;
};

}  // namespace kesto
