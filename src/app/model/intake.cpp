#include "app/model/intake.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "app/model/clipboard_watcher.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "core/engine/link_batch.h"
#include "core/intake/link_finder.h"
#include "core/intake/safari_request.h"
#include "core/intake/webloc.h"
#include "core/model/file_names.h"
#include "core/model/localization.h"
#include "core/support/file_extension.h"
#include "core/support/file_url.h"
#include "core/support/log.h"
#include "core/support/unicode.h"

namespace kesto {

Intake::Intake(Executor& main, BackgroundWork& background, DesktopServices& desktop,
               DownloadManager& manager, UsageCounter& usage, Toasts& toasts, InterfaceState& ui,
               std::function<std::string(int64_t)> formatBytes)
    : m_executor(main),
      m_background(background),
      m_desktop(desktop),
      m_manager(manager),
      m_usage(usage),
      m_toasts(toasts),
      m_ui(ui),
      m_formatBytes(std::move(formatBytes)) {}

Intake::~Intake() {
    m_lifetime.end();
}

void Intake::showAdd(std::optional<std::string> prefill) {
    // The newest request wins over a clipboard still being read.
    m_clipboardLinks.cancel();
    if (prefill) {
        m_ui.setAddSheet(InterfaceState::AddRequest{Uuid::make(), std::move(*prefill), false});
        return;
    }
    const std::optional<Uuid> shown =
        m_ui.addSheet() ? std::optional<Uuid>(m_ui.addSheet()->id) : std::nullopt;
    m_clipboardLinks = m_background.run(
        [text = m_desktop.clipboardText()](BackgroundWork::Job& job) {
            // The sheet reads the links again from its text, so their texts
            // are all that is kept here.
            const std::vector<std::string> links = LinkFinder::texts(text, job.spreader());
            size_t length = 0;
            for (const std::string& link : links) {
                length += link.size() + 1;
            }
            std::string joined;
            joined.reserve(length);
            for (const std::string& link : links) {
                if (!joined.empty()) {
                    joined += '\n';
                }
                joined += link;
            }
            return joined;
        },
        [this, shown](std::string joined) {
            // A sheet asked for meanwhile (the sidebar's pattern tool, a
            // notification) is the one the user wants now.
            const auto& now = m_ui.addSheet();
            if ((now ? std::optional<Uuid>(now->id) : std::nullopt) != shown) {
                return;
            }
            const bool fromClipboard = !joined.empty();
            m_ui.setAddSheet(
                InterfaceState::AddRequest{Uuid::make(), std::move(joined), fromClipboard});
        });
}

void Intake::addFromClipboard() {
    std::vector<Url> links = ClipboardWatcher::currentURLs(m_desktop);
    if (links.empty()) {
        m_toasts.say(Toast::Kind::info, L("Trong bộ nhớ tạm không có link nào."));
        return;
    }
    m_usage.hit(UsageEvent::addClipboard, m_executor);
    m_executor.post(m_lifetime.guard([this, links = std::move(links)]() mutable {
        add(std::move(links), std::nullopt, false);
    }));
}

namespace {

// What one call of add() has seen so far, in the order of its links.
struct AddRun {
    std::vector<Url> links;
    int added = 0;
    std::optional<Uuid> lastAdded;
    std::vector<std::string> errors;
    std::vector<std::string> duplicates;
};

}  // namespace

void Intake::add(std::vector<Url> links, std::optional<std::filesystem::path> directory, bool force,
                 std::function<void()> done) {
    auto run = std::make_shared<AddRun>();
    run->links = std::move(links);
    std::vector<AddRequest> batch;
    batch.reserve(run->links.size());
    for (const Url& link : run->links) {
        AddRequest& added = batch.emplace_back(link);
        added.directory = directory;
        added.force = force;
    }

    // Several links are probed at once; their results come back in the
    // given order, so the summary reads as if they were added one by one.
    auto each = [run](size_t index, const AddResult& result) {
        switch (result.kind) {
            case AddResult::Kind::added:
                ++run->added;
                run->lastAdded = result.id;
                break;
            case AddResult::Kind::duplicate:
                run->duplicates.push_back(result.message);
                break;
            case AddResult::Kind::failed:
                run->errors.push_back(run->links[index].lastPathComponent() + ": " +
                                      result.message);
                break;
        }
    };
    auto finish = m_lifetime.guard([this, run, done = std::move(done)] {
        if (run->lastAdded) {
            m_ui.setSelection(run->lastAdded);
        }
        if (!run->errors.empty()) {
            m_toasts.say(Toast::Kind::error, run->errors.size() == 1
                                                 ? L("Không tải được — %@", run->errors.front())
                                                 : L("%@ link lỗi. Ví dụ: %@", run->errors.size(),
                                                     run->errors.front()));
        } else if (run->added > 0) {
            m_toasts.say(Toast::Kind::ok, run->added == 1
                                              ? L("Đã bắt đầu tải.")
                                              : L("Đã thêm %@ tệp vào hàng đợi.", run->added));
        } else if (!run->duplicates.empty()) {
            std::optional<std::string> button;
            if (run->links.size() == 1) {
                button = L("Vẫn tải lại");
            }
            // The button adds the same links again, forced past the check.
            m_toasts.offerKept(Toast::Kind::info, run->duplicates.front(), button,
                               std::chrono::seconds(10),
                               m_lifetime.guard([this, links = run->links] {
                                   if (links.empty()) {
                                       return;
                                   }
                                   m_executor.post(m_lifetime.guard([this, links]() mutable {
                                       add(std::move(links), std::nullopt, true);
                                   }));
                               }));
        }
        trimWhenQuiet();
        if (done) {
            done();
        }
    });
    LinkBatch::run(m_executor, m_manager, std::move(batch), std::move(each), std::move(finish));
}

void Intake::trimWhenQuiet() {
    // Memory freed after a batch (its links, probes, rows and the downloads
    // it queued) stays with the process, in the main heap and in each worker
    // thread's arena, unless it is handed back: thousands of links left
    // hundreds of megabytes behind. The heap is walked off the main thread.
    m_trimTimer = m_executor.after(std::chrono::seconds(2), m_lifetime.guard([this] {
        const auto& items = m_manager.items();
        if (std::any_of(items.begin(), items.end(), [](const DownloadItem& item) {
                return item.state == DownloadState::probing ||
                       item.state == DownloadState::downloading;
            })) {
            trimWhenQuiet();
            return;
        }
        m_trim = m_background.run([](BackgroundWork::Job&) { ::malloc_trim(0); }, [] {});
    }));
}

namespace {

// The parts of a handed-over URL text that the routing compares, exactly as
// written: a parsed Url lower-cases its scheme and cannot hold a file URL.
struct IncomingParts {
    std::string_view scheme;
    std::string_view host;
    std::optional<std::string_view> query;
};

std::optional<IncomingParts> splitIncoming(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    IncomingParts parts;
    parts.scheme = text.substr(0, colon);
    for (char c : parts.scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) {
            return std::nullopt;
        }
    }
    std::string_view rest = text.substr(colon + 1);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view authority = rest.substr(0, rest.find('/'));
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        if (!authority.starts_with('[')) {
            authority = authority.substr(0, authority.find(':'));
        }
        parts.host = authority;
    }
    return parts;
}

