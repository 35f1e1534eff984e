#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <chrono>
#include <thread>

#include "app/sheets/tray_menu.h"
#include "shots/shots.h"
#include "support/model_harness.h"
#include "support/watched_model.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

Language languageOf(const shots::ShotEnv& env) {
    return env.lang == "vi" ? Language::vietnamese : Language::english;
}

void settle(int ms = 60) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
}

DownloadItem withProgress(const test::ModelHarness& h, const std::string& name,
                          std::optional<int64_t> total, int64_t received) {
    DownloadItem item = h.item(name, DownloadState::queued);
    item.totalBytes = total;
    item.segments = {Segment{0, total.value_or(Segment::openEnd) - 1, received}};
    return item;
}

}  // namespace

KESTO_SHOT(sheets_input_tray) {
    test::ModelHarness h;
    ScopedLanguage language(languageOf(env));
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
        received += 110'000'000;
        items.push_back(withProgress(h, name, 1'000'000'000, received % 1'000'000'000));
    }
    items[1].totalBytes.reset();
    AppModel& model = test::buildWatched(h, items);
    DownloadManager::Snapshot offline;
    offline.networkUp = false;
    h.conditions->onChange(offline);
    h.loop.runPending();
    QMenu menu;
    TrayMenu tray(model, menu);
    menu.adjustSize();
    menu.resize(menu.sizeHint());
    settle();
    env.save(menu, "sheets_input_tray");
}

}  // namespace kesto
