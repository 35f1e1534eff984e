/*
 * Reacts when a download ends and when the user answers a notification. finished() refreshes the
 * badge, posts a note and, for a completed item, queues postProcess(), which first settles the
 * file's name and then unpacks it. A shared PostRun carries the current path through those
 * callbacks, and each callback holds the model weakly and gives up once it is gone. The strings
 * stored in a note's userInfo come back to handleNotification(), so their keys must match on both
 * sides.
 */
#include <algorithm>

#include "app/model/app_model.h"
#include "core/engine/smart_namer.h"
#include "core/model/localization.h"

namespace kesto {

void AppModel::finished(const DownloadItem& item) {
    updateDockBadge();
    DesktopServices::Notification note;
    note.key = item.id.string();
    // handleNotification() looks the download up again by this "id", to reveal its file or select
    // it.
    note.userInfo = {{"id", note.key}};
    note.sound = true;
    switch (item.state) {
        case DownloadState::needsNewLink:
            count(UsageEvent::expired);
            requestRefresh(item);
            note.title = L("Link hết hạn");
            note.body = L("%@ — mở Mirelund để dán link mới, tải tiếp từ chỗ dở.", item.fileName);
            m_desktop.postNotification(note);
            break;
        case DownloadState::failed:
            count(UsageEvent::fail);
            note.title = L("Tải lỗi");
            note.body = item.fileName + ": " + item.errorMessage.value_or("");
            m_desktop.postNotification(note);
            break;
        case DownloadState::completed: {
            // The toast that said the download had started is out of date.
            if (m_toast && m_toast->text == L("Đã bắt đầu tải.")) {
                setToast(std::nullopt);
                m_toastTask.cancel();
            }
            count(UsageEvent::done);
            // An unknown size is not counted, and the bound is exclusive: 1'000'000'000 bytes is
            // not big, one byte more is. A video of that larger size counts as done, big and
            // video.
            if (item.totalBytes && *item.totalBytes > 1'000'000'000) {
                count(UsageEvent::big);
            }
            if (item.category == FileCategory::video) {
                count(UsageEvent::video);
            }
            note.title = L("Tải xong");
            note.body = item.fileName + " · " + formatBytes(item.totalBytes.value_or(0));
            note.category = "kesto.done";
            m_desktop.postNotification(note);
            // The item is captured by value because the reference passed in need not outlive this
            // call.
            m_executor.post([self = weakSelf(), item] {
                if (auto alive = self.lock(); alive && *alive) {
                    (*alive)->postProcess(item);
                }
            });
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

void AppModel::postProcess(const DownloadItem& item) {
    const KestoSettings settings = m_manager->settings();
    auto run = std::make_shared<PostRun>();
    run->id = item.id;
    run->directory = item.directory;
    run->file = item.directory / item.fileName;
    // Copied once, so changing the setting while a name is awaited does not affect this run.
    run->autoExtract = settings.autoExtract;

    // Reads run->file when it is called, not when it is built. If x.zip has been renamed to y.zip
    // by then, y.zip is what gets checked and unpacked.
    auto extract = [self = weakSelf(), run] {
        auto alive = self.lock();
        if (!alive || !*alive) {
            return;
        }
        AppModel& model = **alive;
        if (!run->autoExtract || !PostActions::canExtract(run->file)) {
            return;
        }
        model.m_helpers.extract(
            run->file, [self = model.weakSelf(), run](PostActions::ExtractResult result) {
                auto alive = self.lock();
                if (!alive || !*alive) {
                    return;
                }
                AppModel& model = **alive;
                const std::string archive = run->file.filename().string();
                if (result) {
                    model.say(Toast::Kind::ok,
                              L("Đã giải nén %@ → %@", archive, result->filename().string()));
                } else {
                    model.say(Toast::Kind::error,
                              L("Không giải nén được %@: %@", archive, result.error().message));
                }
            });
    };

    // With no name to ask for, unpacking starts at once; otherwise it waits for the naming
    // callback, so that the archive is not renamed here after its unpacking has begun.
    if (!settings.smartNames || !SmartNamer::looksUgly(item.fileName)) {
        extract();
        return;
    }
    // The model is asked whether it is available on the worker that asks it
    // for the name: an absent model gives no name, so naming is skipped.
    const std::string oldBase = run->file.stem().string();
    m_helpers.suggestName(
        item, run->file,
        [self = weakSelf(), run, oldBase, extract](std::optional<std::string> suggestion) {
            auto alive = self.lock();
            if (!alive || !*alive) {
                return;
            }
            AppModel& model = **alive;
            if (suggestion) {
                // The name rename() returns is used from here on, not the suggestion. When it
                // returns none, run->file keeps the old path and no undo is offered.
                if (const auto renamed = model.m_manager->rename(run->id, *suggestion)) {
                    run->file = run->directory / *renamed;
                    model.offer(Toast::Kind::ok, L("AI đã đặt tên: %@", shortName(*renamed, 48)),
                                L("Giữ tên cũ"), std::nullopt,
                                [self = model.weakSelf(), id = run->id, oldBase] {
                                    if (auto alive = self.lock(); alive && *alive) {
                                        (*alive)->m_manager->rename(id, oldBase);
                                    }
                                });
                }
            }
            // Reached with or without a new name; a missing suggestion must not stop the
            // unpacking.
            extract();
        });
}

void AppModel::updateDockBadge() {
    int active = 0;
    for (const DownloadItem& item : m_manager->items()) {
        if (item.state == DownloadState::probing || item.state == DownloadState::downloading ||
            item.state == DownloadState::queued) {
            ++active;
        }
    }
    // With nothing active the badge gets no number rather than 0. Two downloading and one queued
    // give 3; failed and completed items do not count.
    m_desktop.setBadge(active > 0 ? std::optional<int>(active) : std::nullopt, std::nullopt);
}

void AppModel::handleNotification(const DesktopServices::NotificationAnswer& answer) {
    const auto value = [&](const char* key) -> std::optional<std::string> {
        const auto found = answer.userInfo.find(key);
        if (found == answer.userInfo.end()) {
            return std::nullopt;
        }
        return found->second;
    };
    if (answer.action == "kesto.download") {
        if (const auto text = value("url")) {
            if (const auto link = Url::parse(*text)) {
                count(UsageEvent::addClipboard);
                addOne(*link);
            }
        }
        return;
    }
    // The download may have left the list since the note was posted, so it is looked up now and a
    // missing one is ignored.
    if (answer.action == "kesto.reveal") {
        if (const auto text = value("id")) {
            if (const auto id = Uuid::parse(*text)) {
                if (const DownloadItem* found = m_manager->find(*id)) {
                    m_desktop.reveal(found->directory / found->fileName);
                }
            }
        }
        return;
    }
    // Any other action brings the window forward. Notes from finished() carry no "url", so they
    // select the download without opening the add sheet; a clipboard note does carry one, and its
    // link becomes the sheet's text.
    m_desktop.raiseWindow();
    if (const auto text = value("id")) {
        if (const auto id = Uuid::parse(*text)) {
            setSelection(*id);
        }
    }
    if (const auto text = value("url")) {
        setAddSheet(AddRequest{Uuid::make(), *text, false});
    }
}

}  // namespace kesto
