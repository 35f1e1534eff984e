/*
 * Offers clipboard links for download. showAdd() puts them in the add sheet, one per line, unless
 * the caller brings its own text, while addFromClipboard() skips the sheet and posts them straight
 * to add().
 */
#include "app/model/app_model.h"
#include "app/model/clipboard_watcher.h"
#include "core/model/localization.h"

namespace kesto {

void AppModel::showAdd(std::optional<std::string> prefill) {
    AddRequest request{Uuid::make(), {}, false};
    if (prefill) {
        request.text = std::move(*prefill);
    } else {
        for (const Url& link : ClipboardWatcher::currentURLs(m_desktop)) {
            if (!request.text.empty()) {
                request.text += '\n';
            }
            request.text += link.string();
        }
        // True only when links were read here; a prefill or a clipboard without links leaves it
        // false.
        request.fromClipboard = !request.text.empty();
    }
    setAddSheet(std::move(request));
}

void AppModel::addFromClipboard() {
    std::vector<Url> links = ClipboardWatcher::currentURLs(m_desktop);
    if (links.empty()) {
        say(Toast::Kind::info, L("Trong bộ nhớ tạm không có link nào."));
        return;
    }
    count(UsageEvent::addClipboard);
    m_executor.post([self = weakSelf(), links = std::move(links)]() mutable {
        if (auto alive = self.lock(); alive && *alive) {
            (*alive)->add(std::move(links), std::nullopt, false);
        }
    });
}

}  // namespace kesto
