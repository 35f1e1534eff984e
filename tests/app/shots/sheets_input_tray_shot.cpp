/*
 * Pictures the tray menu over eight unfinished downloads while the network is reported as down.
 * The items are built into a watched model, the offline snapshot goes in through its conditions,
 * and the menu is filled after that, so it starts from the offline state.
 */
#include <QMenu>

#include "app/sheets/tray_menu.h"
#include "shots/sheet_shot.h"
#include "support/watched_model.h"

namespace kesto {

KESTO_SHOT(sheets_input_tray) {
    shots::SheetShot shot(env);
    test::ModelHarness& h = shot.h;
    std::vector<DownloadItem> items;
    const char* names[] = {"ubuntu-24.04-desktop-amd64.iso",
                           "bai-giang-01.mp4",
                           "bai-giang-02.mp4",
                           "bo-anh-du-lich-da-lat-2024.zip",
                           "podcast-tap-42.mp3",
                           "bao-cao.pdf",
                           "ban-nhac.flac",
                           "tai-lieu.epub"};
    int64_t received = 0;
    for (const char* name : names) {
        // Grows from 110 to 880 million, so each item shows different progress. The remainder
        // would matter from a tenth name on, where the sum passes the total.
        received += 110'000'000;
        items.push_back(shots::withProgress(h, name, 1'000'000'000, received % 1'000'000'000));
    }
    // One item loses its total, to show a download of unknown size among the others.
    items[1].totalBytes.reset();
    AppModel& model = test::buildWatched(h, items);
    DownloadManager::Snapshot offline;
    offline.networkUp = false;
    h.conditions->onChange(offline);
    h.loop.runPending();
    QMenu menu;
    TrayMenu tray(model.parts(), menu);
    menu.adjustSize();
    menu.resize(menu.sizeHint());
    shots::settle();
    env.save(menu, "sheets_input_tray");
}

}  // namespace kesto
