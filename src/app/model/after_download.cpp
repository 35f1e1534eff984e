/*
 * Reacts to a download that has ended. finished() counts the outcome, posts a notification and,
 * for a completed download, queues postProcess(), which first tries to improve the name and then
 * unpacks the file. Both slow steps go through replaceable helpers whose default forms run on
 * background workers and report back through callbacks. Running tasks sit in m_workers until their
 * result arrives, and the lifetime guard stops later callbacks once the object is gone. The badge
 * is kept separately, from the list's counts.
 */
#include "app/model/after_download.h"

#include <algorithm>

#include "app/model/intake.h"
#include "app/model/short_name.h"
#include "app/model/toasts.h"
#include "app/model/visible_list.h"
#include "core/engine/smart_namer.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"

namespace kesto {

AfterDownload::AfterDownload(Executor& main, BackgroundWork& background, DesktopServices& desktop,
                             DownloadManager& manager, const VisibleList& list, UsageCounter& usage,
                             Toasts& toasts, std::function<std::string(int64_t)> formatBytes)
    : m_executor(main),
      m_background(background),
      m_desktop(desktop),
      m_manager(manager),
      m_list(list),
      m_usage(usage),
      m_toasts(toasts),
      m_formatBytes(std::move(formatBytes)),
      m_badgeSoon(
          main, [this] { updateDockBadge(); }, OncePerTurn::frame()) {
    // Empty helpers select the real ones, so both can be called from the start.
    setHelpers({}, {});
}

AfterDownload::~AfterDownload() {
    // Comes first, so that guarded callbacks still held by the executor or a toast do nothing from
    // here on.
    m_lifetime.end();
    // No result of naming or extraction reaches the part from here on.
    m_workers.clear();
}

void AfterDownload::setHelpers(SuggestName suggestName, Extract extract) {
    m_suggestName = std::move(suggestName);
    m_extract = std::move(extract);
    if (!m_suggestName) {
        m_suggestName = [this](const DownloadItem& item, const std::filesystem::path& file,
                               std::function<void(std::optional<std::string>)> done) {
            // Whether a model answers is asked on the worker too: even that
            // is a network round trip the interface must not wait for. A
            // local model may think for minutes: the wait is the lane's for
            // waiting work, never a thread a parse or a hash is queued for.
            const uint64_t key = m_nextWorker++;
            // The callback carries the key by value to find its own entry in m_workers. Holding
            // the task there keeps it running; dropping it cancels the work.
            m_workers.emplace(key, m_background.runWaiting(
                                       [name = item.fileName, url = item.url,
                                        page = item.sourcePage, file](BackgroundWork::Job& job) {
                                           return SmartNamer::suggestNow(name, url, page,
                                                                         SmartNamer::preview(file),
                                                                         job.stopToken());
                                       },
                                       [this, key, done](std::optional<std::string> name) {
                                           m_workers.erase(key);
                                           done(std::move(name));
                                       }));
        };
    }
    if (!m_extract) {
        m_extract = [this](const std::filesystem::path& archive,
                           std::function<void(PostActions::ExtractResult)> done) {
            // Naming and extraction draw from the same counter, so their keys cannot clash in the
            // shared map.
            const uint64_t key = m_nextWorker++;
            m_workers.emplace(key, m_background.run(
                                       [archive](BackgroundWork::Job& job) {
                                           return PostActions::extractNow(archive, job.stopToken());
                                       },
                                       [this, key, done](PostActions::ExtractResult result) {
                                           m_workers.erase(key);
                                           done(std::move(result));
                                       }));
        };
    }
}

// Each handled state fills in the rest of the note and posts it itself; a state not listed only
// refreshes the badge.
void AfterDownload::finished(const DownloadItem& item) {
    updateDockBadgeSoon();
    DesktopServices::Notification note;
    note.key = item.id.string();
    note.userInfo = {{"id", note.key}};
    note.sound = true;
    switch (item.state) {
        case DownloadState::needsNewLink:
            m_usage.hit(UsageEvent::expired, m_executor);
            Intake::requestRefresh(item);
            note.title = L("Link hết hạn");
            note.body = L("%@ — mở Mirelund để dán link mới, tải tiếp từ chỗ dở.", item.fileName);
            m_desktop.postNotification(note);
            break;
        case DownloadState::failed:
            m_usage.hit(UsageEvent::fail, m_executor);
            note.title = L("Tải lỗi");
            note.body = item.fileName + ": " + item.errorMessage.value_or("");
            m_desktop.postNotification(note);
            break;
        case DownloadState::completed: {
            // The toast that said the download had started is out of date.
            m_toasts.withdraw(L("Đã bắt đầu tải."));
            m_usage.hit(UsageEvent::done, m_executor);
            // An unknown size is not counted as big, nor is exactly 1,000,000,000 bytes: the size
            // must be above it.
            if (item.totalBytes && *item.totalBytes > 1'000'000'000) {
                m_usage.hit(UsageEvent::big, m_executor);
            }
            if (item.category == FileCategory::video) {
                m_usage.hit(UsageEvent::video, m_executor);
            }
            note.title = L("Tải xong");
            note.body = item.fileName + " · " + m_formatBytes(item.totalBytes.value_or(0));
            note.category = "kesto.done";
            m_desktop.postNotification(note);
            // Posted rather than called, so renaming and unpacking start only after the code that
            // reported the end has returned. The item is copied because the reference may not last
            // until then.
            m_executor.post(m_lifetime.guard([this, item] { postProcess(item); }));
            break;
        }
        default:
            break;
    }
}

namespace {

// What one run of the post-download steps knows while it waits.
struct PostRun {
    Uuid id;
    std::filesystem::path directory;
    std::filesystem::path file;
    bool autoExtract = false;
};

}  // namespace

// Naming and unpacking form a chain: extract() is either called at once, when no new name is
// wanted, or from the naming callback. The settings are read once, so a change made while the
// model thinks does not affect this run's unpacking.
void AfterDownload::postProcess(const DownloadItem& item) {
    const KestoSettings settings = m_manager.settings();
    // Shared by the callbacks, since they outlive this call and a rename must be visible to the
    // extraction that follows it.
    auto run = std::make_shared<PostRun>();
    run->id = item.id;
    run->directory = item.directory;
    run->file = item.directory / item.fileName;
    run->autoExtract = settings.autoExtract;

    // Reads run->file when it is called, not when it is created, so it unpacks the file under its
    // new name if there is one.
    auto extract = m_lifetime.guard([this, run] {
        if (!run->autoExtract || !PostActions::canExtract(run->file)) {
            return;
        }
        m_extract(run->file, m_lifetime.guard([this, run](PostActions::ExtractResult result) {
            const std::string archive = run->file.filename().string();
            if (result) {
                m_toasts.say(Toast::Kind::ok,
                             L("Đã giải nén %@ → %@", archive, result->filename().string()));
            } else {
                m_toasts.say(Toast::Kind::error,
                             L("Không giải nén được %@: %@", archive, result.error().message));
            }
        }));
    });

    if (!settings.smartNames || !SmartNamer::looksUgly(item.fileName)) {
        extract();
        return;
    }
    // The model is asked whether it is available on the worker that asks it
    // for the name: an absent model gives no name, so naming is skipped.
    const std::string oldBase(withoutFileExtension(run->file.filename().string()));
    // oldBase is taken before this call because the callback changes run->file, and the offer to
    // keep the old name still needs it.
    m_suggestName(
        item, run->file,
        m_lifetime.guard([this, run, oldBase, extract](std::optional<std::string> suggestion) {
            if (suggestion) {
                // The name used from here on is the one rename() returns, not the suggestion.
                // Without a result the path stays as it was and no offer is shown.
                if (const auto renamed = m_manager.rename(run->id, *suggestion)) {
                    run->file = run->directory / *renamed;
                    m_toasts.offer(Toast::Kind::ok, L("AI đã đặt tên: %@", shortName(*renamed, 48)),
                                   L("Giữ tên cũ"), std::nullopt,
                                   m_lifetime.guard([this, id = run->id, oldBase] {
                                       // Goes by the id, as the offer may be accepted long after
                                       // this run's steps are over.
                                       m_manager.rename(id, oldBase);
                                   }));
                }
            }
            // Runs whether or not a name was found, and only after the rename, so the archive is
            // not renamed just as its unpacking begins.
            extract();
        }));
}

void AfterDownload::updateDockBadge() {
    const VisibleList::Counts& counts = m_list.counts();
    // One probing, two downloading and three queued give a badge of 6; paused or failed downloads
    // add nothing.
    const int active = counts.of(DownloadState::probing) + counts.of(DownloadState::downloading) +
                       counts.of(DownloadState::queued);
    const std::optional<int> badge = active > 0 ? std::optional<int>(active) : std::nullopt;
    // The outer optional tells whether a badge was ever sent, the inner one whether it had a
    // number. A first call with nothing active therefore still clears the badge, while a second
    // one returns here.
    if (m_badge.has_value() && *m_badge == badge) {
        return;
    }
    m_badge.emplace(badge);
    m_desktop.setBadge(badge, std::nullopt);
}

}  // namespace kesto
