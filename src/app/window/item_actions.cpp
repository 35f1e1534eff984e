#include "app/window/item_actions.h"

#include "app/window/preview_window.h"

#include "app/model/app_model.h"
#include "core/model/localization.h"

namespace kesto::ItemActions {

void run(AppModel& model, const DownloadItem& item, DownloadRow::Action action) {
    switch (action) {
        case DownloadRow::Action::resume:
        case DownloadRow::Action::retry:
            model.manager().resume(item.id, true);
            break;
        case DownloadRow::Action::open:
            model.open(item);
            break;
        case DownloadRow::Action::newLink:
            model.ui().setNewLinkFor(item.id);
            break;
        case DownloadRow::Action::pause:
            model.manager().pause(item.id, true);
            break;
    }
}

void run(AppModel& model, const DownloadItem& item, DownloadRow::Tool tool) {
    switch (tool) {
        case DownloadRow::Tool::prioritize:
            model.manager().prioritize(item.id);
            break;
        case DownloadRow::Tool::reveal:
            model.reveal(item);
            break;
        case DownloadRow::Tool::preview:
            PreviewWindow::show(item);
            break;
        case DownloadRow::Tool::copyLink:
            copyLink(model, item);
            break;
        case DownloadRow::Tool::remove:
            model.undo().removeFromList(item.id);
            break;
    }
}

void copyLink(AppModel& model, const DownloadItem& item) {
    model.desktop().setClipboardText(item.url.string());
    model.toasts().say(Toast::Kind::ok, L("Đã chép link."));
}

bool sourcePageOpenable(const DownloadItem& item) {
    return item.sourcePage && item.sourcePage->isHttp();
}

bool openSourcePage(AppModel& model, const DownloadItem& item) {
    if (!sourcePageOpenable(item)) {
        return false;
    }
    return model.desktop().openUrl(item.sourcePage->string());
}

}  // namespace kesto::ItemActions
