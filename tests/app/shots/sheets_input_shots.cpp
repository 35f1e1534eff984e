/*
 * Pictures the sheets that take input (adding links, giving a new link, grabbing a site) and the
 * drop basket. Scenes start from a SheetShot; the sheets live in blocks of their own, so one is
 * gone before the next is made, and go through shoot, which shows, saves and hides them. Link
 * counting and crawling finish in their own time, so they are waited for with a deadline, and a
 * late result means a picture of the unfinished state, not a hang. The grabber talks to a local
 * test server, which is declared first so that it outlives the sheets.
 */
#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <chrono>
#include <thread>

#include "app/kit/fmt.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/drop_basket.h"
#include "app/sheets/new_link_sheet.h"
#include "app/sheets/site_grabber_sheet.h"
#include "shots/sheet_shot.h"
#include "support/fake_file_panels.h"
#include "support/fault_server.h"
#include "support/model_harness.h"
#include "support/watched_model.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

using shots::settle;
using shots::withProgress;

void shoot(const shots::ShotEnv& env, QWidget& widget, const QString& name) {
    widget.show();
    // The size is fitted after showing, and settle then lets the new layout and queued events
    // through before the grab.
    widget.adjustSize();
    settle();
    env.save(widget, name);
    widget.hide();
}

// The add sheet with the count of its text shown.
void shootCounted(const shots::ShotEnv& env, AddLinksSheet& sheet, const QString& name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sheet.counting() && std::chrono::steady_clock::now() < deadline) {
        // The parser gets up to 5 ms to work, then Qt's events run so that the sheet can take in
        // the result. Both are needed for counting to end.
        sheet.parser().waitIdle(5ms);
        QApplication::processEvents();
    }
    shoot(env, sheet, name);
}

// Keeps the harness loop and Qt's events going until the crawl ends or 15 seconds pass. The result
// is false if it still runs; the scenes below take their picture either way.
bool waitForCrawl(test::ModelHarness& h, SiteGrabberSheet& sheet) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (sheet.running() && std::chrono::steady_clock::now() < deadline) {
        h.loop.runPending();
        QApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    // One more round for tasks that were queued just as the crawl ended.
    h.loop.runPending();
    return !sheet.running();
}

}  // namespace

KESTO_SHOT(sheets_input_add) {
    shots::SheetShot shot(env);
    test::ModelHarness& h = shot.h;
    AppModel& model = h.build();
    test::FakeFilePanels panels;
    {
        AddLinksSheet sheet(model.parts(), panels,
                            InterfaceState::AddRequest{Uuid::make(), "", false}, nullptr);
        shootCounted(env, sheet, "sheets_input_add_empty");
    }
    {
        AddLinksSheet sheet(model.parts(), panels,
                            InterfaceState::AddRequest{Uuid::make(),
                                                       "https://cdn.vi-du.vn/phim/tap-01.mp4\n"
                                                       "https://cdn.vi-du.vn/phim/tap-02.mp4",
                                                       true},
                            nullptr);
        shootCounted(env, sheet, "sheets_input_add_clipboard");
    }
    {
        // One line with a bracketed range, 001 to 120, pictures the sheet with a pattern instead
        // of plain links.
        AddLinksSheet sheet(
            model.parts(), panels,
            InterfaceState::AddRequest{Uuid::make(), "https://vi-du.vn/anh_[001-120].jpg\n", false},
            nullptr);
        shootCounted(env, sheet, "sheets_input_add_pattern");
    }
}

KESTO_SHOT(sheets_input_newlink) {
    shots::SheetShot shot(env);
    test::ModelHarness& h = shot.h;
    // About 47 percent done (1'130 of 2'400 million bytes). This item has a source page and the
    // plain one below has none, so the two sheets start from different cases.
    DownloadItem expired = withProgress(h, "bai-giang-07.mp4", 2'400'000'000, 1'130'000'000);
    expired.state = DownloadState::needsNewLink;
    expired.sourcePage = Url::parse("https://hoc.vi-du.vn/khoa-hoc/bai-7");
    DownloadItem plain = withProgress(h, "tai-lieu.pdf", 5'000'000, 2'000'000);
    plain.state = DownloadState::failed;
    AppModel& model = h.build({expired, plain});
    // As the application wires it: sizes in the interface's format.
    model.setViewHooks({nullptr, nullptr, [](int64_t n) { return Fmt::bytes(n); }});
    {
        NewLinkSheet sheet(model.parts(), expired.id, nullptr);
        shoot(env, sheet, "sheets_input_newlink_page");
    }
    {
        NewLinkSheet sheet(model.parts(), plain.id, nullptr);
        sheet.setText("https://cdn.vi-du.vn/khac.pdf");
        sheet.submit();
        // Lets the submitted link reach the prober, so that its call is recorded before it is
        // looked for.
        h.loop.runPending();
        // Call 0 can be answered only if a probe was made. The answer gives 9'000'000 bytes where
        // the item expects 5'000'000, and this disagreement is what the error picture is about.
        if (!h.prober->calls.empty()) {
            h.prober->succeed(0, test::probed(9'000'000, "khac.pdf"));
            h.loop.runPending();
        }
        shoot(env, sheet, "sheets_input_newlink_error");
    }
}

