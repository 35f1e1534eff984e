#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/preview_window.h"
#include "app/window/row_heights.h"
#include "app/window/row_layout.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// Every row's height, position and the row at its first and last pixel
// against a plain list of heights.
void expectRows(const RowHeights& heights, const std::vector<int>& plain, const std::string& step) {
    ASSERT_EQ(heights.count(), static_cast<int>(plain.size())) << step;
    int64_t top = 0;
    for (size_t row = 0; row < plain.size(); ++row) {
        const int r = static_cast<int>(row);
        ASSERT_EQ(heights.top(r), top) << step << " row " << row;
        ASSERT_EQ(heights.height(r), plain[row]) << step << " row " << row;
        ASSERT_EQ(heights.rowAt(top), r) << step << " row " << row;
        ASSERT_EQ(heights.rowAt(top + plain[row] - 1), r) << step << " row " << row;
        top += plain[row];
    }
    EXPECT_EQ(heights.total(), top) << step;
    EXPECT_EQ(heights.rowAt(top), -1) << step;
    EXPECT_EQ(heights.rowAt(-1), -1) << step;
}

// The tree of partial sums against a plain list of heights, through every
// kind of change.
TEST(RowHeightsTest, PositionsAndRowsAtPositionsFollowEveryChange) {
    std::mt19937 random(7);
    std::vector<int> plain;
    RowHeights heights;
    auto check = [&](const std::string& step) { expectRows(heights, plain, step); };
    check("empty");
    for (int i = 0; i < 37; ++i) {
        plain.push_back(1 + static_cast<int>(random() % 90));
    }
    heights.assign(plain);
    check("assign");
    for (int i = 0; i < 40; ++i) {
        const int row = static_cast<int>(random() % plain.size());
        const int height = 1 + static_cast<int>(random() % 200);
        switch (i % 3) {
            case 0:
                plain[static_cast<size_t>(row)] = height;
                heights.set(row, height, true);
                EXPECT_TRUE(heights.measured(row));
                break;
            case 1:
                plain.insert(plain.begin() + row, height);
                heights.insert(row, height);
                EXPECT_FALSE(heights.measured(row));
                break;
            default:
                plain.erase(plain.begin() + row);
                heights.remove(row);
                break;
        }
        check("change " + std::to_string(i));
    }
}

// A batch of rows coming in one by one into a long list, some measured on
// the way, builds the index of positions once, when a position is next
// asked for, not once a row; the positions then are those of the plain list.
TEST(RowHeightsTest, ABatchOfInsertionsBuildsThePositionsOnce) {
    std::vector<int> plain(100000, 40);
    RowHeights heights;
    heights.assign(plain);
    ASSERT_EQ(heights.total(), int64_t{4000000});
    const int64_t before = heights.rebuilds();
    for (int i = 0; i < 1000; ++i) {
        const int row = (i * 7919) % (static_cast<int>(plain.size()) + 1);
        plain.insert(plain.begin() + row, 30 + i % 50);
        heights.insert(row, 30 + i % 50);
        if (i % 3 == 0) {
            plain[static_cast<size_t>(row)] = 90;
            heights.set(row, 90, true);
        }
        if (i % 10 == 9) {
            plain.erase(plain.begin() + row / 2);
            heights.remove(row / 2);
        }
    }
    int64_t top = 0;
    for (size_t row = 0; row < plain.size(); ++row) {
        const int r = static_cast<int>(row);
        ASSERT_EQ(heights.top(r), top) << "row " << row;
        ASSERT_EQ(heights.rowAt(top + plain[row] - 1), r) << "row " << row;
        top += plain[row];
    }
    EXPECT_EQ(heights.total(), top);
    EXPECT_EQ(heights.rebuilds() - before, 1);
}