// The value of the first query item with this exact name, percent escapes
// resolved; none when there is no such item or it has no value.
std::optional<std::string> queryValue(std::optional<std::string_view> query,
                                      std::string_view name) {
    if (!query) {
        return std::nullopt;
    }
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const size_t eq = item.find('=');
        if (percentDecode(item.substr(0, eq)) == name) {
            if (eq == std::string_view::npos) {
                return std::nullopt;
            }
            return percentDecode(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(amp + 1);
    }
}

// Whether every "%" starts an escape of two hexadecimal digits. A URL with
// an escape cut short ("%3") or not hexadecimal does not split into
// components: it is malformed, not a link with a literal "%".
bool wellEscaped(std::string_view text) {
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
        if (at + 2 >= text.size() || !hex(text[at + 1]) || !hex(text[at + 2])) {
            return false;
        }
    }
    return true;
}

bool hasQueryItem(std::optional<std::string_view> query, std::string_view name) {
    if (!query) {
        return false;
    }
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (percentDecode(item.substr(0, item.find('='))) == name) {
            return true;
        }
        if (amp == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

void Intake::clipboardFound(const Url& link) {
    const auto& items = m_manager.items();
    if (std::any_of(items.begin(), items.end(),
                    [&](const DownloadItem& item) { return item.url == link; })) {
        return;
    }
    // The link is shown on the desktop, where a login in it must not appear;
    // the answer carries the whole link, which stays in this process.
    const auto shown = link.withoutCredentials();
    if (!shown) {
        return;
    }
    const std::string id = Uuid::make().string();
    DesktopServices::Notification note;
    note.key = id;
    note.title = L("Tải link vừa chép?");
    note.body = shown->string();
    note.category = "kesto.clip";
    note.userInfo = {{"url", link.string()}, {"id", id}};
    note.sound = true;
    m_desktop.postNotification(note);
}

void Intake::addOne(const Url& link, std::function<void()> taken) {
    m_executor.post(m_lifetime.guard([this, link, taken = std::move(taken)] {
        // The add has started once this returns: the link is listed (its
        // probe may wait its turn), or was found a duplicate or refused.
        add({link}, std::nullopt, false);
        if (taken) {
            m_manager.whenSaved(taken);
        }
    }));
}

void Intake::handleIncoming(const Url& url) {
    handleIncoming(std::string_view(url.string()));
}

void Intake::handleIncoming(std::string_view text, Taken taken) {
    m_usage.markDay(Date::fromWall(m_executor.wallNow()));
    // Said at the end of every road that adds nothing of its own to the
    // list: the inbox keeps its requests on disk until they are acted on.
    struct TakenNow {
        Taken& taken;
        ~TakenNow() {
            if (taken) {
                taken(std::nullopt);
            }
        }
    } takenNow{taken};
    auto refuse = [text](std::string_view why) {
        KESTO_LOG(intake, info, "refused " + Log::redactUrl(text) + ": " + std::string(why));
    };
    auto addLink = [&](const Url& link) {
        addOne(link, [taken = std::exchange(taken, {})] {
            if (taken) {
                taken(std::nullopt);
            }
        });
    };
    const auto parts = splitIncoming(text);
    if (!parts) {
        refuse("not a link");
        return;
    }
    if (parts->scheme == "kesto") {
        if (parts->host == "inbox") {
            processInbox();
            return;
        }
        if (parts->host == "add" && hasQueryItem(parts->query, "req")) {
            handleSafariText(text);
            return;
        }
        if (parts->query && !wellEscaped(*parts->query)) {
            refuse("a malformed escape in its query");
            return;
        }
        const auto value = queryValue(parts->query, "url");
        const auto link = value ? Url::parse(*value) : std::nullopt;
        if (!link) {
            refuse(value ? "its url is not a link" : "nothing to do");
            return;
        }
        m_usage.hit(UsageEvent::addScheme, m_executor);
        addLink(*link);
        return;
    }
    if (parts->scheme == "file") {
        const auto path = pathFromFileUrl(text);
        if (!path) {
            refuse("not a file link");
            return;
        }
        if (fileExtension(path->filename().string()) != "webloc") {
            // Not a kind of file read for links: the user meant it to add
            // something all the same, and hears that it did not.
            refuse("only .webloc files are taken");
            std::string said =
                L("“%@” không phải tệp link (.webloc) nên không được mở. Danh sách "
                  "link trong tệp văn bản thì nhập bằng Tệp ▸ Nhập danh sách link…",
                  path->filename().string());
            m_toasts.say(Toast::Kind::error, said);
            if (auto told = std::exchange(taken, {})) {
                told(std::move(said));
            }
            return;
        }
        // Read with a size limit and never from a FIFO or device, which
        // would hang the interface.
        const auto value = Webloc::read(*path);
        const auto link = value ? Url::parse(*value) : std::nullopt;
        if (!link) {
            refuse("no link read from it");
            return;
        }
        m_usage.hit(UsageEvent::addDrop, m_executor);
        addLink(*link);
        return;
    }
    if (parts->scheme == "http" || parts->scheme == "https") {
        if (const auto link = Url::parse(text)) {
            m_usage.hit(UsageEvent::addDrop, m_executor);
            addLink(*link);
        } else {
            refuse("not a link");
        }
        return;
    }
    refuse("not an http(s), kesto or file link");
}

namespace {

// What one browser request's links have come to so far.
struct BrowserRun {
    // The links that parsed, in the order sent; the batch reports by place.
    std::vector<Bridge::Link> links;
    std::vector<Url> urls;
    // Where each of them stands in the request.
    std::vector<size_t> places;
    int added = 0;
    // The link that was added, for the notification when it is the only one.
    std::optional<Bridge::Link> addedLink;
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
    return bare ? bare->string() : std::string(url->scheme()) + "://" + std::string(url->host());
}

}  // namespace

void Intake::processInbox() {
    // Each request's links stay in its file until the list that holds their
    // items is saved, so a quit or a crash in the middle replays only the
    // links not yet listed. Files already being acted on are not taken twice.
    for (Bridge::InboxRequest& pending : Bridge::pendingRequests()) {
        if (!m_inboxInFlight.insert(pending.file).second) {
            continue;
        }
        auto inbox = std::make_shared<InboxFile>();
        inbox->file = pending.file;
        inbox->request = std::make_shared<const Bridge::Request>(pending.request);
        handleRequest(
            pending.request,
            [this, alive = m_lifetime.watch(), inbox] {
                if (alive) {
                    letInboxFileGo(inbox);
                }
            },
            [this, inbox](size_t handed) {
                inbox->handed = handed;
                trimInboxFile(inbox);
            });
    }
}

void Intake::trimInboxFile(const std::shared_ptr<InboxFile>& inbox) {
    if (inbox->done || inbox->trimPending || inbox->handed <= inbox->trimmed) {
        return;
    }
    // One rewrite per save at most: a long request is not written anew for
    // each of its links.
    inbox->trimPending = true;
    const size_t upTo = inbox->handed;
    auto trimmed = m_lifetime.guard([this, inbox, upTo] {
        inbox->trimmed = upTo;
        inbox->trimPending = false;
        trimInboxFile(inbox);
    });
    m_manager.afterListWritten([file = inbox->file, request = inbox->request, upTo,
                                executor = &m_executor, trimmed = std::move(trimmed)] {
        Bridge::keepRequestFrom(file, *request, upTo);
        executor->post(trimmed);
    });
}

void Intake::letInboxFileGo(const std::shared_ptr<InboxFile>& inbox) {
    inbox->done = true;
    auto gone = m_lifetime.guard([this, file = inbox->file] { m_inboxInFlight.erase(file); });
    m_manager.afterListWritten(
        [file = inbox->file, executor = &m_executor, gone = std::move(gone)] {
            Bridge::finishRequest(file);
            executor->post(gone);
        });
}

void Intake::handleSafari(const Url& url) {
    handleSafariText(url.string());
}

void Intake::handleSafariText(std::string_view text) {
    if (auto request = SafariRequest::decode(text)) {
        handle(*request);
    } else {
        KESTO_LOG(intake, warning, "refused a browser request that does not decode");
    }
}

void Intake::handle(const Bridge::Request& request) {
    handleRequest(request, {});
}

void Intake::handleRequest(const Bridge::Request& request, std::function<void()> acted,
                           Handed handed) {
    auto finish = [acted] {
        if (acted) {
            acted();
        }
    };
    if (request.kind == "add") {
        std::vector<Bridge::Link> links = request.items.value_or(std::vector<Bridge::Link>{});
        if (!links.empty()) {
            m_usage.hit(UsageEvent::addExtension, m_executor);
        }
        m_executor.post(
            m_lifetime.guard([this, links = std::move(links), finish, handed]() mutable {
                m_browserWaiting.push_back({std::move(links), finish, handed});
                startBrowserRequests();
            }));
        return;
    }
    if (request.kind == "refreshed") {
        const auto id = request.id ? Uuid::parse(*request.id) : std::nullopt;
        const auto link = request.link && id ? Url::parse(request.link->url) : std::nullopt;
        if (!link) {
            KESTO_LOG(intake, info, "refused a refreshed link without an id or a readable link");
            finish();
            return;
        }
        m_executor.post(m_lifetime.guard(
            [this, id = *id, url = *link, headers = request.link->headers, finish] {
                m_manager.replaceLink(
                    id, url, headers,
                    [this, alive = m_lifetime.watch(),
                     finish](std::expected<void, ReplaceError> result) {
                        if (alive) {
                            if (result) {
                                m_toasts.say(Toast::Kind::ok,
                                             L("Đã tự lấy link mới — tải tiếp từ chỗ dở."));
                            } else {
                                m_toasts.say(Toast::Kind::error, L("Link mới không khớp: %@",
                                                                   replaceMessage(result.error())));
                            }
                        }
                        finish();
                    });
            }));
        return;
    }
    KESTO_LOG(intake, info,
              "refused a browser request of kind \"" + request.kind.substr(0, 40) + "\"");
    finish();
}

void Intake::startBrowserRequests() {
    while (m_browserRunning < kBrowserRequestsAtOnce && !m_browserWaiting.empty()) {
        BrowserRequest next = std::move(m_browserWaiting.front());
        m_browserWaiting.pop_front();
        ++m_browserRunning;
        addBrowserLinks(
            std::move(next.links),
            [this, alive = m_lifetime.watch(), acted = std::move(next.acted)] {
                if (acted) {
                    acted();
                }
                if (!alive) {
                    return;
                }
                --m_browserRunning;
                // After what runs now: a request without links
                // ends inside the loop that started it.
                m_executor.post(m_lifetime.guard([this] { startBrowserRequests(); }));
            },
            std::move(next.handed));
    }
}

void Intake::notifyBrowserFailure(const std::string& name, const std::string& message) {
    DesktopServices::Notification note;
    note.key = Uuid::make().string();
    note.title = L("Không tải được %@", name);
    note.body = L("%@ Hãy tải lại trong trình duyệt (tạm tắt bắt tải của Mirelund).", message);
    note.userInfo = {{"id", note.key}};
    note.sound = true;
    m_desktop.postNotification(note);
}

void Intake::addBrowserLinks(std::vector<Bridge::Link> links, std::function<void()> acted,
                             Handed handed) {
    auto run = std::make_shared<BrowserRun>();
    std::vector<AddRequest> batch;
    for (size_t at = 0; at < links.size(); ++at) {
        Bridge::Link& link = links[at];
        auto url = Url::parse(link.url);
        if (!url) {
            KESTO_LOG(intake, info,
                      "refused a browser link that does not parse: " + Log::redactUrl(link.url));
            continue;
        }
        run->places.push_back(at);
        AddRequest& added = batch.emplace_back(*url);
        added.headers = link.headers.value_or(DownloadManager::Headers{});
        added.sourcePage = link.pageUrl ? Url::parse(*link.pageUrl) : std::nullopt;
        if (link.fileName) {
            added.fileName = FileNames::sanitize(*link.fileName);
        }
        added.force = link.kind == "file";
        run->urls.push_back(std::move(*url));
        run->links.push_back(std::move(link));
    }

    // Several links are probed at once; their results come back in the
    // order sent, so the toasts follow one another as for one-by-one adds.
    auto each = m_lifetime.guard([this, run, handed](size_t index, const AddResult& result) {
        const Bridge::Link& link = run->links[index];
        if (handed) {
            // Links that did not parse before this one are done with too.
            handed(run->places[index] + 1);
        }
        switch (result.kind) {
            case AddResult::Kind::added:
                ++run->added;
                run->addedLink = link;
                m_ui.setSelection(result.id);
                break;
            case AddResult::Kind::duplicate:
                m_toasts.say(Toast::Kind::info, result.message);
                break;
            case AddResult::Kind::failed: {
                const std::string name = linkName(link, run->urls[index]);
                m_toasts.say(Toast::Kind::error, L("Không tải được %@: %@", name, result.message));
                notifyBrowserFailure(name, result.message);
                break;
            }
        }
    });
    auto finish = m_lifetime.guard([this, run, acted = std::move(acted)] {
        if (run->added > 0) {
            m_toasts.say(Toast::Kind::ok, run->added == 1
                                              ? L("Đã nhận link từ trình duyệt — đang tải.")
                                              : L("Đã nhận %@ link từ trình duyệt.", run->added));
            if (!m_desktop.applicationActive()) {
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
                m_desktop.postNotification(note);
            }
        }
        trimWhenQuiet();
        if (acted) {
            acted();
        }
    });
    LinkBatch::run(m_executor, m_manager, std::move(batch), std::move(each), std::move(finish));
}

void Intake::requestRefresh(const DownloadItem& item) {
    if (!item.sourcePage) {
        return;
    }
    Bridge::Task task;
    task.type = "refresh";
    task.id = item.id.string();
    task.pageUrl = item.sourcePage->string();
    task.fileName = item.fileName;
    task.size = item.totalBytes;
    // Nothing the user could do about a failed write: the item simply waits
    // for a new link.
    (void)Bridge::postTask(task);
}

std::string Intake::replaceMessage(const ReplaceError& error) const {
    // The manager gives the sizes as plain counts; the window shows sizes
    // in its own format.
    if (error.kind == ReplaceError::Kind::differentFile) {
        return L("Link mới là tệp khác (dung lượng %@ thay vì %@)", m_formatBytes(error.newSize),
                 m_formatBytes(error.itemSize));
    }
    return error.errorDescription();
}

void Intake::replaceLink(const Uuid& id, const std::string& text,
                         std::function<void(std::optional<std::string>)> done) {
    const std::string trimmed = unicode::trimWhitespace(text);
    const auto link = Url::parse(trimmed);
    // Url keeps the scheme in lower case, so "HTTPS://" is accepted too.
    if (!link || !link->scheme().starts_with("http")) {
        if (done) {
            done(L("Đây không phải link http/https."));
        }
        return;
    }
    m_manager.replaceLink(
        id, *link, std::nullopt,
        m_lifetime.guard([this, done = std::move(done)](std::expected<void, ReplaceError> result) {
            if (!result) {
                if (done) {
                    done(replaceMessage(result.error()));
                }
                return;
            }
            m_toasts.say(Toast::Kind::ok, L("Đã nhận link mới — đang tải tiếp từ chỗ dở."));
            if (done) {
                done(std::nullopt);
            }
        }));
}

}  // namespace kesto
