/*
 * Checks how a download item and an optional speed become a row: first the texts, bar, button and
 * tools that DownloadRow derives from them, then the placement RowLayout gives them in a
 * rectangle. A shared helper builds the items, and tables of cases compare one state after
 * another. The layout tests take their row widths from the row's own texts and the layout's own
 * font instead of fixed pixel counts. Tests that compare status wording select English before they
 * ask a row for text.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <cmath>

#include "app/window/download_row.h"
#include "app/window/row_layout.h"
#include "core/model/localization.h"

namespace kesto {
namespace {

// A 40 MB item with `received` bytes spread over `open` running segments and
// one finished one.
DownloadItem item(DownloadState state, int64_t received = 12000000, int open = 5,
                  std::optional<int64_t> total = 40000000) {
    DownloadItem made(Uuid::make(), *Url::parse("http://127.0.0.1:1/a/movie.mp4"), "movie.mp4",
                      "/tmp", {});
    made.state = state;
    made.totalBytes = total;
    made.acceptsRanges = true;
    // With no open segments, a single one spans the whole file and holds all received bytes, so it
    // is full when received equals total. If the size is unknown, the received count stands in for
    // it; with zero received the end becomes -1, which is why some tests clear the segments
    // afterwards.
    if (open == 0) {
        made.segments.push_back(Segment{0, total.value_or(received) - 1, received});
        return made;
    }
    // Ends are inclusive: bytes 0 to 999 make 1000, so this segment is full. The status line
    // leaves it out when it counts connections: six segments read as "5 connections".
    made.segments.push_back(Segment{0, 999, 1000});
    // Takes off the 1000 bytes of the finished segment, so received must be at least 1000 here.
    // Zero would give -1000, and a test that wants an empty item with an open segment has to
    // replace the segments itself.
    const int64_t rest = received - 1000;
    // The open segments share what follows the first 1000 bytes equally: 39,999,000 / 5 =
    // 7,999,800 each by default. An unknown size is laid out as twice the received bytes, so the
    // segments still have room left while totalBytes stays empty.
    const int64_t span = (total.value_or(2 * received) - 1000) / open;
    for (int i = 0; i < open; ++i) {
        const int64_t start = 1000 + i * span;
        // By default each open segment holds 11,999,000 / 5 = 2,399,800 bytes, which with the
        // finished 1000 adds up to exactly 12,000,000. Integer division would lose a remainder, so
        // pick counts that divide evenly when the sum matters.
        made.segments.push_back(Segment{start, start + span - 1, rest / open});
    }
    return made;
}

// One item and speed with the three lengths of its status text. The cases fill the fields by
// position, so a change of their order must be carried into the table.
struct StatusCase {
    const char* what;
    DownloadItem item;
    std::optional<double> speed;
    std::string line;
    std::string shortText;
    std::string tiny;
    bool message;
};

TEST(DownloadRowTest, StatusTextsByState) {
    ScopedLanguage language{Language::english};
    // Differs from the next item in acceptsRanges alone, so the note about splitting in the long
    // text can come from nothing else. With ranges accepted, a single connection is not mentioned
    // at all.
    auto noRanges = item(DownloadState::downloading, 12000000, 1);
    noRanges.acceptsRanges = false;
    auto single = item(DownloadState::downloading, 12000000, 1);
    auto unknown = item(DownloadState::downloading, 12000000, 1, std::nullopt);
    auto finished = item(DownloadState::downloading, 40000000, 0);
    // An item that is still downloading but carries a message: the message takes the place of
    // speed, remaining time and connections, and the row counts as a message although nothing has
    // failed for good.
    auto withError = item(DownloadState::downloading);
    withError.errorMessage = "Connection lost for a moment";
    auto failed = item(DownloadState::failed);
    failed.errorMessage = "The server refused";
    auto queuedUnknown = item(DownloadState::queued, 0, 0, std::nullopt);
    // The helper's segment would run from 0 to -1 here, since neither a size nor received bytes
    // are known.
    queuedUnknown.segments.clear();
    // The remaining time is the missing bytes over the speed: 28,000,000 / 3,000,000 is 9.3, shown
    // as 9 sec. At one byte a second it would be 28 million seconds, and the text drops it, as it
    // does for an unknown size or no speed. While downloading, the short text omits the
    // connections and the tiny one the speed as well.
    const std::vector<StatusCase> cases = {
        {"queued without size", queuedUnknown, std::nullopt, "Waiting · 0 bytes / ?",
         "Waiting · 0 bytes / ?", "Waiting · 0 bytes / ?", false},
        {"probing", item(DownloadState::probing), std::nullopt, "Asking the server…",
         "Asking the server…", "Asking the server…", false},
        {"five connections", item(DownloadState::downloading), 3000000.0,
         "12 MB / 40 MB · 3 MB/s · 9 sec left · 5 connections",
         "12 MB / 40 MB · 3 MB/s · 9 sec left", "12 MB / 40 MB · 9 sec left", false},
        {"server refuses ranges", noRanges, 3000000.0,
         "12 MB / 40 MB · 3 MB/s · 9 sec left · 1 connection (the server doesn't allow "
         "splitting)",
         "12 MB / 40 MB · 3 MB/s · 9 sec left", "12 MB / 40 MB · 9 sec left", false},
        {"one open segment", single, 3000000.0, "12 MB / 40 MB · 3 MB/s · 9 sec left",
         "12 MB / 40 MB · 3 MB/s · 9 sec left", "12 MB / 40 MB · 9 sec left", false},
        {"unknown size", unknown, 3000000.0, "12 MB / ? · 3 MB/s", "12 MB / ? · 3 MB/s",
         "12 MB / ?", false},
        {"one byte a second", single, 1.0, "12 MB / 40 MB · 1 byte/s", "12 MB / 40 MB · 1 byte/s",
         "12 MB / 40 MB", false},
        {"no speed", single, std::nullopt, "12 MB / 40 MB · 0 KB/s", "12 MB / 40 MB · 0 KB/s",
         "12 MB / 40 MB", false},
        // Nothing left: the empty remaining time leaves no dangling separator.
        {"all received", finished, 3000000.0, "40 MB / 40 MB · 3 MB/s", "40 MB / 40 MB · 3 MB/s",
         "40 MB / 40 MB", false},
        {"downloading with a message", withError, 3000000.0,
         "12 MB / 40 MB · Connection lost for a moment",
         "12 MB / 40 MB · Connection lost for a moment",
         "12 MB / 40 MB · Connection lost for a moment", true},
        {"paused", item(DownloadState::paused), std::nullopt, "Paused · 12 MB / 40 MB",
         "Paused · 12 MB / 40 MB", "Paused · 12 MB / 40 MB", false},
        {"failed", failed, std::nullopt, "The server refused", "The server refused",
         "The server refused", true},
        {"failed without a message", item(DownloadState::failed), std::nullopt, "Error", "Error",
         "Error", true},
        {"expired link", item(DownloadState::needsNewLink), std::nullopt,
         "Link expired — 12 MB downloaded, paste a new link to continue",
         "Link expired — 12 MB downloaded, paste a new link to continue",
         "Link expired — 12 MB downloaded, paste a new link to continue", true},
    };
    for (const StatusCase& c : cases) {
        const DownloadRow row(c.item, c.speed);
        EXPECT_EQ(row.statusLine(), c.line) << c.what;
        EXPECT_EQ(row.statusShort(), c.shortText) << c.what;
        EXPECT_EQ(row.statusTiny(), c.tiny) << c.what;
        EXPECT_EQ(row.isMessage(), c.message) << c.what;
    }
}

// A screen reader hears, after the row's name, what the row shows: the state
// where the line does not say it, the status line, the percentage and the
// host (of the source page when there is one).
TEST(DownloadRowTest, TheSpokenDescriptionSaysStateProgressAndHost) {
    ScopedLanguage language{Language::english};
    auto failed = item(DownloadState::failed);
    failed.errorMessage = "The server refused";
    auto fromPage = item(DownloadState::paused);
    // The port is part of the address but not of the spoken host, which is expected as plain
    // "localhost".
    fromPage.sourcePage = Url::parse("http://localhost:8080/page.html");
    struct Case {
        const char* what;
        DownloadItem item;
        std::optional<double> speed;
        std::string spoken;
    };
    // The state is not said twice: "Paused" already opens its line, and a failure without a
    // message has "Error" as its line. The percentage is 12 of 40 MB, and it is left out where
    // nothing was received.
    const Case cases[] = {
        {"downloading", item(DownloadState::downloading), 3000000.0,
         "Downloading, 12 MB / 40 MB · 3 MB/s · 9 sec left · 5 connections, 30%, 127.0.0.1"},
        {"paused, from a page", fromPage, std::nullopt, "Paused · 12 MB / 40 MB, 30%, localhost"},
        {"failed with a message", failed, std::nullopt,
         "Error, The server refused, 30%, 127.0.0.1"},
        {"failed without one", item(DownloadState::failed, 0, 0), std::nullopt, "Error, 127.0.0.1"},
        {"probing", item(DownloadState::probing, 0, 0, std::nullopt), std::nullopt,
         "Asking the server…, 127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadRow(c.item, c.speed).spokenDescription(), c.spoken) << c.what;
    }
}

TEST(DownloadRowTest, CompletedShowsSizeAndDateEverywhereWithoutBarOrPercent) {
    ScopedLanguage language{Language::english};
    auto done = item(DownloadState::completed, 40000000, 0);
    // A fixed moment, so that the row has a date to show; its wording is not compared below.
    done.completedAt = Date::fromUnix(1797422400);
    const DownloadRow row(done, std::nullopt);
    // Searching backwards from position 0 can match nowhere but at the start, so this is a "starts
    // with" check. The length check after it proves that something follows the last separator.
    EXPECT_EQ(row.statusLine().rfind("Done · 40 MB · ", 0), 0u) << row.statusLine();
    EXPECT_GT(row.statusLine().size(), std::string("Done · 40 MB · ").size());
    // A finished row has no shorter variants: both narrower texts repeat the full line, date
    // included.
    EXPECT_EQ(row.statusShort(), row.statusLine());
    EXPECT_EQ(row.statusTiny(), row.statusLine());
    EXPECT_EQ(row.bar(), DownloadRow::Bar::none);
    EXPECT_FALSE(row.percentage());
    EXPECT_EQ(row.action(), DownloadRow::Action::open);
}

TEST(DownloadRowTest, BarsPercentagesButtonsAndTools) {
    auto failedEmpty = item(DownloadState::failed, 0, 1);
    // Replaces the helper's segments, whose open one would hold -1000 bytes, with one that covers
    // all 40 MB and has received nothing.
    failedEmpty.segments = {Segment{0, 39999999, 0}};
    // 39,960,000 of 40,000,000 is 99.9 percent. The row must round down to 99%, so that 100% does
    // not appear before the last byte is there.
    auto nearlyDone = item(DownloadState::downloading, 39960000, 1);
    auto probing = item(DownloadState::probing, 0, 0, std::nullopt);
    probing.segments.clear();
    struct Case {
        const char* what;
        DownloadItem item;
        DownloadRow::Bar bar;
        std::optional<std::string> percent;
        DownloadRow::Action action;
        std::vector<DownloadRow::Tool> tools;
    };
    using T = DownloadRow::Tool;
    // A failed row keeps its bar and percentage once it has received something, and loses both
    // with nothing. Prioritizing is offered to paused and queued rows but not to running, probing,
    // failed or expired ones.
    const std::vector<Case> cases = {
        {"failed with nothing",
         failedEmpty,
         DownloadRow::Bar::none,
         std::nullopt,
         DownloadRow::Action::retry,
         {T::copyLink, T::remove}},
        {"failed with some",
         item(DownloadState::failed),
         DownloadRow::Bar::progress,
         "30%",
         DownloadRow::Action::retry,
         {T::copyLink, T::remove}},
        {"several segments",
         item(DownloadState::downloading),
         DownloadRow::Bar::segments,
         "30%",
         DownloadRow::Action::pause,
         {T::copyLink, T::remove}},
        {"99.9 percent",
         nearlyDone,
         DownloadRow::Bar::segments,
         "99%",
         DownloadRow::Action::pause,
         {T::copyLink, T::remove}},
        {"probing",
         probing,
         DownloadRow::Bar::progress,
         std::nullopt,
         DownloadRow::Action::pause,
         {T::copyLink, T::remove}},
        {"paused",
         item(DownloadState::paused),
         DownloadRow::Bar::progress,
         "30%",
         DownloadRow::Action::resume,
         {T::prioritize, T::copyLink, T::remove}},
        {"queued",
         item(DownloadState::queued),
         DownloadRow::Bar::progress,
         "30%",
         DownloadRow::Action::pause,
         {T::prioritize, T::copyLink, T::remove}},
        {"expired",
         item(DownloadState::needsNewLink),
         DownloadRow::Bar::progress,
         "30%",
         DownloadRow::Action::newLink,
         {T::copyLink, T::remove}},
    };
    for (const Case& c : cases) {
        const DownloadRow row(c.item, std::nullopt);
        EXPECT_EQ(row.bar(), c.bar) << c.what;
        EXPECT_EQ(row.percentage(), c.percent) << c.what;
        EXPECT_EQ(row.action(), c.action) << c.what;
        EXPECT_EQ(row.tools(false), c.tools) << c.what;
    }
    // The moving stripe only while work goes on without a measurable fraction.
    EXPECT_FALSE(DownloadRow(probing, std::nullopt).barValue().has_value());
    // The same item without size or segments, changed in state alone: paused, it gives a still bar
    // at 0.0, where probing gives no value.
    auto pausedUnknown = probing;
    pausedUnknown.state = DownloadState::paused;
    EXPECT_EQ(DownloadRow(pausedUnknown, std::nullopt).barValue(), 0.0);
    // The preview tool comes before copying when the preview rule allows it.
    EXPECT_EQ(DownloadRow(item(DownloadState::paused), std::nullopt).tools(true),
              (std::vector<T>{T::prioritize, T::preview, T::copyLink, T::remove}));
}

TEST(DownloadRowTest, KeepUnitsBreaksOnlyBetweenParts) {
    // Spaces inside a part become no-break spaces, and word joiners on both sides of the slash
    // forbid a break there too. The plain spaces around the middle dot remain the places where a
    // line may wrap.
    EXPECT_EQ(DownloadRow::keepUnits("12 MB / 40 MB · 3 min left"),
              "12\u00A0MB\u00A0\u2060/\u2060\u00A0"
              "40\u00A0MB · 3\u00A0min\u00A0left");
    EXPECT_EQ(DownloadRow::keepUnits("plain"), "plain");
}

// The longest text that fits one line is chosen; below the shortest, the
// tiny text wraps only between its parts.
TEST(DownloadRowTest, LongShortTinyByWidth) {
    ScopedLanguage language{Language::english};
    const DownloadItem running = item(DownloadState::downloading);
    const DownloadRow row(running, 3000000.0);
    // Must be the font the layout measures with, or the widths computed below would not sit at the
    // edge between two texts.
    const QFontMetricsF fm(RowLayout::statusFont());
    // How much of a row's width is not the status place.
    const RowLayout wide(QRect(0, 0, 2000, 100), running, 3000000.0, false);
    // Adding this to a text's width gives the row width whose status place just holds that text.
    // It relies on the other parts of the row taking the same room at these widths.
    const double around = 2000 - wide.status.width();
    EXPECT_EQ(wide.statusText.toStdString(), row.statusLine());
    // Lays the row out just wide enough for the given text. Rounding up and the extra pixel keep a
    // fraction of a pixel from pushing the layout to the next shorter text.
    auto at = [&](const std::string& text) {
        const int width = static_cast<int>(
            std::ceil(fm.horizontalAdvance(QString::fromStdString(text)) + around + 1));
        return RowLayout(QRect(0, 0, width, 100), running, 3000000.0, false);
    };
    // Each width fits its own text but not the longer one before it, so the three lines together
    // check both switches.
    EXPECT_EQ(at(row.statusLine()).statusText.toStdString(), row.statusLine());
    EXPECT_EQ(at(row.statusShort()).statusText.toStdString(), row.statusShort());
    EXPECT_EQ(at(row.statusTiny()).statusText.toStdString(), row.statusTiny());
    // Room for the wider part alone: the tiny text wraps between its parts.
    const QString part = QString::fromStdString(DownloadRow::keepUnits("12 MB / 40 MB ·"));
    const RowLayout narrow(
        QRect(0, 0, static_cast<int>(around + fm.horizontalAdvance(part) + 6), 100), running,
        3000000.0, false);
    EXPECT_TRUE(narrow.statusWraps);
    EXPECT_EQ(narrow.statusLines, 2);
    EXPECT_EQ(narrow.statusText.toStdString(), DownloadRow::keepUnits(row.statusTiny()));
    // Tooltips give the whole line wherever the status is shortened.
    EXPECT_EQ(narrow.toolTip(narrow.status.center(), false).toStdString(), row.statusLine());
}

TEST(DownloadRowTest, ToolsAnswerOnlyWhileShown) {
    const DownloadItem paused = item(DownloadState::paused);
    const RowLayout layout(QRect(0, 0, 900, 100), paused, std::nullopt, false);
    // Stops the test here on a mismatch, since front() and back() on an empty list would be
    // undefined. Three is a paused row's set without preview: prioritize, copy link and remove.
    ASSERT_EQ(layout.tools.size(), 3u);
    const QPointF onTool = layout.tools.front().rect.center();
    // The same point is tried twice: with the tools hidden it belongs to the card, with them shown
    // to the first tool. The action button answers even while the tools are hidden.
    EXPECT_EQ(layout.hit(onTool, false).part, RowLayout::Part::card);
    const auto hit = layout.hit(onTool, true);
    EXPECT_EQ(hit.part, RowLayout::Part::tool);
    EXPECT_EQ(hit.tool, DownloadRow::Tool::prioritize);
    EXPECT_EQ(layout.hit(layout.action.center(), false).part, RowLayout::Part::action);
    // Nothing overlaps: the tools lie right of the status and left of the button.
    EXPECT_LE(layout.status.right(), layout.tools.front().rect.left());
    EXPECT_LE(layout.tools.back().rect.right(), layout.action.left());
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

// Figures that change every second must not make the text jitter.
TEST(DownloadRowTest, RowFontsHaveDigitsOfEqualWidth) {
    // Both texts change while a download runs. Comparing the digits 1 to 9 with the zero of the
    // same font is enough to make all ten equal.
    for (const QFont& font : {RowLayout::statusFont(), RowLayout::percentFont()}) {
        const QFontMetricsF fm(font);
        const double zero = fm.horizontalAdvance(QLatin1Char('0'));
        for (char digit = '1'; digit <= '9'; ++digit) {
            EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QLatin1Char(digit)), zero)
                << font.family().toStdString() << " " << digit;
        }
    }
}

}  // namespace
}  // namespace kesto