// A large removal comes as runs of rows, top run first, each numbered as
// the rows stand when it comes; a run above the last (a removal of its own)
// may follow. Positions and counts are those of the plain list after every
// run, and the runs of one removal cost about one pass over the rows, where
// taking each out of the vectors at once moves every row below it.
TEST(RowHeightsTest, RunsRemovedTopDownGoInOnePass) {
    std::vector<int> plain(100000);
    for (size_t row = 0; row < plain.size(); ++row) {
        plain[row] = 20 + static_cast<int>(row % 37);
    }
    RowHeights heights;
    heights.assign(plain);
    // Measured, and kept by the removal below as the second row.
    heights.set(8, 99, true);
    plain[8] = 99;
    auto check = [&](const std::string& step) { expectRows(heights, plain, step); };
    const auto cpuMs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    // The yardstick: rows set and their positions built, once.
    double onePass = 0;
    for (int i = 0; i < 3; ++i) {
        RowHeights other;
        const double before = cpuMs();
        other.assign(plain);
        ASSERT_GT(other.total(), 0);
        const double took = cpuMs() - before;
        onePass = onePass == 0 ? took : std::min(onePass, took);
    }
    // Seven rows of every ten go, in runs of seven, each numbered as the rows
    // stand after the runs above it; the rows kept between the runs keep
    // their heights. The first read takes them all out.
    std::vector<int> kept;
    for (size_t row = 0; row < plain.size(); ++row) {
        if (row % 10 >= 7) {
            kept.push_back(plain[row]);
        }
    }
    const double before = cpuMs();
    for (int run = 0; run < static_cast<int>(plain.size()) / 10; ++run) {
        heights.remove(3 * run, 3 * run + 6);
    }
    ASSERT_EQ(heights.height(5), kept[5]);
    const double removing = cpuMs() - before;
    plain = kept;
    check("runs of seven");
    EXPECT_LT(removing, 20 * onePass) << "one pass: " << onePass << " ms";
    EXPECT_EQ(heights.height(1), 99);
    EXPECT_TRUE(heights.measured(1));
    EXPECT_FALSE(heights.measured(2));

    // A run below, then one above it: the first waits, the second is a
    // removal of its own; then single rows from the bottom up.
    heights.remove(20, 24);
    plain.erase(plain.begin() + 20, plain.begin() + 25);
    EXPECT_EQ(heights.count(), static_cast<int>(plain.size()));
    heights.remove(3, 4);
    plain.erase(plain.begin() + 3, plain.begin() + 5);
    EXPECT_EQ(heights.count(), static_cast<int>(plain.size()));
    for (int row = static_cast<int>(plain.size()) - 1; row > static_cast<int>(plain.size()) - 50;
         row -= 7) {
        heights.remove(row);
        plain.erase(plain.begin() + row);
    }
    check("a run above the last, then single rows");
    heights.remove(0, static_cast<int>(plain.size()) - 1);
    plain.clear();
    check("all");
}

DownloadItem failedWith(ModelHarness& h, const std::string& name, double created,
                        const std::string& message) {
    auto made = h.item(name, DownloadState::failed, created);
    made.totalBytes = 1000;
    made.segments = {Segment{0, 999, 400}};
    made.errorMessage = message;
    return made;
}

const std::string kLongMessage =
    "The server closed the connection in the middle of the transfer and then refused every "
    "new attempt for a long while, so the download stopped here; try again later or ask the "
    "site for another link that still works, or wait until the site's owners have repaired "
    "whatever it is that keeps their server from answering the requests this program makes";

// The height of a row whose status place is `lines` high, kept to whole
// points as the list keeps it.
int heightWith(bool bar, int lines) {
    return RowLayout::itemHeight(bar, std::ceil(RowLayout::statusHeightOf(lines)));
}

// What a row needs on its own at the list's width.
int naturalHeight(DownloadListView& view, int row) {
    const DownloadItem* item = view.listModel().item(row);
    const RowLayout layout(QRect(0, 0, view.viewport()->width(), 0), *item,
                           view.listModel().speed(item->id), canPreview(*item));
    return heightWith(layout.bar.has_value(), layout.statusLines);
}

