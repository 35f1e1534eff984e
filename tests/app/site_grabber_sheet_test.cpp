#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <chrono>
#include <thread>

#include "app/model/toasts.h"
#include "app/sheets/site_grabber_sheet.h"
#include "support/fault_server.h"
#include "support/model_harness.h"
#include "support/time_scale.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using test::ModelHarness;

test::Resource page(std::string html) {
    test::Resource resource;
    resource.body = std::move(html);
    resource.contentType = "text/html; charset=utf-8";
    return resource;
}

// Runs the main loop until the sheet's crawl has ended, at most 15 seconds.
bool waitForCrawl(ModelHarness& h, SiteGrabberSheet& sheet) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (sheet.running() && std::chrono::steady_clock::now() < deadline) {
        h.loop.runPending();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    h.loop.runPending();
    return !sheet.running();
}

std::vector<std::pair<std::string, std::string>> pairs(const SiteGrabberSheet& sheet,
                                                       const std::string& base) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& found : sheet.found()) {
        out.emplace_back(found.url.string().substr(base.size()),
                         found.page.string().substr(base.size()));
    }
    return out;
}

void setStart(SiteGrabberSheet& sheet, const std::string& text) {
    sheet.findChild<QLineEdit*>("startField")->setText(QString::fromStdString(text));
}

TEST(SiteGrabberSheetTexts, ExtensionsAndNames) {
    EXPECT_EQ(SiteGrabberSheet::parseExtensions(".ZIP; Pdf mp4,,"),
              (std::set<std::string>{"zip", "pdf", "mp4"}));
    EXPECT_TRUE(SiteGrabberSheet::parseExtensions("  , ;").empty());
    EXPECT_EQ(SiteGrabberSheet::displayName(*Url::parse("http://h.org/d/caf%C3%A9%20x.zip")),
              "café x.zip");
    // Escapes that do not decode to text are shown as written.
    EXPECT_EQ(SiteGrabberSheet::displayName(*Url::parse("http://h.org/d/%FF.zip")), "%FF.zip");
}

TEST(SiteGrabberSheetTexts, OutcomeToastCountsOnlyWhatWasAdded) {
    ScopedLanguage english{Language::english};
    struct Case {
        SiteGrabberSheet::Outcome outcome;
        Toast::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{5, 0, 0}, Toast::Kind::ok, "Added 5 files from the website."},
        {{3, 2, 0},
         Toast::Kind::ok,
         "Added 3 files from the website — 2 already listed, 0 failed."},
        {{0, 2, 0},
         Toast::Kind::info,
         "Added 0 files from the website — 2 already listed, 0 failed."},
        {{2, 1, 1},
         Toast::Kind::error,
         "Added 2 files from the website — 1 already listed, 1 failed."},
    };
    for (const Case& c : cases) {
        const Toast toast = SiteGrabberSheet::outcomeToast(c.outcome);
        EXPECT_EQ(toast.kind, c.kind) << c.text;
        EXPECT_EQ(toast.text, c.text);
    }
}

TEST(SiteGrabberSheetWithCore, CrawlsAFixtureSiteAndASecondRunReplacesTheFirst) {
    test::FaultServer server;
    server.addResource("/", page(R"(<a href="a.zip">a</a> <a href="b.pdf">b</a>
        <a href="notes.txt">t</a> <a href="sub/">more</a>)"));
    server.addResource("/sub/", page(R"(<a href="../d.zip">d</a> <a href="e.mp3">e</a>)"));
    const std::string base = server.url("/").substr(0, server.url("/").size() - 1);

    ModelHarness h;
    ScopedLanguage english{Language::english};
    KestoSettings settings = h.settings();
    settings.shareUsage = true;
    AppModel& model = h.build({}, settings);
    SiteGrabberSheet sheet(model.parts(), nullptr);
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Start");
    setStart(sheet, server.url("/"));
    sheet.run();
    EXPECT_TRUE(sheet.running());
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Stop");
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_TRUE(sheet.done());
    EXPECT_FALSE(sheet.failure().has_value());
    EXPECT_EQ(sheet.pages(), 2);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        pairs(sheet, base),
        (Pairs{{"/a.zip", "/"}, {"/b.pdf", "/"}, {"/d.zip", "/sub/"}, {"/sub/e.mp3", "/sub/"}}));
    EXPECT_EQ(sheet.pickedCount(), 4u);
    EXPECT_EQ(sheet.summaryText().toStdString(), "4 files found · 4 selected");
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Download 4 files");

    // Narrower options: the second run's list replaces the first's.
    sheet.findChild<QLineEdit*>("extensionsField")->setText("zip");
    sheet.run();
    EXPECT_TRUE(sheet.found().empty());
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_EQ(pairs(sheet, base), (Pairs{{"/a.zip", "/"}, {"/d.zip", "/sub/"}}));

    sheet.pickNone();
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Start");
    sheet.pickAll();

    // One file is already listed and one cannot be probed: the toast says so.
    h.manager().add(*Url::parse(base + "/d.zip"), {}, std::nullopt, std::nullopt, std::nullopt,
                    true, [](AddResult) {});
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(10, "d.zip"));
    h.loop.runPending();
    sheet.addPicked();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 2u);
    h.prober->answer(1, std::unexpected(TransferError::posix(ECONNREFUSED)));
    h.loop.runPending();
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error);
    EXPECT_EQ(model.toasts().toast()->text,
              "Added 0 files from the website — 1 already listed, 1 failed.");
    const auto counts = h.defaults.value(std::string(UsageCounter::countsKey));
    ASSERT_TRUE(counts && counts->contains("add.grab"));
    EXPECT_EQ(counts->at("add.grab").get<int64_t>(), 1);
}

