#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/model/after_download_steps.h"
#include "app/model/desktop_services.h"
#include "app/model/once_per_turn.h"
#include "core/engine/download_manager.h"
#include "core/model/download_item.h"
#include "core/model/usage_counter.h"
#include "core/support/background_work.h"
#include "core/support/executor.h"
#include "core/support/lifetime_guard.h"

namespace kesto {

class Toasts;
class VisibleList;

// What happens once a download ends: the notification with its sound, the
// launcher's badge, a better name for a badly named file, unpacking an
// archive, and asking the browser for a fresh link when one expired.
//
// Main thread only; everything given to the constructor outlives it. The
// naming and unpacking run as background work that hands back on the main
// thread; whatever still runs is cancelled with the part.
class AfterDownload {
  public:
    using SuggestName = AfterDownloadSteps::SuggestName;
    using Extract = AfterDownloadSteps::Extract;

    // `formatBytes` gives the interface's size text ("1.5 MB"); `list`
    // keeps the counts the launcher's badge shows.
    AfterDownload(Executor& main, BackgroundWork& background, DesktopServices& desktop,
                  DownloadManager& manager, const VisibleList& list, UsageCounter& usage,
                  Toasts& toasts, std::function<std::string(int64_t)> formatBytes);
    ~AfterDownload();
    AfterDownload(const AfterDownload&) = delete;
    AfterDownload& operator=(const AfterDownload&) = delete;

    // Each one left empty gets the real thing; tests script them.
    void setHelpers(SuggestName suggestName, Extract extract);

    // The queue's word that a download ended (completed, failed or expired).
    void finished(const DownloadItem& item);
    // The steps after a completed download: naming, then unpacking.
    void postProcess(const DownloadItem& item);
    // The launcher's badge: how many downloads are still to run, read from
    // the list's counts; the desktop hears of it only when it changes.
    void updateDockBadge();
    // The same after the changes of this turn, and at most once a frame: a
    // batch of links changes the counts hundreds of times a second, and each
    // new badge is a message on the session bus.
    void updateDockBadgeSoon() { m_badgeSoon.request(); }

  private:
    Executor& m_executor;
    BackgroundWork& m_background;
    DesktopServices& m_desktop;
    DownloadManager& m_manager;
    const VisibleList& m_list;
    UsageCounter& m_usage;
    Toasts& m_toasts;
    std::function<std::string(int64_t)> m_formatBytes;
    SuggestName m_suggestName;
    Extract m_extract;
    // Naming and extraction, each let go once its result is in; whatever
    // still runs is cancelled with the part.
    std::map<uint64_t, BackgroundWork::Task> m_workers;
    uint64_t m_nextWorker = 0;
    // The badge the desktop was last given; none before the first.
    std::optional<std::optional<int>> m_badge;
    OncePerTurn m_badgeSoon;
    // Callbacks handed to workers and the executor check this before they
    // touch the part.
    LifetimeGuard m_lifetime;
};

}  // namespace kesto