// Rows are as tall as their texts: a finished row has no bar, and a long
// message wraps over up to four lines; the rows still tile the list.
TEST(DownloadListHeightsTest, EachRowIsAsTallAsItsStatus) {
    ModelHarness h;
    ScopedLanguage language{Language::english};
    auto paused = h.item("paused.bin", DownloadState::paused, 30);
    paused.totalBytes = 1000;
    paused.segments = {Segment{0, 999, 100}};
    auto done = h.item("done.bin", DownloadState::completed, 20);
    done.totalBytes = 1000;
    done.segments = {Segment{0, 999, 1000}};
    AppModel& model =
        h.build({paused, done,
                 failedWith(h, "failed.bin", 10, kLongMessage + " " + kLongMessage + " The end.")});
    DownloadListView view(model.parts());
    view.resize(700, 600);
    view.show();
    QApplication::processEvents();
    const auto row = [&](const DownloadItem& item) {
        return view.listModel().index(*model.list().row(item.id));
    };
    const int plain = view.visualRect(row(paused)).height();
    const QModelIndex failed = view.listModel().index(*model.list().row(model.list().ids()[2]));
    EXPECT_LT(view.visualRect(row(done)).height(), plain);
    const auto layout = view.layoutAt(failed);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->statusLines, 4) << layout->statusText.toStdString();
    // Too long for four lines: shortened in the middle, both ends kept.
    EXPECT_TRUE(layout->statusText.startsWith(QStringLiteral("The server closed")));
    EXPECT_TRUE(layout->statusText.endsWith(QStringLiteral("The end.")));
    EXPECT_TRUE(layout->statusText.contains(QChar(0x2026)));
    EXPECT_EQ(view.visualRect(failed).height() - plain, heightWith(true, 4) - heightWith(true, 1));
    int bottom = 0;
    for (int r = 0; r < 3; ++r) {
        const QRect rect = view.visualRect(view.listModel().index(r));
        EXPECT_EQ(rect.top(), bottom) << r;
        EXPECT_EQ(rect.height(), naturalHeight(view, r)) << r;
        EXPECT_EQ(view.indexAt(QPoint(10, rect.bottom())).row(), r);
        bottom = rect.bottom() + 1;
    }
    EXPECT_FALSE(view.indexAt(QPoint(10, bottom + 1)).isValid());
}

// A list far longer than the screen: rows out of view are only estimated,
// yet wherever the list is scrolled the rows shown have their real heights,
// the content moves by what was scrolled, and the last row can be reached.
TEST(DownloadListHeightsTest, ScrollingMeasuresRowsWithoutMovingWhatIsShown) {
    ModelHarness h;
    ScopedLanguage language{Language::english};
    std::vector<DownloadItem> many;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        if (i % 3 == 0) {
            many.push_back(failedWith(h, name, i, kLongMessage));
        } else {
            auto made = h.item(name, DownloadState::paused, i);
            made.totalBytes = 1000;
            made.segments = {Segment{0, 999, 10}};
            many.push_back(made);
        }
    }
    AppModel& model = h.build(many);
    DownloadListView view(model.parts());
    view.resize(700, 500);
    view.show();
    QApplication::processEvents();
    QScrollBar* bar = view.verticalScrollBar();
    auto shownAreMeasured = [&](const std::string& where) {
        for (int y = 0; y < view.viewport()->height(); y += 20) {
            const QModelIndex index = view.indexAt(QPoint(10, y));
            ASSERT_TRUE(index.isValid()) << where << " y " << y;
            EXPECT_EQ(view.visualRect(index).height(), naturalHeight(view, index.row()))
                << where << " row " << index.row();
            EXPECT_TRUE(view.visualRect(index).contains(QPoint(10, y))) << where;
        }
    };
    shownAreMeasured("top");

    // Jump into the middle, then scroll back up past rows never seen.
    bar->setValue(bar->maximum() / 2);
    QApplication::processEvents();
    shownAreMeasured("middle");
    for (int step = 0; step < 6; ++step) {
        const QModelIndex top = view.indexAt(QPoint(10, 0));
        const QModelIndex next = view.listModel().index(top.row() + 1);
        const int before = view.visualRect(next).top();
        bar->setValue(bar->value() - 70);
        QApplication::processEvents();
        EXPECT_EQ(view.visualRect(next).top(), before + 70) << "step " << step;
        shownAreMeasured("up " + std::to_string(step));
    }

    // The end of the list, by the keyboard: the last row is whole.
    ASSERT_TRUE(view.move(-1));
    QApplication::processEvents();
    const QRect last = view.visualRect(view.listModel().index(model.list().size() - 1));
    EXPECT_EQ(last.bottom(), view.viewport()->height() - 1);
    EXPECT_EQ(bar->value(), bar->maximum());
    shownAreMeasured("end");
}

