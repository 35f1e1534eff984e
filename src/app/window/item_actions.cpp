/*
 * Carries out one command on one download by handing it to the part that owns the effect: the
 * manager for transfers and their order, the model for opening and revealing files, the interface
 * state for a new link, and undo for removal. The type of the last argument picks the run()
 * overload. The item is read only during the call; nothing here keeps it.
 */
#include "app/window/item_actions.h"

#include "app/window/preview_window.h"

#include "app/model/app_model.h"
#include "app/model/desktop_services.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "app/model/toasts.h"
#include "app/model/undo.h"
#include "core/engine/download_manager.h"
#include "core/model/localization.h"

namespace kesto::ItemActions {

void run(const ModelParts& parts, const DownloadItem& item, DownloadRow::Action action) {
    switch (action) {
        case DownloadRow::Action::resume:
        // Retry has no path of its own: to the manager it is a plain resume.
        case DownloadRow::Action::retry:
            parts.manager.resume(item.id, true);
            break;
        case DownloadRow::Action::open:
            parts.model.open(item);
            break;
        case DownloadRow::Action::newLink:
            parts.ui.setNewLinkFor(item.id);
            break;
        case DownloadRow::Action::pause:
            parts.manager.pause(item.id, true);
            break;
    }
}

void run(const ModelParts& parts, const DownloadItem& item, DownloadRow::Tool tool) {
    switch (tool) {
        case DownloadRow::Tool::prioritize:
            parts.manager.prioritize(item.id);
            break;
        case DownloadRow::Tool::reveal:
            parts.model.reveal(item);
            break;
        case DownloadRow::Tool::preview:
            PreviewWindow::show(item);
            break;
        case DownloadRow::Tool::copyLink:
            copyLink(parts, item);
            break;
        case DownloadRow::Tool::remove:
            parts.undo.removeFromList(item.id);
            break;
    }
}

void copyLink(const ModelParts& parts, const DownloadItem& item) {
    parts.desktop.setClipboardText(item.url.string());
    parts.toasts.say(Toast::Kind::ok, L("Đã chép link."));
}

bool sourcePageOpenable(const DownloadItem& item) {
    // The order matters: the page is optional and is read only once it is known to be there.
    // openSourcePage() relies on this check before it dereferences the page.
    return item.sourcePage && item.sourcePage->isHttp();
}

bool openSourcePage(const ModelParts& parts, const DownloadItem& item) {
    if (!sourcePageOpenable(item)) {
        return false;
    }
    // So false means either that the page was refused above or that openUrl() itself returned
    // false.
    return parts.desktop.openUrl(item.sourcePage->string());
}

}  // namespace kesto::ItemActions
