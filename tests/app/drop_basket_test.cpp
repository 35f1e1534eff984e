/*
 * Checks the small panel that takes dropped links: which dropped data yields links, how a drop
 * event is answered, how the body's scale follows the target flag, where a round mask is cut, and
 * what the toggle stores. The link and mask rules are tested through static functions, so they
 * need no panel. The other tests build a model from a ModelHarness and read the effects from its
 * prober and its defaults. In each of them the harness is declared first, so it outlives the model
 * and the panel that use it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QVariantAnimation>

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <fstream>

#include "app/sheets/drop_basket.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// The content is nothing but the letter x, so a case that counts such a file as taken shows that
// linksIn goes by name, kind and size and does not look for a link inside. The stream closes on
// return, so the full size is on disk before the cases run.
void writeFile(const std::filesystem::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

QUrl fileUrl(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

TEST(DropBasketDrops, OnlyLinksAndSmallWeblocFilesAreTaken) {
    ModelHarness h;
    const auto dir = h.dir.path();
    writeFile(dir / "small.webloc", 200);
    // These two files sit on either side of the limit: 1048576 bytes is still taken, 1048577 is
    // not.
    writeFile(dir / "limit.webloc", 1 << 20);
    writeFile(dir / "big.webloc", (1 << 20) + 1);
    writeFile(dir / "notes.txt", 10);
    std::filesystem::create_directories(dir / "folder.webloc");
    // Opening a FIFO for reading blocks until a writer comes, so linksIn has to rule the pipe out
    // before it opens anything, or this test would hang. The ASSERT matters: without the pipe its
    // case would pass merely as a missing file.
    ASSERT_EQ(::mkfifo((dir / "pipe.webloc").c_str(), 0600), 0);

    struct Case {
        const char* name;
        QList<QUrl> urls;
        QString text;
        size_t taken;
    };
    // Each case gives either URLs or text, and the number of links expected from it. Of the three
    // URLs in the mixed case only the http and https ones count, which makes 2. Text counts as one
    // link when it is a link after the blanks and the line break around it are trimmed.
    const std::vector<Case> cases = {
        {"web link", {QUrl("http://127.0.0.1:1/a.zip")}, {}, 1},
        {"two links and a page of another scheme",
         {QUrl("https://127.0.0.1:1/a"), QUrl("ftp://127.0.0.1/b"), QUrl("http://127.0.0.1:1/c")},
         {},
         2},
        {"small webloc", {fileUrl(dir / "small.webloc")}, {}, 1},
        {"webloc of exactly 1 MiB", {fileUrl(dir / "limit.webloc")}, {}, 1},
        {"webloc over 1 MiB", {fileUrl(dir / "big.webloc")}, {}, 0},
        {"folder named .webloc", {fileUrl(dir / "folder.webloc")}, {}, 0},
        {"pipe named .webloc", {fileUrl(dir / "pipe.webloc")}, {}, 0},
        {"missing webloc", {fileUrl(dir / "gone.webloc")}, {}, 0},
        {"other file", {fileUrl(dir / "notes.txt")}, {}, 0},
        {"link as text", {}, "  https://127.0.0.1:1/t.zip \n", 1},
        {"words as text", {}, "not a link", 0},
    };
    for (const Case& c : cases) {
        QMimeData data;
        // Only the format a case names is set, so a text case reaches linksIn with no URL list and
        // a URL case with no text set beside it.
        if (!c.urls.isEmpty()) {
            data.setUrls(c.urls);
        }
        if (!c.text.isEmpty()) {
            data.setText(c.text);
        }
        EXPECT_EQ(DropBasket::linksIn(data).size(), c.taken) << c.name;
    }
}

// Drops as the window system delivers them, without a drag in progress.
struct DropTarget : DropBasket {
    using DropBasket::DropBasket;
    using DropBasket::dropEvent;
};

TEST(DropBasketDrops, AcceptedOnlyAsACopyAndOnlyWhenALinkWasTaken) {
    ModelHarness h;
    AppModel& model = h.build();
    DropTarget basket(model.parts());
    struct Case {
        const char* name;
        Qt::DropActions offered;
        QString link;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"copy or move offered", Qt::CopyAction | Qt::MoveAction, "http://127.0.0.1:1/a.zip", true},
        {"move only", Qt::MoveAction, "http://127.0.0.1:1/b.zip", false},
        {"no link", Qt::CopyAction, "hello", false},
    };
    size_t expectedProbes = 0;
    for (const Case& c : cases) {
        QMimeData data;
        data.setText(c.link);
        // The event keeps only a pointer to the data, so the data is declared before it and lives
        // longer. The point (46, 46) is the middle of the 92-pixel panel.
        QDropEvent drop(QPointF(46, 46), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
        // Where a move is offered, the event arrives proposing it, so the copy checked below can
        // only come from the basket's own answer. Accepting a move would tell the source that it
        // may delete its original.
        drop.setDropAction(Qt::MoveAction);
        basket.dropEvent(&drop);
        EXPECT_EQ(drop.isAccepted(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(drop.dropAction(), Qt::CopyAction) << c.name;
            ++expectedProbes;
        }
        // A taken link reaches the prober only through the loop, so the count is read after the
        // loop has run. The count adds up over the cases: 1 after the first, and still 1 after the
        // two refused drops.
        h.loop.runPending();
        EXPECT_EQ(h.prober->calls.size(), expectedProbes) << c.name;
    }
    EXPECT_FALSE(basket.target());
}

TEST(DropBasketLook, GrowsWhileTargetedAndSpringsBack) {
    ModelHarness h;
    AppModel& model = h.build();
    DropBasket basket(model.parts());
    // The animation is found by its object name and moved by setting its time, so the checks
    // depend on neither the clock nor a running event loop.
    auto* grow = basket.findChild<QVariantAnimation*>("grow");
    ASSERT_NE(grow, nullptr);
    EXPECT_DOUBLE_EQ(basket.scale(), 1.0);

    basket.setTarget(true);
    ASSERT_EQ(grow->state(), QAbstractAnimation::Running);
    grow->setCurrentTime(grow->duration() / 2);
    EXPECT_GT(basket.scale(), 1.0);
    EXPECT_LT(basket.scale(), 1.1);
    // Leaving half-way springs back from where the body is.
    const double halfway = basket.scale();
    // Turning back must start from the present scale. A restart from the full 1.1 would show as a
    // jump in the next check.
    basket.setTarget(false);
    EXPECT_DOUBLE_EQ(basket.scale(), halfway);
    // Setting the time to the full duration ends the animation at once, so the state and the final
    // scale can be read straight away.
    grow->setCurrentTime(grow->duration());
    EXPECT_EQ(grow->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(basket.scale(), 1.0);

    // The earlier pass was broken off half-way; this one runs to its end and must land on 1.1
    // exactly.
    basket.setTarget(true);
    grow->setCurrentTime(grow->duration());
    EXPECT_DOUBLE_EQ(basket.scale(), 1.1);
    EXPECT_TRUE(basket.target());
}

// Only X11 without a compositor draws the translucent corners black.
TEST(DropBasketLook, RoundMaskOnlyWhereNothingBlendsTheCorners) {
    struct Case {
        const char* platform;
        bool compositing;
        bool masked;
    };
    const Case cases[] = {
        {"xcb", false, true},     {"xcb", true, false},        {"wayland", false, false},
        {"wayland", true, false}, {"offscreen", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        // Both conditions count: xcb with compositing gets no mask, and neither does another
        // platform without it. An empty platform name is treated like any platform other than xcb.
        EXPECT_EQ(DropBasket::needsRoundMask(QString::fromLatin1(c.platform), c.compositing),
                  c.masked)
            << c.platform << " " << c.compositing;
    }
    // The body's circle: the corners of the 92-pixel panel are cut away,
    // and the grown body is cut wider.
    const QRegion rest = DropBasket::roundMask(1.0);
    const QRegion grown = DropBasket::roundMask(1.1);
    for (const QPoint inside : {QPoint(46, 46), QPoint(46, 8), QPoint(8, 46), QPoint(83, 46)}) {
        EXPECT_TRUE(rest.contains(inside)) << inside.x() << "," << inside.y();
    }
    // Measured from the centre (46, 46): (46, 8) lies 38 pixels away and is kept, (46, 2) lies 44
    // away and is cut, and (12, 12) is about 48 away along the diagonal.
    for (const QPoint outside : {QPoint(0, 0), QPoint(91, 91), QPoint(12, 12), QPoint(46, 2)}) {
        EXPECT_FALSE(rest.contains(outside)) << outside.x() << "," << outside.y();
    }
    // This point is 42 pixels from the centre, between the two edges: only the grown circle
    // reaches it. A mask left at the resting size would clip the body while it is targeted.
    EXPECT_TRUE(grown.contains(QPoint(46, 4)));
    EXPECT_FALSE(rest.contains(QPoint(46, 4)));
    EXPECT_FALSE(grown.contains(QPoint(0, 0)));

    // Offscreen nothing is cut.
    ModelHarness h;
    AppModel& model = h.build();
    DropBasket basket(model.parts());
    basket.show();
    EXPECT_TRUE(basket.mask().isEmpty());
}

TEST(DropBasketPanel, ToggleKeepsTheFlagAndThePlace) {
    ModelHarness h;
    AppModel& model = h.build();
    // The first toggle makes the panel and shows it; the later ones hide and show that same
    // object, as the pointer comparison below confirms.
    DropBasket::toggle(model.parts());
    DropBasket* panel = DropBasket::panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), QSize(92, 92));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(h.defaults.boolean("dropBasket"), true);
    {
        ScopedLanguage english{Language::english};
        EXPECT_EQ(panel->caption().toStdString(), "Drop links");
    }

    panel->move(210, 320);
    // Hiding stores the flag and the place together. The place is written as x, y, width and
    // height, so the move to (210, 320) and the 92-pixel size give "210 320 92 92".
    DropBasket::toggle(model.parts());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(h.defaults.boolean("dropBasket"), false);
    EXPECT_EQ(h.defaults.string("KestoDropBasket"), "210 320 92 92");
    DropBasket::toggle(model.parts());
    EXPECT_EQ(DropBasket::panel(), panel);
    EXPECT_EQ(panel->pos(), QPoint(210, 320));
    EXPECT_EQ(h.defaults.boolean("dropBasket"), true);

    // A panel made again (the next launch) goes back to the saved place.
    delete panel;
    // Built directly and never moved, so its position can only come from the stored string.
    DropBasket again(model.parts());
    EXPECT_EQ(again.pos(), QPoint(210, 320));
}

}  // namespace
}  // namespace kesto