// A row keeps the height of its tallest status at a width, so it does not
// jump when its text switches to a shorter form; another width starts over.
TEST(DownloadListHeightsTest, ARowKeepsItsTallestStatusUntilTheWidthChanges) {
    ModelHarness h;
    ScopedLanguage language{Language::english};
    auto made = h.item("running.bin", DownloadState::paused, 1);
    made.totalBytes = 50'000'000;
    made.acceptsRanges = true;
    made.segments = {Segment{0, 49'999'999, 0}};
    AppModel& model = h.build({made});
    h.manager().resume(made.id, false);
    h.loop.runPending();
    auto downloader = h.factory->of(made.id);
    ASSERT_TRUE(downloader);
    DownloadItem report = downloader->item;
    report.state = DownloadState::downloading;
    report.segments = {Segment{0, 49'999'999, 1'200'000}};
    downloader->report(report, 1'200'000);
    h.loop.advance(std::chrono::seconds(1));
    const DownloadItem& running = *model.item(made.id);
    const auto found = model.manager().live().find(made.id);
    ASSERT_NE(found, model.manager().live().end());
    const double speed = found->second.speed.value_or(0);
    ASSERT_GT(speed, 1);

    // A width where the figures with the time left wrap and the plain sizes
    // fit on one line.
    int width = 0;
    for (int w = 300; w < 900 && width == 0; ++w) {
        const RowLayout moving(QRect(0, 0, w, 0), running, speed, false);
        const RowLayout still(QRect(0, 0, w, 0), running, 0.0, false);
        if (moving.statusLines == 2 && still.statusLines == 1) {
            width = w;
        }
    }
    ASSERT_GT(width, 0);
    DownloadListView view(model.parts());
    view.show();
    view.resize(width, 400);
    QApplication::processEvents();
    ASSERT_EQ(view.viewport()->width(), width);
    const QModelIndex index = view.listModel().index(0);
    const int tall = view.visualRect(index).height();
    ASSERT_EQ(tall, naturalHeight(view, 0));

    // The transfer stalls: the speed falls and the short text fits a line.
    for (int second = 0; second < 30 && naturalHeight(view, 0) == tall; ++second) {
        h.loop.advance(std::chrono::seconds(1));
        QApplication::processEvents();
    }
    ASSERT_LT(naturalHeight(view, 0), tall);
    EXPECT_EQ(view.visualRect(index).height(), tall);

    // Two points wider: measured afresh.
    view.resize(width + 2 + (view.width() - view.viewport()->width()), 400);
    QApplication::processEvents();
    ASSERT_EQ(view.viewport()->width(), width + 2);
    EXPECT_EQ(view.visualRect(index).height(), naturalHeight(view, 0));
    EXPECT_LT(view.visualRect(index).height(), tall);
}

}  // namespace
}  // namespace kesto