TEST(SiteGrabberSheetWithCore, AddsPickedFilesWithTheirPages) {
    test::FaultServer server;
    server.addResource("/", page(R"(<a href="x/one.zip">1</a>)"));
    ModelHarness h;
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    setStart(sheet, server.url("/"));
    sheet.mainAction();
    ASSERT_TRUE(waitForCrawl(h, sheet));
    ASSERT_EQ(sheet.found().size(), 1u);
    sheet.mainAction();  // with files picked: add them
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(10, "one.zip"));
    h.loop.runPending();
    ASSERT_EQ(h.manager().items().size(), 1u);
    EXPECT_EQ(h.manager().items()[0].sourcePage, Url::parse(server.url("/")));
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::ok);
    EXPECT_EQ(model.toasts().toast()->text, L("Đã thêm %@ tệp từ website.", 1));
}

TEST(SiteGrabberSheetWithCore, StopsAgainstAStallingServer) {
    test::FaultServer server;
    test::Resource stalled = page("<a href=\"never.zip\">n</a>");
    stalled.faults.stallBeforeBody = true;
    server.addResource("/", stalled);
    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    setStart(sheet, server.url("/"));
    sheet.run();
    // Give the fetch time to reach the silent server, then stop.
    for (int i = 0; i < 20; ++i) {
        h.loop.runPending();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sheet.running());
    const auto start = std::chrono::steady_clock::now();
    sheet.mainAction();
    EXPECT_TRUE(sheet.stopped());
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(5s));
    EXPECT_TRUE(sheet.done());
    EXPECT_FALSE(sheet.failure().has_value());
    EXPECT_TRUE(sheet.found().empty());
    EXPECT_EQ(sheet.summaryText().toStdString(), "Stopped — no matching files found yet.");
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Start");
}

TEST(SiteGrabberSheetWithCore, AStartPageThatFailsShowsItsMessage) {
    test::FaultServer server;
    ModelHarness h;
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    setStart(sheet, server.url("/missing"));
    sheet.run();
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_EQ(sheet.failure(), L("Trang không mở được (mã HTTP %@).", 404));
    EXPECT_TRUE(sheet.found().empty());
}

TEST(SiteGrabberSheetView, StartFieldFromTheClipboardAndItsCheck) {
    ModelHarness h;
    h.desktop.copy("see http://127.0.0.1:9/dir/ and https://127.0.0.1:9/other");
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    auto* start = sheet.findChild<QLineEdit*>("startField");
    EXPECT_EQ(start->text().toStdString(), "http://127.0.0.1:9/dir/");
    h.desktop.copy("no links");
    SiteGrabberSheet empty(model.parts(), nullptr);
    EXPECT_TRUE(empty.findChild<QLineEdit*>("startField")->text().isEmpty());
    auto* button = empty.findChild<QPushButton*>("mainButton");
    EXPECT_FALSE(button->isEnabled());
    empty.findChild<QLineEdit*>("startField")->setText("/just/a/path");
    EXPECT_FALSE(button->isEnabled());
    empty.findChild<QLineEdit*>("startField")->setText("http://127.0.0.1:9/");
    EXPECT_TRUE(button->isEnabled());
}

TEST(SiteGrabberSheetView, DepthStepperReadsAsOneSentence) {
    ModelHarness h;
    AppModel& model = h.build();
    ScopedLanguage english{Language::english};
    SiteGrabberSheet sheet(model.parts(), nullptr);
    auto* depth = sheet.findChild<QSpinBox*>("depthStepper");
    ASSERT_NE(depth, nullptr);
    const std::pair<int, const char*> cases[] = {
        {1, "Depth: 1 level"}, {0, "Depth: 0 levels"}, {2, "Depth: 2 levels"}};
    for (const auto& [value, sentence] : cases) {
        depth->setValue(value);
        EXPECT_EQ(depth->text().toStdString(), sentence);
        EXPECT_EQ(depth->accessibleName().toStdString(), sentence);
    }
}

}  // namespace
}  // namespace kesto
