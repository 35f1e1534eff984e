/*
 * Routes links that arrive from outside the window into the normal add path. handleIncoming()
 * splits the text by hand, chooses by scheme, and passes a link it can parse to addOne(), which
 * posts add() to the executor. Inbox and "req" requests go to their own handlers instead.
 * clipboardFound() adds nothing itself: it posts a notification, and the link is added or shown
 * only when the answer reaches handleNotification(). Text that cannot be split or parsed is
 * dropped without a message.
 */
#include <algorithm>

#include "app/model/app_model.h"
#include "core/intake/webloc.h"
#include "core/model/localization.h"
#include "core/support/file_url.h"

namespace kesto {

namespace {

// The parts of a handed-over URL text that the routing compares, exactly as
// written: a parsed Url lower-cases its scheme and cannot hold a file URL.
struct IncomingParts {
    // Views into the text given to splitIncoming(), valid only as long as that text.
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
    // The fragment goes first, because a '?' after '#' belongs to the fragment and must not start
    // a query.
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
        // A bracketed address contains colons of its own, so it is not cut at the first one as a
        // name with a port is.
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
        // Splitting comes before decoding, so an escaped '&' or '=' stays part of its item:
        // "a=1&url=x%26y" gives "x&y" for url. On the last item amp is npos and substr takes all
        // that remains.
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const size_t eq = item.find('=');
        if (percentDecode(item.substr(0, eq)) == name) {
            // The first match decides: "url&url=x" gives none, although a later item has a value.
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

// Unlike queryValue(), this also accepts a name without a value, such as a bare "req".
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

void AppModel::clipboardFound(const Url& link) {
    const auto& items = m_manager->items();
    // A link already in the list, whatever the state of its download, raises no question.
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
    // A new key for each link, so two questions do not share one.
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

void AppModel::addOne(const Url& link) {
    m_executor.post([self = weakSelf(), link] {
        if (auto alive = self.lock(); alive && *alive) {
            (*alive)->add({link}, std::nullopt, false);
        }
    });
}

void AppModel::handleIncoming(const Url& url) {
    handleIncoming(std::string_view(url.string()));
}

void AppModel::handleIncoming(std::string_view text) {
    // Runs before the text is examined, so text that is then dropped marks the day too.
    m_usage->markDay(Date::fromWall(m_executor.wallNow()));
    const auto parts = splitIncoming(text);
    if (!parts) {
        return;
    }
    if (parts->scheme == "kesto") {
        if (parts->host == "inbox") {
            processInbox();
            return;
        }
        // Tested before "url", so a request that has both items goes to handleSafariText().
        if (parts->host == "add" && hasQueryItem(parts->query, "req")) {
            handleSafariText(text);
            return;
        }
        // Serves any remaining host, not just "add". The event is counted only once the value
        // parses as a link.
        if (const auto value = queryValue(parts->query, "url")) {
            if (const auto link = Url::parse(*value)) {
                count(UsageEvent::addScheme);
                addOne(*link);
            }
        }
        return;
    }
    if (parts->scheme == "file") {
        const auto path = pathFromFileUrl(text);
        if (!path || path->extension() != ".webloc") {
            return;
        }
        // Read with a size limit and never from a FIFO or device, which
        // would hang the interface.
        if (const auto value = Webloc::read(*path)) {
            if (const auto link = Url::parse(*value)) {
                count(UsageEvent::addDrop);
                addOne(*link);
            }
        }
        return;
    }
    if (parts->scheme == "http" || parts->scheme == "https") {
        if (const auto link = Url::parse(text)) {
            count(UsageEvent::addDrop);
            addOne(*link);
        }
    }
}

}  // namespace kesto
