/*
 * Takes pictures of the dashboard header, the detail panel with its checksum box, the schedule
 * sheet, the notch pill and the disk card. The groups that need a model build a ModelHarness, set
 * the picture's language after it, and let pump run both the harness loop and Qt's events before
 * saving. Time inside the harness is moved by hand, while pump and the waits for hashing or a disk
 * reading run on the real clock. The widgets are made from the harness's model, so the harness is
 * declared first and outlives them.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <fstream>

#include "app/model/interface_state.h"
#include "app/sheets/schedule_sheet.h"
#include "app/window/checksum_box.h"
#include "app/window/dashboard_header.h"
#include "app/window/detail_panel.h"
#include "app/window/disk_card.h"
#include "app/window/notch_progress.h"
#include "shots/shots.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Three running downloads with speeds, two waiting, and a speed history
// with a curve.
void busy(ModelHarness& h) {
    std::vector<DownloadItem> items;
    for (const char* name : {"ubuntu-24.04-desktop-amd64.iso", "Bài giảng tuần 5.mp4",
                             "dataset-2026.tar.zst", "podcast.mp3", "report.pdf"}) {
        items.push_back(h.item(name));
    }
    KestoSettings settings = h.settings();
    settings.speedLimitKBps = 5120;
    settings.scheduleOn = true;
    settings.scheduleStart = 75;
    settings.whenDone = "sleep";
    h.build(items, settings);
    int64_t step = 0;
    for (int second = 0; second < 4; ++second) {
        for (size_t i = 0; i < 3; ++i) {
            auto downloader = h.factory->of(items[i].id);
            // An item that was not started has no downloader to report through, so it is passed
            // over.
            if (!downloader) {
                continue;
            }
            DownloadItem report = downloader->item;
            report.state = DownloadState::downloading;
            report.totalBytes = 4'000'000'000;
            // Progress grows with the second and with the item. In the last round the third item
            // gets (3 + 1) * 9'000'000 * 3 = 108'000'000 bytes in its first segment and half of
            // that in the second. Segment ends are inclusive, so the two segments of 2'000'000'000
            // bytes add up to totalBytes.
            step = (second + 1) * 9'000'000 * static_cast<int64_t>(i + 1);
            report.segments = {Segment{0, 1'999'999'999, step},
                               Segment{2'000'000'000, 3'999'999'999, step / 2}};
            downloader->report(report, 9'000'000 * static_cast<int64_t>(i + 1));
        }
        // Moves the harness clock, not the real one, so the reports lie a second apart without any
        // waiting.
        h.loop.advance(std::chrono::seconds(1));
    }
    std::vector<double> history(90, 0.0);
    // The first 30 of the 90 samples stay zero, which gives the curve a flat start. The rest swing
    // around 24 million by at most 11 + 4 million, so they stay between 9 and 39 million and never
    // go negative.
    for (size_t i = 30; i < 90; ++i) {
        history[i] = 2.4e7 + 1.1e7 * std::sin(static_cast<double>(i) / 6.0) +
                     4e6 * std::sin(static_cast<double>(i) * 1.7);
    }
    h.model->ui().setSpeedHistory(history);
}

// A plain window-coloured backdrop, as the views sit in the main window.
QWidget* backdrop(QWidget* content, int width, int height, bool fill = false) {
    // The layout makes the frame the parent of the content, so deleting the frame deletes both.
    // Without fill, the stretch takes the spare height and keeps the content at the top.
    auto* frame = new QWidget;
    frame->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content, fill ? 1 : 0);
    if (!fill) {
        layout->addStretch(1);
    }
    frame->resize(width, height);
    return frame;
}

// Runs the harness loop and Qt's events in turn, since work done in one may queue work in the
// other. It spends the full time even when nothing is queued.
void pump(ModelHarness& h, int ms = 50) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        h.loop.runPending();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

}  // namespace

KESTO_SHOT(detail_header) {
    for (const auto& [width, name] :
         {std::pair{1060, "detail_header-wide"}, std::pair{740, "detail_header-medium"},
          std::pair{520, "detail_header-compact"}}) {
        // A new harness for each width, so one picture's state cannot leak into the next. The
        // frame, declared last, goes first and takes the header with it.
        ModelHarness h;
        const ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                                       : Language::english);
        busy(h);
        auto* header = new DashboardHeader(h.model->parts());
        std::unique_ptr<QWidget> frame(backdrop(header, width, header->heightForWidth(width)));
        frame->show();
        // The height is asked for again once the header is shown, in case showing it changed the
        // height it needs at this width.
        frame->resize(width, header->heightForWidth(width));
        pump(h);
        env.save(*frame, name);
    }
    ModelHarness idle;
    const ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                                   : Language::english);
    idle.build();
    auto* header = new DashboardHeader(idle.model->parts());
    std::unique_ptr<QWidget> frame(backdrop(header, 1060, header->heightForWidth(1060)));
    frame->show();
    pump(idle);
    env.save(*frame, "detail_header-idle");
}

KESTO_SHOT(detail_panel) {
    ModelHarness h;
    const ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                                   : Language::english);
    auto running = h.item("Bài giảng tuần 5 — Giải tích nâng cao (bản đầy đủ).mp4");
    running.state = DownloadState::paused;
    running.totalBytes = 1'200'000'000;
    running.acceptsRanges = true;
    // Four equal quarters with inclusive ends: the first is full (300'000'000 of 300'000'000), two
    // are partly done and the last is untouched. Together 620'000'000 of 1'200'000'000 bytes are
    // there, a little over half.
    running.segments = {{0, 299'999'999, 300'000'000},
                        {300'000'000, 599'999'999, 120'000'000},
                        {600'000'000, 899'999'999, 200'000'000},
                        {900'000'000, 1'199'999'999, 0}};
    // The result is dereferenced without a check, so this text has to stay a URL that parses.
    running.sourcePage = *Url::parse("https://127.0.0.1/khoa-hoc/giai-tich/tuan-5?tab=video");
    auto failed = h.item("bao-cao-tai-chinh-quy-3.pdf", DownloadState::failed);
    failed.totalBytes = 8'400'000;
    failed.errorMessage = "Máy chủ từ chối (403) — link cần đăng nhập hoặc đã hết hạn";
    auto done = h.item("ubuntu-24.04.1-desktop-amd64.iso", DownloadState::completed);
    done.totalBytes = 3;
    done.acceptsRanges = true;
    // The completed item needs a real file on disk for the checksum box to read. Its three bytes,
    // "abc", agree with the totalBytes of 3 above.
    std::filesystem::create_directories(h.downloads());
    std::ofstream(h.downloads() / done.fileName) << "abc";
    h.build({running, failed, done});
    auto* panel = new DetailPanel(h.model->parts());
    std::unique_ptr<QWidget> frame(backdrop(panel, 300, 720, true));
    frame->show();
    const std::pair<const DownloadItem*, const char*> shots[] = {{&running, "detail_panel-paused"},
                                                                 {&failed, "detail_panel-failed"},
                                                                 {&done, "detail_panel-completed"}};
    // The completed item comes last and stays selected, which the checksum pictures below depend
    // on.
    for (const auto& [item, name] : shots) {
        h.model->ui().setSelection(item->id);
        pump(h);
        env.save(*frame, name);
    }
    // The checksum box: running, then done with a matching and a wrong digest.
    ChecksumBox* box = panel->checksumBox();
    box->run();
    // One round of Qt events instead of pump, whose 50 ms could be enough to finish hashing three
    // bytes before the running state is pictured.
    QApplication::processEvents();
    env.save(*frame, "detail_checksum-running");
    QElapsedTimer clock;
    clock.start();
    // Waits up to five real seconds for the hash to end. When the time runs out the pictures are
    // taken all the same.
    while (box->phase() == ChecksumBox::Phase::running && clock.elapsed() < 5000) {
        pump(h, 10);
    }
    // This is the SHA-256 digest of "abc", typed in capitals and in groups of eight, so a match
    // also needs case and spaces to be ignored.
    box->expectedField()->setText(
        QStringLiteral("BA7816BF 8F01CFEA 414140DE 5DAE2223 B00361A3 96177A9C B410FF61 F20015AD"));
    pump(h);
    env.save(*frame, "detail_checksum-match");
    // The first 16 of the digest's 64 hex digits, behind a prefix: a correct beginning that must
    // still not pass for the whole.
    box->expectedField()->setText(QStringLiteral("sha256: ba7816bf8f01cfea"));
    pump(h);
    env.save(*frame, "detail_checksum-mismatch");
}

KESTO_SHOT(detail_schedule) {
    ModelHarness h;
    const ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                                   : Language::english);
    h.build();
    ScheduleSheet off(h.model->parts());
    off.show();
    pump(h);
    env.save(off, "detail_schedule-off");
    // The settings change through the manager while the sheet is open, so the second picture shows
    // how the open sheet follows its model.
    h.manager().updateSettings([](KestoSettings& s) {
        s.scheduleOn = true;
        s.scheduleStopOn = true;
        s.whenDone = "sound";
    });
    pump(h);
    env.save(off, "detail_schedule-on");
}

KESTO_SHOT(detail_notch) {
    NotchPill pill;
    // The pill takes its figures directly and needs no model, so there is no harness here and Qt's
    // events are enough.
    pill.setFigures(0.45, 23'400'000, 3);
    pill.show();
    QApplication::processEvents();
    env.save(pill, "detail_notch-three");
    pill.setFigures(0.0, 820'000, 1);
    QApplication::processEvents();
    env.save(pill, "detail_notch-one");
}

KESTO_SHOT(detail_disk) {
    ModelHarness h;
    const ScopedLanguage language(env.lang == QStringLiteral("vi") ? Language::vietnamese
                                                                   : Language::english);
    h.build();
    auto* card = new DiskCard(h.model->parts());
    std::unique_ptr<QWidget> frame(backdrop(card, 230, card->sizeHint().height()));
    bool read = false;
    // Connected before the card is shown and events run, so that a reading which arrives from then
    // on is noticed by the loop below.
    QObject::connect(card, &DiskCard::spaceRead, [&read] { read = true; });
    frame->show();
    // The real reading comes first, so the figures below stay.
    QElapsedTimer clock;
    clock.start();
    while (!read && clock.elapsed() < 5000) {
        pump(h, 10);
    }
    // About 41 percent (412 of 1'000 billion bytes) stands for ample space. The low picture below
    // uses 4.2 of 500 billion, less than one percent.
    card->setSpace(DiskCard::Space{412'000'000'000, 1'000'000'000'000});
    h.model->ui().setConnectedBrowsers({"Chromium", "Firefox"});
    pump(h);
    env.save(*frame, "detail_disk-ample");
    card->setSpace(DiskCard::Space{4'200'000'000, 500'000'000'000});
    // The empty list clears the two browsers named above, for this picture and the next.
    h.model->ui().setConnectedBrowsers({});
    pump(h);
    env.save(*frame, "detail_disk-low");
    card->setSpace(std::nullopt);
    pump(h);
    env.save(*frame, "detail_disk-unknown");
}

}  // namespace kesto
