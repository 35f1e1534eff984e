/*
 * Drives the detail panel by changing the selection in the model's interface state and reads back
 * its titles, facts, buttons and checksum box. The first tests cover what the panel offers for an
 * item's state, size and source page, how it fits its column, and that its widgets survive a
 * change of item. The checksum tests hash real files on a background thread, so they pump the Qt
 * event loop under a real-time limit until the outcome arrives. Files to be hashed are written
 * before the box is started, and a completed item without one exercises the failure path.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <fstream>

#include "app/kit/fmt.h"
#include "app/model/interface_state.h"
#include "app/window/checksum_box.h"
#include "app/window/detail_panel.h"
#include "support/fake_desktop.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Keeps the order of the keys, because the string lists are compared element by element and the
// order of the buttons and facts is part of what is checked.
QStringList texts(std::initializer_list<std::string> keys) {
    QStringList out;
    for (const std::string& key : keys) {
        out << QString::fromStdString(L(key));
    }
    return out;
}

TEST(DetailPanelSections, ByStateSizeAndSourcePage) {
    ModelHarness h;
    auto queued = h.item("q.zip", DownloadState::paused);
    queued.totalBytes = 1000;
    // Ends are inclusive: the first range has all 500 of its bytes, the second 100 of 500. The
    // item is paused, so its title later counts 0 running although one range is unfinished.
    queued.segments = {{0, 499, 500}, {500, 999, 100}};
    auto unknown = h.item("u.zip", DownloadState::paused);
    auto failedEmpty = h.item("f.zip", DownloadState::failed);
    failedEmpty.totalBytes = 1000;
    failedEmpty.errorMessage = "Máy chủ từ chối (403) — link cần đăng nhập hoặc đã hết hạn";
    auto expired = h.item("e.mp4", DownloadState::needsNewLink);
    expired.totalBytes = 10'000'000;
    // 3'000'000 of 10'000'000 bytes from the start are enough for the preview to be the main
    // action. The twin item below has only 10 bytes and gets the new-link action instead.
    expired.segments = {{0, 9'999'999, 3'000'000}};
    auto expiredEarly = h.item("e2.mp4", DownloadState::needsNewLink);
    expiredEarly.totalBytes = 10'000'000;
    expiredEarly.segments = {{0, 9'999'999, 10}};
    auto done = h.item("d.pdf", DownloadState::completed);
    done.totalBytes = 3;
    done.sourcePage = *Url::parse("https://127.0.0.1/page");
    auto scripted = h.item("s.pdf", DownloadState::completed);
    scripted.sourcePage = *Url::parse("ftp://127.0.0.1/page");

    AppModel& model =
        h.build({queued, unknown, failedEmpty, expired, expiredEarly, done, scripted});
    DetailPanel panel(model.parts());
    EXPECT_EQ(panel.shown(), std::nullopt);

    // The item is held by reference, so the items above must outlive the table. They are locals of
    // the same test and do.
    struct Case {
        const DownloadItem& item;
        bool connections;
        QStringList main;
        QStringList second;
    };
    const Case cases[] = {
        {queued, true, {}, texts({"Tải ngay", "Tải lại"})},
        {unknown, false, {}, texts({"Tải ngay", "Tải lại"})},
        {failedEmpty, false, {}, texts({"Tải lại"})},
        {expired, true, texts({"Xem khi đang tải"}), texts({"Tải lại"})},
        {expiredEarly, true, texts({"Lấy link mới…"}), texts({"Tải lại"})},
        {done, false, texts({"Mở tệp", "Hiện trong thư mục"}), texts({"Tải lại", "Trang gốc"})},
        // A page that is not a web page is listed but never opened.
        {scripted, false, texts({"Mở tệp", "Hiện trong thư mục"}), texts({"Tải lại"})},
    };
    // One panel goes through all the rows, so a button or section left over from the previous item
    // would fail the next row. The connections title appears just for the items that were given
    // ranges.
    for (const Case& c : cases) {
        model.ui().setSelection(c.item.id);
        ASSERT_TRUE(panel.shown().has_value());
        EXPECT_EQ(!panel.connectionsTitle().isEmpty(), c.connections) << c.item.fileName;
        EXPECT_EQ(panel.mainActions(), c.main) << c.item.fileName;
        EXPECT_EQ(panel.secondActions(), c.second) << c.item.fileName;
        EXPECT_EQ(panel.checksumBox() != nullptr, c.item.state == DownloadState::completed)
            << c.item.fileName;
    }

    model.ui().setSelection(unknown.id);
    EXPECT_EQ(panel.factValue(QString::fromStdString(L("Dung lượng"))).toStdString(),
              L("Máy chủ không báo"));
    EXPECT_FALSE(panel.factLabels().contains(QString::fromStdString(L("Trang gốc"))));
    model.ui().setSelection(queued.id);
    EXPECT_EQ(panel.connectionsTitle().toStdString(), L("Các luồng tải (%@ đang chạy)", 0));
    model.ui().setSelection(failedEmpty.id);
    // Compared with the item's errorText and not with the raw errorMessage, so the panel has to
    // show the text the item itself gives out.
    EXPECT_EQ(panel.errorShown().toStdString(), *failedEmpty.errorText());
    model.ui().setSelection(done.id);
    EXPECT_EQ(panel.factLabels(), texts({"Dung lượng", "Đã tải", "Tải nhiều luồng", "Lưu tại",
                                         "Thêm lúc", "Trang gốc", "Link"}));
    ASSERT_TRUE(panel.press(QString::fromStdString(L("Trang gốc"))));
    // The fake desktop records the address instead of opening a browser.
    EXPECT_EQ(h.desktop.openedUrls, std::vector<std::string>{"https://127.0.0.1/page"});
    model.ui().setSelection(std::nullopt);
    EXPECT_EQ(panel.shown(), std::nullopt);
}

// The panel is a fixed column: long button titles go on another line
// instead of pushing the content past its right edge.
TEST(DetailPanelSections, FitsItsColumnInEitherLanguage) {
    for (Language language : {Language::vietnamese, Language::english}) {
        ModelHarness h;
        // Set before the model and the panel are built, so that their texts are made in this
        // language. It ends with each pass of the loop.
        ScopedLanguage chosen{language};
        auto item =
            h.item("Bài giảng tuần 5 — Giải tích nâng cao (bản đầy đủ).mp4", DownloadState::paused);
        item.totalBytes = 1'200'000'000;
        item.acceptsRanges = true;
        item.segments = {{0, 599'999'999, 300'000'000}, {600'000'000, 1'199'999'999, 0}};
        item.sourcePage = *Url::parse("https://127.0.0.1/khoa-hoc/giai-tich/tuan-5?tab=video");
        AppModel& model = h.build({item});
        DetailPanel panel(model.parts());
        panel.setFixedSize(300, 720);
        panel.show();
        model.ui().setSelection(item.id);
        // Lets the pending layout work run, since the geometry read below is settled only after
        // that.
        QCoreApplication::processEvents();
        // Counted so that the loop can't pass by finding no visible button at all.
        int buttons = 0;
        for (QPushButton* button : panel.widget()->findChildren<QPushButton*>()) {
            if (button->isVisible()) {
                ++buttons;
                EXPECT_LE(button->geometry().right(), panel.viewport()->width())
                    << button->text().toStdString();
                // Never squeezed below its title.
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << button->text().toStdString();
            }
        }
        // The preview and the three small actions.
        EXPECT_EQ(buttons, 4);
        // Covers the labels as well as the buttons: a long file name or address that can't shrink
        // would raise this minimum above the column.
        EXPECT_LE(panel.widget()->minimumSizeHint().width(), panel.viewport()->width());
    }
}

TEST(DetailPanelSections, ARunningDownloadCountsItsUnfinishedRanges) {
    ModelHarness h;
    auto item = h.item("r.bin");
    AppModel& model = h.build({item});
    DetailPanel panel(model.parts());
    model.ui().setSelection(item.id);
    auto downloader = h.factory->of(item.id);
    ASSERT_NE(downloader, nullptr);
    DownloadItem report = downloader->with(DownloadState::downloading);
    // The first range is complete with 300 of 300 bytes; the others have 10 of 300 and 0 of 400.
    // That leaves two unfinished ranges and 300 + 10 + 0 = 310 bytes downloaded.
    report.segments = {{0, 299, 300}, {300, 599, 10}, {600, 999, 0}};
    downloader->report(report, 310);
    h.loop.runPending();
    EXPECT_EQ(panel.connectionsTitle().toStdString(), L("Các luồng tải (%@ đang chạy)", 2));
    EXPECT_EQ(panel.factValue(QString::fromStdString(L("Đã tải"))).toStdString(), Fmt::bytes(310));
    EXPECT_TRUE(panel.secondActions().isEmpty());
}

// The panel is made once and filled in: another item or state shows through
// the same widgets, so a button the user holds or has focused is never pulled
// away by an update.
TEST(DetailPanelSections, EveryItemIsShownThroughTheSameWidgets) {
    ModelHarness h;
    auto paused = h.item("p.zip", DownloadState::paused);
    paused.totalBytes = 1000;
    auto done = h.item("d.pdf", DownloadState::completed);
    AppModel& model = h.build({paused, done});
    DetailPanel panel(model.parts());
    // Uses isHidden because this panel is never shown: isVisible would be false for every button,
    // while isHidden tells whether the panel itself hid one.
    const auto shownButton = [&](const char* key) -> QPushButton* {
        for (QPushButton* button : panel.widget()->findChildren<QPushButton*>()) {
            if (!button->isHidden() && button->text() == QString::fromStdString(L(key))) {
                return button;
            }
        }
        return nullptr;
    };
    model.ui().setSelection(paused.id);
    // A QPointer turns null when its button is destroyed, so the test can tell a kept button from
    // a new one without touching freed memory.
    const QPointer<QPushButton> restart = shownButton("Tải lại");
    ASSERT_NE(restart, nullptr);

    model.ui().setSelection(done.id);
    EXPECT_EQ(shownButton("Tải lại"), restart.data());
    EXPECT_EQ(shownButton("Tải ngay"), nullptr);
    model.ui().setSelection(paused.id);
    // deleteLater only posts an event, and no event loop runs here to handle it. Sending those
    // events now destroys any button the panel discarded, which would leave restart null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(restart.isNull());
    EXPECT_EQ(shownButton("Tải lại"), restart.data());
}

// Pumps the virtual loop until the box settles, bounded in real time.
bool settle(ModelHarness& h, ChecksumBox& box) {
    // The hash runs on a real thread, which virtual time can't wait for, so both loops are pumped
    // against the wall clock. Any phase other than running counts as settled, a failure that ends
    // idle included, so callers still have to check which one it was.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        h.loop.runPending();
        if (box.phase() != ChecksumBox::Phase::running) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return false;
}

TEST(ChecksumBoxWithModel, KnownDigestsAndVerdicts) {
    ModelHarness h;
    auto item = h.item("abc.txt", DownloadState::completed);
    item.totalBytes = 3;
    std::filesystem::create_directories(h.downloads());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // hash reads them.
    std::ofstream(h.downloads() / "abc.txt") << "abc";
    auto missing = h.item("gone.txt", DownloadState::completed);
    AppModel& model = h.build({item, missing});
    DetailPanel panel(model.parts());
    model.ui().setSelection(item.id);
    ChecksumBox* box = panel.checksumBox();
    ASSERT_NE(box, nullptr);
    ASSERT_NE(box->computeButton(), nullptr);
    box->computeButton()->click();
    EXPECT_EQ(box->phase(), ChecksumBox::Phase::running);
    // No loop has been pumped since the click, so the progress is still at its starting value.
    EXPECT_EQ(box->progressText().toStdString(), L("Đang tính mã… %@%%", 0));
    ASSERT_TRUE(settle(h, *box));
    ASSERT_EQ(box->phase(), ChecksumBox::Phase::done);
    // The well-known digests of the three bytes "abc".
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(box->result()->sha256, sha);
    EXPECT_EQ(box->result()->md5, md5);

    struct Case {
        std::string pasted;
        std::optional<bool> verdict;
    };
    // The verdict has three outcomes: a match, a mismatch, or none when there is nothing to
    // compare. Letter case, spaces, colons, dashes and line breaks don't matter, and either digest
    // may match. Dropping the first digit of the MD5 leaves 31 digits, which is a mismatch, and so
    // is a digest with "sha256:" in front. "xyz" holds no hex digit and gets no verdict.
    const Case cases[] = {
        {"", std::nullopt},
        {"BA7816BF 8F01CFEA:414140DE-5DAE2223\nB00361A3 96177A9C B410FF61 F20015AD", true},
        {"90:01:50:98:3c:d2:4f:b0:d6:96:3f:7d:28:e1:7f:72", true},
        {"sha256:" + sha, false},
        {md5.substr(1), false},
        {"xyz", std::nullopt},
    };
    for (const Case& c : cases) {
        box->expectedField()->setText(QString::fromStdString(c.pasted));
        EXPECT_EQ(box->verdict(), c.verdict) << c.pasted;
        EXPECT_EQ(box->verdictText().isEmpty(), !c.verdict.has_value()) << c.pasted;
    }

    // An unreadable file ends idle with the reason under the button.
    model.ui().setSelection(missing.id);
    // The selection has changed, so the box is asked for again instead of using the first item's
    // pointer.
    box = panel.checksumBox();
    box->computeButton()->click();
    ASSERT_TRUE(settle(h, *box));
    EXPECT_EQ(box->phase(), ChecksumBox::Phase::idle);
    ASSERT_TRUE(box->error().has_value());
    // The button is still there after a failure, so the user can try again.
    EXPECT_NE(box->computeButton(), nullptr);
}

TEST(ChecksumBoxWithModel, SwitchingItemsWhileItRunsGivesFreshBoxes) {
    ModelHarness h;
    auto first = h.item("one.bin", DownloadState::completed);
    auto second = h.item("two.bin", DownloadState::completed);
    std::filesystem::create_directories(h.downloads());
    std::ofstream(h.downloads() / "one.bin") << std::string(1 << 20, 'x');
    std::ofstream(h.downloads() / "two.bin") << "two";
    AppModel& model = h.build({first, second});
    DetailPanel panel(model.parts());
    model.ui().setSelection(first.id);
    panel.checksumBox()->computeButton()->click();
    EXPECT_EQ(panel.checksumBox()->phase(), ChecksumBox::Phase::running);

    model.ui().setSelection(second.id);
    ChecksumBox* other = panel.checksumBox();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->phase(), ChecksumBox::Phase::idle);
    // Whatever the first run still posts lands nowhere.
    QElapsedTimer clock;
    clock.start();
    // Waits a fixed 300 ms because the test looks for something that must not happen. settle would
    // return at once here, as the new box is already idle.
    while (clock.elapsed() < 300) {
        h.loop.runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(panel.checksumBox()->phase(), ChecksumBox::Phase::idle);
    EXPECT_FALSE(panel.checksumBox()->result().has_value());

    // Going back doesn't bring the earlier run or its result back: the first item starts over with
    // an idle box.
    model.ui().setSelection(first.id);
    EXPECT_EQ(panel.checksumBox()->phase(), ChecksumBox::Phase::idle);
    EXPECT_FALSE(panel.checksumBox()->result().has_value());
}

// The hash runs at a lower priority than the interface; the work that the
// pool runs after it does not.
TEST(ChecksumBoxWithModel, TheHashLeavesNoPoolThreadLowered) {
    ModelHarness h;
    std::filesystem::create_directories(h.downloads());
    const std::filesystem::path file = h.downloads() / "big.bin";
    std::ofstream(file) << std::string(1 << 20, 'x');
    BackgroundWork work(h.qt, 1);
    test::FakeDesktop desktop;
    // Declared after the pool and the desktop it refers to, so it is destroyed before them.
    ChecksumBox box(file, work, desktop);
    // getpriority may return -1 as a real value, so errno is cleared first and decides whether the
    // call failed. 100 lies outside the range of nice values and marks a failure. On Linux the
    // value belongs to the calling thread, not to the whole process.
    auto nice = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? value : 100;
    };
    const int base = nice();
    box.run();
    std::optional<int> after;
    // Queued behind the hash, this job reports the priority of the pool thread it runs on. A
    // thread still lowered by the hash would give a higher nice value than base.
    auto next = work.run([nice](BackgroundWork::Job&) { return nice(); },
                         [&after](int value) { after = value; });
    QElapsedTimer clock;
    clock.start();
    while ((!after || box.phase() != ChecksumBox::Phase::done) && clock.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(box.phase(), ChecksumBox::Phase::done);
    // If the time runs out first, after is still empty, which differs from base and fails too.
    EXPECT_EQ(after, base);
}

}  // namespace
}  // namespace kesto
