/*
 * Takes requests from the browser side, through the inbox or as Safari text, and turns them into
 * new downloads or fresh links for existing ones. Both routes meet in handleRequest(), which posts
 * the work to the executor. Links are then added one at a time by addBrowserLinks(), each answer
 * starting the next. A callback named acted travels along to the end, where it marks the inbox
 * file as finished. In the other direction, requestRefresh() asks the browser side for a new link.
 */
#include "app/model/app_model.h"
#include "core/intake/safari_request.h"
#include "core/model/file_names.h"
#include "core/model/localization.h"

namespace kesto {

namespace {

// What one browser request's links have come to so far.
struct BrowserRun {
    std::vector<Bridge::Link> links;
    size_t next = 0;
    int added = 0;
    // The link that was added, for the notification when it is the only one.
    std::optional<Bridge::Link> addedLink;
    std::function<void()> acted;
};

// A link as the failure texts name it: its file name as sent, else the last
// part of its path.
std::string linkName(const Bridge::Link& link, const Url& url) {
    return link.fileName ? *link.fileName : url.lastPathComponent();
}

// The text of a link for the desktop, never with a login in it.
std::string shownLink(const std::string& text) {
    const auto url = Url::parse(text);
    if (!url) {
        return text;
    }
    const auto bare = url->withoutCredentials();
    // If the login cannot be removed, the text is rebuilt from scheme and host alone, losing the
    // path but leaving the login out.
    return bare ? bare->string() : url->scheme() + "://" + url->host();
}

}  // namespace

void AppModel::processInbox() {
    // Each request's file stays in the inbox until its links have been
    // added, so a quit in the middle replays it (which only finds
    // duplicates) instead of losing it. Files already being acted on are
    // not taken twice.
    for (Bridge::InboxRequest& pending : Bridge::pendingRequests()) {
        // insert() reports false for a file already in the set, which happens when the inbox is
        // read again while its links are still being added.
        if (!m_inboxInFlight.insert(pending.file).second) {
            continue;
        }
        handleRequest(pending.request, [self = weakSelf(), file = pending.file] {
            // Needs no model, so the file is finished even if the model has gone; the mark is
            // lifted only afterwards.
            Bridge::finishRequest(file);
            if (auto alive = self.lock(); alive && *alive) {
                (*alive)->m_inboxInFlight.erase(file);
            }
        });
    }
}

void AppModel::handleSafari(const Url& url) {
    handleSafariText(url.string());
}

void AppModel::handleSafariText(std::string_view text) {
    if (auto request = SafariRequest::decode(text)) {
        handle(*request);
    }
}

void AppModel::handle(const Bridge::Request& request) {
    handleRequest(request, {});
}

// acted runs once the request needs no further work, including when it is unusable or of an
// unknown kind; otherwise its file would stay in the inbox. If the model is destroyed before the
// posted work runs, acted is not called and the file remains for the next launch.
void AppModel::handleRequest(const Bridge::Request& request, std::function<void()> acted) {
    auto finish = [acted] {
        if (acted) {
            acted();
        }
    };
    if (request.kind == "add") {
        std::vector<Bridge::Link> links = request.items.value_or(std::vector<Bridge::Link>{});
        if (!links.empty()) {
            // Counted once per request, however many links it holds.
            count(UsageEvent::addExtension);
        }
        m_executor.post([self = weakSelf(), links = std::move(links), finish]() mutable {
            if (auto alive = self.lock(); alive && *alive) {
                (*alive)->addBrowserLinks(std::move(links), finish);
            }
        });
        return;
    }
    if (request.kind == "refreshed") {
        const auto id = request.id ? Uuid::parse(*request.id) : std::nullopt;
        const auto link = request.link && id ? Url::parse(request.link->url) : std::nullopt;
        // A missing or malformed identifier or link will not improve on a replay, so the request
        // is closed without a message.
        if (!link) {
            finish();
            return;
        }
        // Everything is captured by value, because the caller's request may be gone when the
        // posted call runs.
        m_executor.post([self = weakSelf(), id = *id, url = *link, headers = request.link->headers,
                         finish] {
            auto alive = self.lock();
            if (!alive || !*alive) {
                return;
            }
            (*alive)->m_manager->replaceLink(
                id, url, headers, [self, finish](std::expected<void, ReplaceError> result) {
                    if (auto alive = self.lock(); alive && *alive) {
                        if (result) {
                            (*alive)->say(Toast::Kind::ok,
                                          L("Đã tự lấy link mới — tải tiếp từ chỗ dở."));
                        } else {
                            const std::string why = (*alive)->replaceMessage(result.error());
                            (*alive)->say(Toast::Kind::error, L("Link mới không khớp: %@", why));
                        }
                    }
                    // A refused link also closes the request: the user has been told, and a replay
                    // would bring the same link.
                    finish();
                });
        });
        return;
    }
    finish();
}

// Posted whether or not the application is in front, unlike the success notice in
// addBrowserLinks(), since the user must go back to the browser to get the file.
void AppModel::notifyBrowserFailure(const std::string& name, const std::string& message) {
    DesktopServices::Notification note;
    note.key = Uuid::make().string();
    note.title = L("Không tải được %@", name);
    note.body = L("%@ Hãy tải lại trong trình duyệt (tạm tắt bắt tải của Mirelund).", message);
    note.userInfo = {{"id", note.key}};
    note.sound = true;
    m_desktop.postNotification(note);
}

void AppModel::addBrowserLinks(std::vector<Bridge::Link> links, std::function<void()> acted) {
    auto run = std::make_shared<BrowserRun>();
    run->links = std::move(links);
    run->acted = std::move(acted);

    // One link at a time, in order: each waits for the manager's answer.
    auto step = std::make_shared<std::function<void()>>();
    *step = [self = weakSelf(), run, weakStep = std::weak_ptr(step)] {
        auto alive = self.lock();
        if (!alive || !*alive) {
            return;
        }
        AppModel& model = **alive;
        // A loop and not a single test, because a link that does not parse brings no answer to
        // continue from; it is skipped at once without a message. Of three links with one
        // malformed, the closing toast can speak of two at most.
        while (run->next < run->links.size()) {
            const Bridge::Link link = run->links[run->next++];
            const auto url = Url::parse(link.url);
            if (!url) {
                continue;
            }
            const auto page = link.pageUrl ? Url::parse(*link.pageUrl) : std::nullopt;
            const auto fileName =
                link.fileName ? std::optional<std::string>(FileNames::sanitize(*link.fileName))
                              : std::nullopt;
            auto keep = weakStep.lock();
            // The sixth argument is where add() passes its force flag, so a link of kind "file" is
            // added even when it is already listed. The name sent by the browser is sanitized
            // before it gets here.
            model.m_manager->add(*url, link.headers.value_or(DownloadManager::Headers{}), page,
                                 fileName, std::nullopt, link.kind == "file",
                                 [self, run, link, url = *url, keep](AddResult result) {
                                     auto alive = self.lock();
                                     if (!alive || !*alive) {
                                         // Stops the chain without calling acted, so an inbox
                                         // request is replayed at the next launch.
                                         return;
                                     }
                                     AppModel& model = **alive;
                                     switch (result.kind) {
                                         case AddResult::Kind::added:
                                             ++run->added;
                                             run->addedLink = link;
                                             // Each added link takes the selection in turn, so the
                                             // last one keeps it.
                                             model.setSelection(result.id);
                                             break;
                                         case AddResult::Kind::duplicate:
                                             model.say(Toast::Kind::info, result.message);
                                             break;
                                         case AddResult::Kind::failed: {
                                             const std::string name = linkName(link, url);
                                             model.say(
                                                 Toast::Kind::error,
                                                 L("Không tải được %@: %@", name, result.message));
                                             model.notifyBrowserFailure(name, result.message);
                                             break;
                                         }
                                     }
                                     (*keep)();
                                 });
            return;
        }
        // With nothing added there is no closing toast, as each duplicate or failure has already
        // had its own message.
        if (run->added > 0) {
            model.say(Toast::Kind::ok, run->added == 1
                                           ? L("Đã nhận link từ trình duyệt — đang tải.")
                                           : L("Đã nhận %@ link từ trình duyệt.", run->added));
            // The toast is visible only inside the window, so a user still in the browser gets a
            // desktop notification as well.
            if (!model.m_desktop.applicationActive()) {
                DesktopServices::Notification note;
                note.key = Uuid::make().string();
                note.title = L("Đang tải");
                // Names the link that was added, not merely the first sent.
                if (run->added == 1 && run->addedLink) {
                    note.body = run->addedLink->fileName ? *run->addedLink->fileName
                                                         : shownLink(run->addedLink->url);
                } else {
                    note.body = L("%@ tệp", run->added);
                }
                note.userInfo = {{"id", note.key}};
                note.sound = true;
                model.m_desktop.postNotification(note);
            }
        }
        // Runs even when no link was added or the list was empty, so the request is still closed.
        if (run->acted) {
            run->acted();
        }
    };
    (*step)();
}

void AppModel::requestRefresh(const DownloadItem& item) {
    // Without the page the link came from there is nowhere to fetch a new one.
    if (!item.sourcePage) {
        return;
    }
    Bridge::Task task;
    task.type = "refresh";
    // The identifier makes the round trip: a "refreshed" request carries one back, and
    // handleRequest() uses it to name the item whose link is replaced.
    task.id = item.id.string();
    task.pageUrl = item.sourcePage->string();
    task.fileName = item.fileName;
    task.size = item.totalBytes;
    // Nothing the user could do about a failed write: the item simply waits
    // for a new link.
    (void)Bridge::postTask(task);
}

}  // namespace kesto