KESTO_SHOT(sheets_input_grabber) {
    test::FaultServer server;
    test::Resource index;
    index.contentType = "text/html";
    // Five links to different kinds of file. One name has an encoded space and one is long enough
    // to test shortening.
    index.body =
        R"(<a href="tai-lieu/bao-cao-2024.pdf">1</a> <a href="anh/bia%20sach.jpg">2</a>
           <a href="nhac/bai-hat-rat-dai-ten-de-xem-cach-cat-giua-dong.mp3">3</a>
           <a href="goi/ban-cai-dat.zip">4</a> <a href="video/gioi-thieu.mp4">5</a>)";
    server.addResource("/", index);
    test::Resource stalled = index;
    // The same page, but its body is held back, so the crawl is still running when its picture is
    // taken.
    stalled.faults.stallBeforeBody = true;
    server.addResource("/cham/", stalled);

    shots::SheetShot shot(env);
    test::ModelHarness& h = shot.h;
    AppModel& model = h.build();
    // Fills in the address only; the scenes call run themselves.
    auto start = [](SiteGrabberSheet& sheet, const std::string& text) {
        sheet.findChild<QLineEdit*>("startField")->setText(QString::fromStdString(text));
    };
    {
        SiteGrabberSheet sheet(model.parts(), nullptr);
        shoot(env, sheet, "sheets_input_grabber_idle");
    }
    {
        SiteGrabberSheet sheet(model.parts(), nullptr);
        start(sheet, server.url("/cham/"));
        sheet.run();
        shoot(env, sheet, "sheets_input_grabber_running");
        sheet.stop();
        // Stopping may take a moment, so the crawl is waited for before the stopped state is
        // pictured.
        waitForCrawl(h, sheet);
        shoot(env, sheet, "sheets_input_grabber_stopped");
    }
    {
        SiteGrabberSheet sheet(model.parts(), nullptr);
        start(sheet, server.url("/"));
        sheet.run();
        waitForCrawl(h, sheet);
        shoot(env, sheet, "sheets_input_grabber_results");
    }
    {
        // A long result: names and pages shortened, a few rows unticked, the
        // keyboard's row marked.
        test::Resource many;
        many.contentType = "text/html";
        // Numbers run from 1000 to 2999, so the names are equally long. When i divides by 3 the
        // link is an .mp4, otherwise a .pdf: 667 videos and 1'333 documents.
        for (int i = 0; i < 2'000; ++i) {
            many.body += "<a href=\"tai-ve/bai-giang-mon-lap-trinh-he-thong-phan-" +
                         std::to_string(1000 + i) + (i % 3 ? ".pdf" : ".mp4") + "\">x</a>\n";
        }
        server.addResource("/khoa-hoc/nam-hoc-2024-2025/hoc-ky-mot/tai-lieu/", many);
        SiteGrabberSheet sheet(model.parts(), nullptr);
        start(sheet, server.url("/khoa-hoc/nam-hoc-2024-2025/hoc-ky-mot/tai-lieu/"));
        sheet.run();
        waitForCrawl(h, sheet);
        // Shown already here, so that the list can take the focus before its rows are changed;
        // shoot shows it again without harm.
        sheet.show();
        auto* list = sheet.findChild<QAbstractItemView*>("foundList");
        list->setFocus();
        for (const int row : {1, 2}) {
            // Unticks through the model's check state, the same role a checkbox in the view uses.
            list->model()->setData(list->model()->index(row, 0), Qt::Unchecked, Qt::CheckStateRole);
        }
        list->setCurrentIndex(list->model()->index(3, 0));
        shoot(env, sheet, "sheets_input_grabber_many");
    }
    {
        SiteGrabberSheet sheet(model.parts(), nullptr);
        // No resource was added under this path, so the crawl fails at its first page.
        start(sheet, server.url("/khong-co"));
        sheet.run();
        waitForCrawl(h, sheet);
        shoot(env, sheet, "sheets_input_grabber_failure");
    }
}

KESTO_SHOT(sheets_input_drop) {
    shots::SheetShot shot(env);
    test::ModelHarness& h = shot.h;
    DownloadItem running = withProgress(h, "phim.mp4", 1'000'000'000, 0);
    AppModel& model = h.build({running});
    DropBasket idle(model.parts());
    // The only item is paused and the loop run, so that the basket is drawn with nothing
    // downloading.
    h.manager().pause(running.id, false);
    h.loop.runPending();
    env.save(idle, "sheets_input_drop_idle");

    h.manager().resume(running.id, false);
    h.loop.runPending();
    if (auto downloader = h.factory->of(running.id)) {
        // Reports 2.4, 4.8 and 7.2 million bytes, one harness second apart, which agrees with the
        // reported speed of 2'400'000 bytes a second.
        for (int second = 1; second <= 3; ++second) {
            downloader->report(downloader->with(DownloadState::downloading, second * 2'400'000),
                               2'400'000);
            h.loop.advance(1s);
        }
    }
    DropBasket busy(model.parts());
    env.save(busy, "sheets_input_drop_speed");

    DropBasket hovered(model.parts());
    hovered.setTarget(true);
    // Jumps to the end of the change that setTarget may have started, so the basket has its final
    // hovered look.
    shots::finishAnimations(hovered);
    env.save(hovered, "sheets_input_drop_hovered");
}

}  // namespace kesto
