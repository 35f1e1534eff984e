#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/run_report.h"

namespace kesto {

struct DownloadItem;
class Executor;
class LinkProber;
class RateLimiter;

// What the download manager needs of one run of one item. Every start or
// resume of an item gets a fresh downloader; after any stop it is not reused.
//
// Threads: the manager calls start(), pause(), setOwnLimit() and proceed()
// from its main thread; they only queue work on the downloader's serial queue
// (on the transfer loop's thread) and return at once. invalidate() may cancel
// transfers on the calling thread before it queues the rest of its clean-up.
// The update callback is called on that queue, beside every other download's
// work: the manager's callback only posts a task to the main executor that
// holds manager and downloader weakly.
class Downloader {
  public:
    // How far the run got, with the bytes written to the partial file since
    // the previous call. Pause, failure and completion arrive as an ordinary
    // report in the ended state.
    using UpdateCallback = std::function<void(const RunReport& report)>;

    // Called on the downloader's queue with the item, the name its finished
    // file is about to be moved to and the file's size, right before each
    // attempt of that move; the move waits until it returns. The manager
    // writes it down, so that a crash between the move and the next save of
    // the list finds the file instead of fetching it again.
    using FinishingCallback =
        std::function<void(const DownloadItem& item, const std::string& finalName, int64_t size)>;

    virtual ~Downloader() = default;

    // Set once by the manager right after creation, before start().
    virtual void setOnUpdate(UpdateCallback callback) = 0;
    virtual void setOnFinishing(FinishingCallback callback) = 0;
    // Begin or continue the download.
    virtual void start() = 0;
    // Stop the transfer and report the item as paused.
    virtual void pause() = 0;
    // Tear down: cancel every transfer now and release the partial file.
    // Called when the manager is done with the downloader.
    virtual void invalidate() = 0;
    // The item's own limit in KB/s; absent or not above 0 means none.
    virtual void setOwnLimit(std::optional<int64_t> kbps) = 0;

    // Lets the run give its download slot back while it only waits out a
    // back-off with no connection open: it then reports Wait::backoff, and
    // once a request is due Wait::due, and sends none until proceed(). Set
    // once by the manager before start(); a run without it (and any run that
    // never waits) goes on by itself.
    virtual void shareSlot() {}
    // Lets a run that reported Wait::due send its requests again.
    virtual void proceed() {}
};

// How the manager gets its downloaders. The application passes the factory of
// the real item downloader; tests pass scripted ones.
class DownloaderFactory {
  public:
    virtual ~DownloaderFactory() = default;

    // A downloader for a copy of `item` (already in the downloading state),
    // with at most `maxConnections` connections, sharing the manager's global
    // limiter.
    virtual std::shared_ptr<Downloader> make(const DownloadItem& item, int maxConnections,
                                             std::shared_ptr<RateLimiter> globalLimiter) = 0;

    // Whether a live downloader of this process holds the partial file at
    // `path`. The manager asks before it deletes a partial file some time
    // after the item that owned it went away, so that it never unlinks the
    // file of a download that has since taken the same name.
    virtual bool partialFileClaimed(const std::filesystem::path& path) const = 0;

    // The item list (its absolute path) that the partial files of this
    // factory's downloaders belong to; they are marked with it, so that one
    // left behind by a crash is known to be this list's. Set once by the
    // manager, before its first download.
    virtual void setPartialOwner(const std::string& owner) { (void)owner; }

    // The manager's prober, on the transfers of this factory's downloaders,
    // its completions on `main`; none leaves the manager to make one.
    virtual std::shared_ptr<LinkProber> makeProber(Executor& main) {
        (void)main;
        return nullptr;
    }
};

}  // namespace kesto
