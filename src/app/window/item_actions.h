#pragma once

#include "app/window/download_row.h"
#include "core/model/download_item.h"

namespace kesto {

struct ModelParts;

// What the row's buttons and the item menu do with one download; each goes
// to the application model or its manager, counted as the user's action.
namespace ItemActions {

void run(const ModelParts& parts, const DownloadItem& item, DownloadRow::Action action);
void run(const ModelParts& parts, const DownloadItem& item, DownloadRow::Tool tool);
// Puts the link on the clipboard and says so.
void copyLink(const ModelParts& parts, const DownloadItem& item);
// Opens the page the link came from in the browser; a page that is not a web
// page (it arrives from outside) is never handed to the desktop.
bool openSourcePage(const ModelParts& parts, const DownloadItem& item);
// The source page is one the browser may open.
bool sourcePageOpenable(const DownloadItem& item);

}  // namespace ItemActions

}  // namespace kesto
