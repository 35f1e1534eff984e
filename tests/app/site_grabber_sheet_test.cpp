/*
 * Drives a sheet that crawls a website for files, then ticks and adds them, against a local HTTP
 * server and a model harness whose probes the test answers by hand. A typical test sets the start
 * address, calls run, turns the loops until the crawl ends and then reads the found files, picks,
 * texts and toast. Adding goes one step further: the sheet is accepted first, and the outcome
 * comes after the probes in h.prober->calls are answered and the harness loop has run again. The
 * scale test wraps the same steps in a clock that keeps the main thread's longest turn.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "app/model/toasts.h"
#include "app/sheets/found_files_model.h"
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
    // The steady clock keeps the limit right if the system time is changed. The limit turns a
    // crawl that never ends into a false return instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (sheet.running() && std::chrono::steady_clock::now() < deadline) {
        // Two queues need turning: the harness loop, which carries the model's work, and Qt's own
        // events. The short sleep keeps the wait from spinning on the processor.
        h.loop.runPending();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    // One more turn runs work that was queued while the crawl was ending, so callers see the
    // settled state.
    h.loop.runPending();
    return !sheet.running();
}

// Gives each found file as its address and its source page, in the sheet's order, with the
// server's address cut off because it differs between runs. The base must be a prefix of both
// strings: substr cuts by length without comparing, and throws when the string is shorter than the
// base.
std::vector<std::pair<std::string, std::string>> pairs(const SiteGrabberSheet& sheet,
                                                       const std::string& base) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& found : sheet.found()) {
        out.emplace_back(found.url.string().substr(base.size()),
                         found.sourcePage.value_or(Url()).string().substr(base.size()));
    }
    return out;
}

// Finds the field by its object name, so renaming it in the sheet breaks these tests through a
// null pointer. setText emits textChanged but not textEdited, unlike typing.
void setStart(SiteGrabberSheet& sheet, const std::string& text) {
    sheet.findChild<QLineEdit*>("startField")->setText(QString::fromStdString(text));
}

// A page that links to `count` files, .zip and .pdf in turn.
test::Resource fileIndex(int count) {
    std::string html;
    // A link line here takes 29 bytes, so 40 for each leaves room and the string grows without
    // reallocating.
    html.reserve(static_cast<size_t>(count) * 40);
    // Numbering from 100000 keeps the names distinct and equally long. Even numbers become .zip
    // and odd ones .pdf, so an even count splits in half: 2,000 links give 1,000 of each kind.
    for (int i = 0; i < count; ++i) {
        html +=
            "<a href=\"f/" + std::to_string(100000 + i) + (i % 2 ? ".pdf" : ".zip") + "\">f</a>\n";
    }
    return page(std::move(html));
}

// The main thread's longest piece of work, timed around each step the test
// makes it take: one turn of the loops, a click, a key. Its processor time is
// bounded tightly; its wall time only loosely, against waits, since a busy
// shared machine may hold the thread off the processor for a while.
class TurnClock {
  public:
    using Duration = std::chrono::microseconds;
    // The limit for processor time, held against the longest single step and not against a sum of
    // steps.
    static constexpr auto kWork = test::scaled(100ms);
    static constexpr auto kWait = test::scaled(300ms);

    explicit TurnClock(ModelHarness& h) : m_h(h) {}

    template <class Step>
    void step(Step&& step) {
        // Both clocks are read before the step and again after it. The maxima are never reset, so
        // a later check also covers the steps before it, and one slow step keeps answering() false
        // for the rest of this clock's life.
        const auto begun = std::chrono::steady_clock::now();
        const Duration work = threadTime();
        std::forward<Step>(step)();
        m_work = std::max(m_work, threadTime() - work);
        m_wall = std::max(
            m_wall, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - begun));
    }
    void turn() {
        // Both loops are turned inside one step, so their work is added together as a single
        // stretch during which the application could not answer.
        step([this] {
            m_h.loop.runPending();
            QCoreApplication::processEvents();
        });
    }
    // Turns the loops until `done` holds, at most 60 seconds, then a few
    // more for the layout and painting the change set off.
    bool turnUntil(const std::function<bool()>& done) {
        // The deadline is looked at between turns; a turn that blocks is not interrupted, but it
        // shows up in the figures.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            turn();
            // The sleep is outside step(), so it counts towards neither the work nor the wall
            // time.
            std::this_thread::sleep_for(2ms);
        }
        for (int i = 0; i < 5; ++i) {
            turn();
        }
        // Asked again after the extra turns, so the result describes the state the caller will
        // see, even if the deadline passed just before the work finished.
        return done();
    }
    bool answering() const { return m_work < kWork && m_wall < kWait; }
    std::string figures() const {
        // Whole-number division drops the fraction: 99,999 microseconds print as 99 ms.
        return "longest turn: " + std::to_string(m_work.count() / 1000) + " ms working, " +
               std::to_string(m_wall.count() / 1000) + " ms on the clock";
    }

  private:
    // Processor time of the calling thread alone, so work done on other threads is left out. Both
    // readings of a step must therefore come from the same thread.
    static Duration threadTime() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) +
               std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(now.tv_nsec));
    }

    // Held by reference, so the harness must outlive the clock.
    ModelHarness& m_h;
    Duration m_work{};
    Duration m_wall{};
};

QAbstractItemView* foundList(SiteGrabberSheet& sheet) {
    // findChild gives null when no such child exists, so callers assert on the result before using
    // it.
    return sheet.findChild<QAbstractItemView*>("foundList");
}

TEST(SiteGrabberSheetTexts, ExtensionsAndNames) {
    // Case is folded, a leading dot is dropped, and spaces, commas and semicolons all separate.
    // The empty pieces left by ",," add nothing to the set.
    EXPECT_EQ(SiteGrabberSheet::parseExtensions(".ZIP; Pdf mp4,,"),
              (std::set<std::string>{"zip", "pdf", "mp4"}));
    EXPECT_TRUE(SiteGrabberSheet::parseExtensions("  , ;").empty());
    // The escapes are decoded as UTF-8: %C3%A9 is the two-byte form of é and %20 is a space. A
    // lone %FF can't occur in UTF-8, which is the case that follows.
    EXPECT_EQ(FoundFilesModel::displayName(*Url::parse("http://h.org/d/caf%C3%A9%20x.zip")),
              "café x.zip");
    // Escapes that do not decode to text are shown as written.
    EXPECT_EQ(FoundFilesModel::displayName(*Url::parse("http://h.org/d/%FF.zip")), "%FF.zip");
}

TEST(SiteGrabberSheetTexts, OutcomeToastCountsOnlyWhatWasAdded) {
    ScopedLanguage english{Language::english};
    struct Case {
        // The three numbers are files added, files already listed and files failed, in that order.
        SiteGrabberSheet::Outcome outcome;
        Toast::Kind kind;
        std::string text;
    };
    // The tail with the other two counts appears once either is above zero. A failure makes the
    // toast an error even when files were added, as in {2, 1, 1}; with no failure, adding nothing
    // makes it plain information, as in {0, 2, 0}.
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
    // The two pages cover a link filtered out by its extension (notes.txt), a page to follow
    // (sub/) and, on that page, a relative link that climbs back up: ../d.zip becomes /d.zip.
    server.addResource("/", page(R"(<a href="a.zip">a</a> <a href="b.pdf">b</a>
        <a href="notes.txt">t</a> <a href="sub/">more</a>)"));
    server.addResource("/sub/", page(R"(<a href="../d.zip">d</a> <a href="e.mp3">e</a>)"));
    // The trailing slash is cut off so that the paths compared below keep their leading one.
    const std::string base = server.url("/").substr(0, server.url("/").size() - 1);

    ModelHarness h;
    ScopedLanguage english{Language::english};
    KestoSettings settings = h.settings();
    // Set before build takes the settings, because the end of this test reads the usage counts.
    settings.shareUsage = true;
    AppModel& model = h.build({}, settings);
    SiteGrabberSheet sheet(model.parts(), nullptr);
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Start");
    setStart(sheet, server.url("/"));
    sheet.run();
    // run() only starts the crawl; the sheet counts as running at once, before any loop has
    // turned.
    EXPECT_TRUE(sheet.running());
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Stop");
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_TRUE(sheet.done());
    EXPECT_FALSE(sheet.failure().has_value());
    // The start page and /sub/ are the pages; the linked files are not counted among them.
    EXPECT_EQ(sheet.pages(), 2);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Order matters in this comparison: the start page's files come first, in link order, then
    // those of the page below it. Each file carries the page that linked to it.
    EXPECT_EQ(
        pairs(sheet, base),
        (Pairs{{"/a.zip", "/"}, {"/b.pdf", "/"}, {"/d.zip", "/sub/"}, {"/sub/e.mp3", "/sub/"}}));
    // Files arrive already picked, which is why the main button offers the download without any
    // ticking.
    EXPECT_EQ(sheet.pickedCount(), 4u);
    EXPECT_EQ(sheet.summaryText().toStdString(), "4 files found · 4 selected");
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Download 4 files");

    // Narrower options: the second run's list replaces the first's.
    sheet.findChild<QLineEdit*>("extensionsField")->setText("zip");
    sheet.run();
    // The old list is gone as soon as the new run starts, so results of two runs never mix in the
    // sheet.
    EXPECT_TRUE(sheet.found().empty());
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_EQ(pairs(sheet, base), (Pairs{{"/a.zip", "/"}, {"/d.zip", "/sub/"}}));

    // With nothing picked the main button goes back to starting a crawl. pickAll then restores the
    // two files that the adding below needs.
    sheet.pickNone();
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Start");
    sheet.pickAll();

    // One file is already listed and one cannot be probed: the toast says so.
    h.manager().add({.url = *Url::parse(base + "/d.zip"), .force = true}, [](AddResult) {});
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(10, "d.zip"));
    h.loop.runPending();
    sheet.addPicked();
    // The sheet is accepted before the outcome is known; the toast is read only after the last
    // probe has been answered.
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    h.loop.runPending();
    // Two files were picked but just one new probe appears, for a.zip: the listed d.zip is not
    // probed again. Refusing call 1 gives 0 added, 1 already listed and 1 failed.
    ASSERT_EQ(h.prober->calls.size(), 2u);
    h.prober->answer(1, std::unexpected(TransferError::posix(ECONNREFUSED)));
    h.loop.runPending();
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error);
    EXPECT_EQ(model.toasts().toast()->text,
              "Added 0 files from the website — 1 already listed, 1 failed.");
    const auto counts = h.defaults.value(std::string(UsageCounter::countsKey));
    ASSERT_TRUE(counts && counts->contains("add.grab"));
    // One addPicked call with two files picked leaves the count at 1.
    EXPECT_EQ(counts->at("add.grab").get<int64_t>(), 1);
}

TEST(SiteGrabberSheetWithCore, AddsPickedFilesWithTheirPages) {
    test::FaultServer server;
    server.addResource("/", page(R"(<a href="x/one.zip">1</a>)"));
    ModelHarness h;
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    setStart(sheet, server.url("/"));
    // The same action is used twice in this test: here, with nothing picked, it starts the crawl,
    // and later, with a file picked, it adds.
    sheet.mainAction();
    ASSERT_TRUE(waitForCrawl(h, sheet));
    ASSERT_EQ(sheet.found().size(), 1u);
    sheet.mainAction();  // with files picked: add them
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(10, "one.zip"));
    h.loop.runPending();
    ASSERT_EQ(h.manager().items().size(), 1u);
    // The download keeps the address of the page that held the link, not just that of the file.
    EXPECT_EQ(h.manager().items()[0].sourcePage, Url::parse(server.url("/")));
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::ok);
    // The expected text goes through L like the sheet's own, so this check doesn't depend on which
    // language is set.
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
    // Timing starts before the stop is asked for. The limit is meant to catch a stop that waits
    // for the silent server instead of abandoning the fetch.
    const auto start = std::chrono::steady_clock::now();
    sheet.mainAction();
    // stopped() is true straight away, while the crawl itself may still need loop turns to wind
    // down; hence the wait that follows.
    EXPECT_TRUE(sheet.stopped());
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(5s));
    EXPECT_TRUE(sheet.done());
    // A stop by the user is not a failure: the sheet ends as done, with its own summary text.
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
    // No resource was added to the server, so this address answers with 404, the code expected in
    // the message.
    setStart(sheet, server.url("/missing"));
    sheet.run();
    ASSERT_TRUE(waitForCrawl(h, sheet));
    EXPECT_EQ(sheet.failure(), L("Trang không mở được (mã HTTP %@).", 404));
    EXPECT_TRUE(sheet.found().empty());
}

TEST(SiteGrabberSheetView, StartFieldFromTheClipboardAndItsCheck) {
    ModelHarness h;
    // Copied before the sheet is built, since the start field is filled during construction. Of
    // the two links in the text, the first is taken.
    h.desktop.copy("see http://127.0.0.1:9/dir/ and https://127.0.0.1:9/other");
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    auto* start = sheet.findChild<QLineEdit*>("startField");
    EXPECT_EQ(start->text().toStdString(), "http://127.0.0.1:9/dir/");
    h.desktop.copy("no links");
    // A second sheet is needed because the first one already holds an address. Without a link on
    // the clipboard the field stays empty and the button disabled.
    SiteGrabberSheet empty(model.parts(), nullptr);
    EXPECT_TRUE(empty.findChild<QLineEdit*>("startField")->text().isEmpty());
    auto* button = empty.findChild<QPushButton*>("mainButton");
    EXPECT_FALSE(button->isEnabled());
    // Some text is not enough: a path without a scheme and host keeps the button disabled.
    empty.findChild<QLineEdit*>("startField")->setText("/just/a/path");
    EXPECT_FALSE(button->isEnabled());
    empty.findChild<QLineEdit*>("startField")->setText("http://127.0.0.1:9/");
    EXPECT_TRUE(button->isEnabled());
}

// A site that lists thousands of files: the result shows, and the user picks,
// narrows and adds, while the application keeps answering.
TEST(SiteGrabberSheetScale, ALargeResultKeepsTheAppAnswering) {
    // Smallest first: a cost that grows faster than the list shows there
    // already, before the large case would hold the test for minutes.
    for (const int count : {2'000, 20'000}) {
        SCOPED_TRACE(count);
        test::FaultServer server;
        server.addResource("/", fileIndex(count));
        ModelHarness h;
        AppModel& model = h.build();
        SiteGrabberSheet sheet(model.parts(), nullptr);
        sheet.show();
        // A new clock for each size, made after the sheet is shown, so building and first showing
        // the window are not measured.
        TurnClock clock(h);
        setStart(sheet, server.url("/"));
        // Starting the crawl also happens on the main thread, so it is timed like any other step.
        clock.step([&] { sheet.run(); });
        ASSERT_TRUE(clock.turnUntil([&] { return !sheet.running(); }));
        ASSERT_EQ(sheet.found().size(), static_cast<size_t>(count));
        EXPECT_EQ(sheet.pickedCount(), static_cast<size_t>(count));
        EXPECT_TRUE(clock.answering()) << "showing the result, " << clock.figures();

        QAbstractItemView* list = foundList(sheet);
        ASSERT_NE(list, nullptr);
        clock.step([&] { sheet.pickNone(); });
        // The extra turn times the updates and repainting that the change queued, which the call
        // itself would not show.
        clock.turn();
        EXPECT_EQ(sheet.pickedCount(), 0u);
        clock.step([&] { sheet.pickAll(); });
        clock.turn();
        EXPECT_EQ(sheet.pickedCount(), static_cast<size_t>(count));
        list->setFocus();
        // Three rows are unticked: the first, the last, and one a page above the last. A page is
        // shorter than the list, so they are different rows, and 2,000 picks become 1,997.
        for (const Qt::Key key : {Qt::Key_Home, Qt::Key_Space, Qt::Key_End, Qt::Key_Space,
                                  Qt::Key_PageUp, Qt::Key_Space}) {
            clock.step([&] { QTest::keyClick(list, key); });
            clock.turn();
        }
        EXPECT_EQ(sheet.pickedCount(), static_cast<size_t>(count - 3));
        EXPECT_TRUE(clock.answering()) << "choosing, " << clock.figures();

        // Narrowed to one kind: a new crawl replaces the list.
        sheet.findChild<QLineEdit*>("extensionsField")->setText("pdf");
        clock.step([&] { sheet.run(); });
        ASSERT_TRUE(clock.turnUntil([&] { return !sheet.running(); }));
        // Half the links are .pdf: 1,000 of 2,000, then 10,000 of 20,000.
        EXPECT_EQ(sheet.found().size(), static_cast<size_t>(count / 2));
        EXPECT_TRUE(clock.answering()) << "narrowing, " << clock.figures();
        sheet.findChild<QLineEdit*>("extensionsField")->setText("zip, pdf");
        clock.step([&] { sheet.run(); });
        ASSERT_TRUE(clock.turnUntil([&] { return !sheet.running(); }));
        // Searching for both kinds again brings back the whole list with everything picked, so the
        // adding below is measured at full size.
        ASSERT_EQ(sheet.pickedCount(), static_cast<size_t>(count));

        clock.step([&] { sheet.addPicked(); });
        clock.turn();
        EXPECT_EQ(sheet.result(), QDialog::Accepted);
        EXPECT_FALSE(h.prober->calls.empty());
        // Unlike the checks before it, this one ends the test, so a failure at 2,000 files skips
        // the 20,000 case. The clock still holds the maxima of the earlier stages, so slowness in
        // those stops it here too.
        ASSERT_TRUE(clock.answering()) << "adding, " << clock.figures();
        // Stores the timing in the test report under a key for each size, such as files2000, even
        // when the test passes.
        RecordProperty("files" + std::to_string(count), clock.figures());
    }
}

// Rows are reached and ticked from the keyboard, and a screen reader hears
// each file with its tick.
TEST(SiteGrabberSheetView, RowsAnswerTheKeyboardAndScreenReaders) {
    test::FaultServer server;
    server.addResource("/", page(R"(<a href="a.zip">a</a> <a href="b%20c.pdf">b</a>
        <a href="d.mp3">d</a>)"));
    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build();
    SiteGrabberSheet sheet(model.parts(), nullptr);
    sheet.show();
    setStart(sheet, server.url("/"));
    sheet.run();
    ASSERT_TRUE(waitForCrawl(h, sheet));
    QCoreApplication::processEvents();
    QAbstractItemView* list = foundList(sheet);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(sheet.pickedCount(), 3u);

    // Qt owns the returned interface, so the test must not delete it.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->text(QAccessible::Name).toStdString(), "Files found");
    // Reads a row as a screen reader would: its name and whether it is ticked. A missing row gives
    // an empty name and false, so a comparison fails instead of crashing.
    auto row = [&](int index) {
        QAccessibleInterface* cell = view->child(index);
        return std::pair{cell ? cell->text(QAccessible::Name).toStdString() : std::string(),
                         cell && cell->state().checkable && cell->state().checked};
    };

    // Tab reaches the list from the buttons above it, on its first row;
    // Space ticks the current row and the arrows move between rows.
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    auto* none = sheet.findChild<QPushButton*>("noneButton");
    none->setFocus();
    QTest::keyClick(none, Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    EXPECT_EQ(list->currentIndex().row(), 0);
    // Down moves from row 0 to row 1 and Space unticks it, leaving 2 of 3 picked. The same row is
    // ticked again further down.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.pickedCount(), 2u);
    EXPECT_EQ(sheet.summaryText().toStdString(), "3 files found · 2 selected");
    EXPECT_EQ(sheet.mainButtonText().toStdString(), "Download 2 files");
    using Row = std::pair<std::string, bool>;
    EXPECT_EQ(row(0), (Row{"a.zip", true}));
    EXPECT_EQ(row(1), (Row{"b c.pdf", false}));
    EXPECT_EQ(row(2), (Row{"d.mp3", true}));
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(sheet.pickedCount(), 3u);

    // A click on a row ticks it too.
    const QRect third = list->visualRect(list->model()->index(2, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third.center());
    EXPECT_EQ(sheet.pickedCount(), 2u);
    EXPECT_EQ(row(2), (Row{"d.mp3", false}));
}

// Return in the start field starts a crawl while nothing is picked, or when
// the address is no longer the one the picked files came from; with the
// files of that address picked, Return adds them.
TEST(SiteGrabberSheetView, ReturnKey) {
    test::FaultServer server;
    server.addResource("/", page(R"(<a href="a.zip">a</a> <a href="b.zip">b</a>)"));
    server.addResource(
        "/other/", page(R"(<a href="c.zip">c</a> <a href="d.zip">d</a> <a href="e.zip">e</a>)"));
    struct Case {
        const char* name;
        // The text in the start field when Return is pressed; any earlier crawl used the server's
        // root page.
        std::string start;
        bool crawledBefore;  // a finished crawl with its files picked
        bool pickNone;
        const char* field;
        bool crawls;
        bool adds;
        size_t found;  // by the crawl Return starts
    };
    const Case cases[] = {
        {"address", server.url("/"), false, false, "startField", true, false, 2},
        {"no host", "/just/a/path", false, false, "startField", false, false, 0},
        {"after unticking all", server.url("/"), true, true, "startField", true, false, 2},
        {"files picked", server.url("/"), true, false, "extensionsField", false, true, 0},
        {"files picked, address", server.url("/"), true, false, "startField", false, true, 0},
        {"files picked, a new address", server.url("/other/"), true, false, "startField", true,
         false, 3},
        {"files picked, the address made invalid", "https://", true, false, "startField", false,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case keeps the probe calls counted from zero; the server is
        // shared.
        ModelHarness h;
        AppModel& model = h.build();
        SiteGrabberSheet sheet(model.parts(), nullptr);
        sheet.show();
        setStart(sheet, server.url("/"));
        if (c.crawledBefore) {
            sheet.run();
            ASSERT_TRUE(waitForCrawl(h, sheet));
            ASSERT_EQ(sheet.pickedCount(), 2u);
        }
        if (c.pickNone) {
            sheet.pickNone();
        }
        setStart(sheet, c.start);
        auto* field = sheet.findChild<QLineEdit*>(c.field);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        // Checked before any loop turns, so the key press itself must have started the crawl.
        EXPECT_EQ(sheet.running(), c.crawls);
        // A dialog's result is Rejected until it is accepted, so this also proves that cases that
        // should not add leave the sheet open to further use.
        EXPECT_EQ(sheet.result() == QDialog::Accepted, c.adds);
        if (c.crawls) {
            ASSERT_TRUE(waitForCrawl(h, sheet));
            EXPECT_EQ(sheet.found().size(), c.found);
        }
        h.loop.runPending();
        // Adding sends one probe for each of the two picked files. A crawl alone sends none.
        EXPECT_EQ(h.prober->calls.size(), c.adds ? 2u : 0u);
    }
}

TEST(SiteGrabberSheetView, DepthStepperReadsAsOneSentence) {
    ModelHarness h;
    AppModel& model = h.build();
    ScopedLanguage english{Language::english};
    SiteGrabberSheet sheet(model.parts(), nullptr);
    auto* depth = sheet.findChild<QSpinBox*>("depthStepper");
    ASSERT_NE(depth, nullptr);
    // Only 1 takes the singular; 0 is worded as a plural.
    const std::pair<int, const char*> cases[] = {
        {1, "Depth: 1 level"}, {0, "Depth: 0 levels"}, {2, "Depth: 2 levels"}};
    for (const auto& [value, sentence] : cases) {
        depth->setValue(value);
        // A spin box's text() includes its prefix and suffix, so the full sentence is compared.
        // The accessible name has to follow each change of value as well.
        EXPECT_EQ(depth->text().toStdString(), sentence);
        EXPECT_EQ(depth->accessibleName().toStdString(), sentence);
    }
}

}  // namespace
}  // namespace kesto
