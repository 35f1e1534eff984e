#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/model/after_download.h"
#include "app/model/intake.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/links_editor.h"
#include "app/sheets/list_io.h"
#include "app/sheets/sheet_presenter.h"
#include "app/window/sidebar.h"
#include "core/intake/batch_pattern.h"
#include "support/fake_file_panels.h"
#include "support/fake_sheet_services.h"
#include "support/fault_server.h"
#include "support/model_harness.h"
#include "support/scoped_env.h"
#include "support/time_scale.h"
#include "support/url_texts.h"

namespace kesto {
namespace {

using test::ModelHarness;

using test::texts;

// `count` links of the form PREFIX + number + ".bin", one a line; the last
// line ends with a line break only when `lastBreak` says so.
std::string manyLinks(const std::string& prefix, int count, bool lastBreak) {
    std::string many;
    for (int n = 0; n < count; ++n) {
        many += prefix + std::to_string(n) + ".bin\n";
    }
    if (!lastBreak && !many.empty()) {
        many.pop_back();
    }
    return many;
}

// Lets the sheet's parse of its current text finish and its count show.
void settle(AddLinksSheet& sheet) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sheet.counting() && std::chrono::steady_clock::now() < deadline) {
        sheet.parser().waitIdle(std::chrono::milliseconds(50));
        QCoreApplication::processEvents();
    }
    ASSERT_FALSE(sheet.counting()) << "the parse never finished";
}

// An add sheet on a model of its own, in English, opened with `text`
// (the clipboard's when `fromClipboard` says so).
struct OpenSheet {
    explicit OpenSheet(const std::string& text = "", bool fromClipboard = false)
        : sheet(model.parts(), panels,
                InterfaceState::AddRequest{Uuid::make(), text, fromClipboard}, nullptr) {}

    ModelHarness h;
    ScopedLanguage english{Language::english};
    AppModel& model = h.build();
    test::FakeFilePanels panels;
    AddLinksSheet sheet;
};

int64_t usageCount(ModelHarness& h, std::string_view event) {
    const auto counts = h.defaults.value(std::string(UsageCounter::countsKey));
    if (!counts || !counts->is_object() || !counts->contains(event)) {
        return 0;
    }
    return counts->at(std::string(event)).get<int64_t>();
}

TEST(AddLinksSheetParsing, TextBecomesLinks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"no link", "hello\nworld", {}},
        {"one link", "https://a.org/x.zip", {"https://a.org/x.zip"}},
        {"CR LF and blank lines",
         "https://a.org/1\r\n\r\n  https://a.org/2\r\n",
         {"https://a.org/1", "https://a.org/2"}},
        {"other line breaks",
         "https://a.org/1\xE2\x80\xA8https://a.org/2\xC2\x85https://a.org/3",
         {"https://a.org/1", "https://a.org/2", "https://a.org/3"}},
        {"doubled scheme", "http://https://a.org/f.zip", {"https://a.org/f.zip"}},
        {"pattern",
         "https://a.org/f[01-03].jpg",
         {"https://a.org/f01.jpg", "https://a.org/f02.jpg", "https://a.org/f03.jpg"}},
        {"pattern among plain lines",
         "https://a.org/x\nhttps://a.org/[a-b]\nhttps://a.org/y",
         {"https://a.org/x", "https://a.org/a", "https://a.org/b", "https://a.org/y"}},
        {"duplicates keep the first place",
         "https://a.org/a\nhttps://a.org/b https://a.org/a\nhttps://a.org/b",
         {"https://a.org/a", "https://a.org/b"}},
        {"link inside a sentence", "see https://a.org/p.pdf here", {"https://a.org/p.pdf"}},
        {"ftp on a plain line is ignored", "ftp://a.org/f.zip", {}},
        {"ftp on a pattern line is taken",
         "ftp://a.org/f[1-2].zip",
         {"ftp://a.org/f1.zip", "ftp://a.org/f2.zip"}},
        {"expanded texts that are no links are skipped", "f[1-3].zip", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(AddLinksSheet::parseLinks(c.text)), c.expected) << c.name;
    }
}

// A long text is read in slices at once: the links come in the order of the
// text, each once across the slices, CR LF pairs and patterns whole.
TEST(AddLinksSheetParsing, ALongTextReadInSlicesReadsAsOnePass) {
    std::string text;
    std::vector<std::string> expected;
    for (int n = 0; n < 60'000; ++n) {
        expected.push_back("https://files.example.org/d/archive-" + std::to_string(n) + ".zip");
        text += expected.back() + (n % 2 ? "\r\n" : "\n");
    }
    const std::string head =
        text.substr(0, text.find("https://files.example.org/d/archive-30000.zip"));
    text += "https://b.org/f[1-3].jpg\n" + head;
    for (const char* last :
         {"https://b.org/f1.jpg", "https://b.org/f2.jpg", "https://b.org/f3.jpg"})
        expected.emplace_back(last);
    ASSERT_GT(LinkFinder::slices(text, LinkFinder::sliceBytes).size(), 4u);

    const auto parsed = AddLinksSheet::parseText(text, {}, test::spreadOnThreads);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->anyPattern);
    EXPECT_EQ(texts(parsed->links), expected);
    // A stale text gives nothing, whichever slice sees it first.
    EXPECT_FALSE(AddLinksSheet::parseText(
        text, [] { return true; }, test::spreadOnThreads));
}

TEST(AddLinksSheetParsing, EachPatternLineIsCappedOnItsOwn) {
    EXPECT_EQ(AddLinksSheet::parseLinks("https://a.org/[0-9999]").size(), 5000u);
    EXPECT_EQ(AddLinksSheet::parseLinks("https://a.org/[0-9999]\nhttps://b.org/[0-9999]").size(),
              10000u);
    // Equal ends are no pattern: the line goes to the link finder whole.
    EXPECT_EQ(AddLinksSheet::parseLinks("https://a.org/f[5-5].jpg").size(), 1u);
}

// The pattern lines of one text share a bound on all their links: a paste
// past it takes the first of them, with every plain link, and the sheet
// says so; within it nothing is said.
TEST(AddLinksSheetParsing, AllPatternLinesOfATextShareOneBound) {
    const auto patterns = [](int lines) {
        std::string text;
        for (int line = 0; line < lines; ++line) {
            text += "https://a.org/" + std::to_string(line) + "/f[1-5000].bin\n";
        }
        return text + "https://plain.org/x.bin";
    };
    // 30 lines of 5000 links each: 150,000 links before there was a bound.
    const auto past = AddLinksSheet::parseText(patterns(30), {}, test::spreadOnThreads);
    ASSERT_TRUE(past);
    ASSERT_EQ(past->links.size(), BatchPattern::maxTotalCount + 1);
    EXPECT_EQ(past->patternBound, BatchPattern::maxTotalCount);
    const size_t lastLine = BatchPattern::maxTotalCount / BatchPattern::maxCount - 1;
    EXPECT_EQ(past->links[past->links.size() - 2].string(),
              "https://a.org/" + std::to_string(lastLine) + "/f5000.bin");
    EXPECT_EQ(past->links.back().string(), "https://plain.org/x.bin");

    const auto within = AddLinksSheet::parseText(patterns(20), {}, test::spreadOnThreads);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->links.size(), BatchPattern::maxTotalCount + 1);
    EXPECT_EQ(within->patternBound, 0u);

    // The paste that took gigabytes: 200 lines of 3 KB links.
    std::string longLines;
    for (int line = 0; line < 200; ++line) {
        longLines += "https://a.org/" + std::to_string(line) + "/" + std::string(3000, 'p') +
                     "/f[1-5000].bin\n";
    }
    const auto bytes = AddLinksSheet::parseText(longLines, {}, test::spreadOnThreads);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->links.size(), bytes->patternBound);
    EXPECT_GT(bytes->patternBound, 0u);
    EXPECT_LE(bytes->patternBound * 3000, BatchPattern::maxTotalBytes);

    OpenSheet opened;
    AddLinksSheet& sheet = opened.sheet;
    sheet.show();
    auto* note = sheet.findChild<QWidget*>("patternBound");
    auto* noteText = sheet.findChild<QLabel*>("patternBoundText");
    ASSERT_TRUE(note && noteText);
    for (const int lines : {30, 20}) {
        sheet.setText(patterns(lines));
        settle(sheet);
        EXPECT_EQ(note->isVisible(), lines == 30) << lines;
        EXPECT_EQ(sheet.findChild<QLabel*>("countLabel")->text().toStdString(),
                  AddLinksSheet::labelsFor(BatchPattern::maxTotalCount + 1).count);
    }
    sheet.setText(patterns(30));
    settle(sheet);
    EXPECT_EQ(noteText->text().toStdString(),
              "The batch patterns make too many links — only the first 100000 are taken.");
}

TEST(AddLinksSheetView, CountLabelAndButtonFollowTheText) {
    OpenSheet opened;
    AddLinksSheet& sheet = opened.sheet;
    auto* count = sheet.findChild<QLabel*>("countLabel");
    auto* add = sheet.findChild<QPushButton*>("addButton");
    ASSERT_TRUE(count && add);
    struct Case {
        std::string text;
        std::string count;
        std::string button;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"", "No valid links yet", "Download", false},
        {"just words", "No valid links yet", "Download", false},
        {"https://a.org/x", "1 link found", "Download", true},
        {"https://a.org/x\r\nhttps://a.org/x", "1 link found", "Download", true},
        {"https://a.org/f[01-03].jpg", "3 links found", "Download 3 files", true},
    };
    for (const Case& c : cases) {
        sheet.setText(c.text);
        settle(sheet);
        EXPECT_EQ(count->text().toStdString(), c.count) << c.text;
        EXPECT_EQ(add->text().toStdString(), c.button) << c.text;
        EXPECT_EQ(add->isEnabled(), c.enabled) << c.text;
    }
}

// Whatever opened the sheet with a text (the batch tool's "https://", the
// clipboard's links, an imported list), what the user types goes on after
// that text, and the count follows the whole.
TEST(AddLinksSheetView, TypingGoesOnAfterThePrefilledText) {
    enum class Source { batchTool, clipboard, importedList };
    struct Case {
        Source source;
        std::string prefilled;
        std::string typed;  // a leading line break is the Return key
        std::string count;
    };
    const Case cases[] = {
        {Source::batchTool, "https://", "host/lesson-[01-12].mp4", "12 links found"},
        {Source::clipboard, "https://a.org/x.bin", "\nhttps://b.org/y.bin", "2 links found"},
        {Source::importedList, "https://a.org/1.bin\nhttps://a.org/2.bin", "\nhttps://b.org/3.bin",
         "3 links found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefilled);
        ModelHarness h;
        AppModel& model = h.build();
        ScopedLanguage english{Language::english};
        QWidget window;
        test::FakeSheetServices services;
        SheetPresenter presenter(model.parts(), services.services(), &window);
        test::FakeFilePanels panels;
        switch (c.source) {
            case Source::batchTool: {
                Sidebar sidebar(model.parts());
                sidebar.run(Sidebar::Tool::batch);
                break;
            }
            case Source::clipboard:
                h.desktop.copy(c.prefilled);
                model.intake().showAdd(std::nullopt);
                break;
            case Source::importedList:
                panels.answer = h.dir.path() / "links.txt";
                std::ofstream(*panels.answer) << c.prefilled << "\n";
                ListIO::importList(model.parts(), panels, nullptr);
                break;
        }
        // The clipboard's links are found off the main thread before the
        // sheet is asked for.
        const auto deadline =
            std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
        while (!presenter.dialog(SheetPresenter::Sheet::add) &&
               std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        auto* sheet = qobject_cast<AddLinksSheet*>(presenter.dialog(SheetPresenter::Sheet::add));
        ASSERT_NE(sheet, nullptr);
        ASSERT_EQ(sheet->text(), c.prefilled);
        auto* editor = sheet->findChild<QPlainTextEdit*>(QStringLiteral("linksEditor"));
        ASSERT_NE(editor, nullptr);
        std::string typed = c.typed;
        if (typed.starts_with('\n')) {
            QTest::keyClick(editor, Qt::Key_Return);
            typed.erase(0, 1);
        }
        QTest::keyClicks(editor, QString::fromStdString(typed));
        settle(*sheet);
        EXPECT_EQ(sheet->text(), c.prefilled + c.typed);
        EXPECT_EQ(sheet->findChild<QLabel*>("countLabel")->text().toStdString(), c.count);
    }
}

TEST(AddLinksSheetView, ClipboardNoteOnlyForClipboardText) {
    ModelHarness h;
    AppModel& model = h.build();
    test::FakeFilePanels panels;
    AddLinksSheet typed(model.parts(), panels,
                        InterfaceState::AddRequest{Uuid::make(), "https://a.org/x", false},
                        nullptr);
    AddLinksSheet pasted(model.parts(), panels,
                         InterfaceState::AddRequest{Uuid::make(), "https://a.org/x", true},
                         nullptr);
    EXPECT_EQ(typed.findChild<QWidget*>("clipboardNote"), nullptr);
    EXPECT_NE(pasted.findChild<QWidget*>("clipboardNote"), nullptr);
    EXPECT_EQ(pasted.text(), "https://a.org/x");
}

TEST(AddLinksSheetWithCore, PatternLinksBecomeItemsInThePickedFolder) {
    ModelHarness h;
    KestoSettings settings = h.settings();
    settings.shareUsage = true;
    AppModel& model = h.build({}, settings);
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels, InterfaceState::AddRequest{Uuid::make(), "", false},
                        nullptr);

    // Without a choice the row shows the settings' folder and none is passed.
    auto* path = sheet.findChild<QLabel*>("folderPath");
    ASSERT_NE(path, nullptr);
    const std::filesystem::path picked = h.dir.path() / "picked";
    std::filesystem::create_directories(picked);
    panels.answer = picked;
    sheet.pickFolder();
    panels.answer.reset();
    sheet.pickFolder();  // cancelled: the folder stays
    EXPECT_EQ(sheet.folder(), picked);

    sheet.setText("http://127.0.0.1:1/f[1-3].bin\nhttp://127.0.0.1:1/f2.bin");
    sheet.addLinks();
    EXPECT_TRUE(sheet.busy());
    sheet.addLinks();  // a second press while busy does nothing
    // Pressed before the count was in: the links are added once it is.
    settle(sheet);
    // The model probes the links together and admits each after its probe.
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 3u);
    for (size_t call = 0; call < 3; ++call) {
        h.prober->succeed(call, test::probed(100, "f" + std::to_string(call + 1) + ".bin"));
    }
    h.loop.runPending();
    ASSERT_EQ(h.manager().items().size(), 3u);
    for (const DownloadItem& item : h.manager().items()) {
        EXPECT_EQ(item.directory, picked) << item.fileName;
    }
    EXPECT_EQ(usageCount(h, "add.batch"), 1);
    EXPECT_EQ(usageCount(h, "add.paste"), 0);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(AddLinksSheetWithCore, PlainLinksCountAsPasteAndUseTheSettingsFolder) {
    ModelHarness h;
    KestoSettings settings = h.settings();
    settings.shareUsage = true;
    AppModel& model = h.build({}, settings);
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels,
                        InterfaceState::AddRequest{Uuid::make(), "http://127.0.0.1:1/a.bin", false},
                        nullptr);
    settle(sheet);
    sheet.addLinks();
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(100, "a.bin"));
    h.loop.runPending();
    ASSERT_EQ(h.manager().items().size(), 1u);
    EXPECT_EQ(h.manager().items()[0].directory, h.downloads());
    EXPECT_EQ(usageCount(h, "add.paste"), 1);
    EXPECT_EQ(usageCount(h, "add.batch"), 0);
}

// Typing in a long text costs the window nothing: the count follows once
// the parse is done, and is the count of the text as it is then.
TEST(AddLinksSheetView, TheCountFollowsTheNewestTextWhenItsParseIsDone) {
    OpenSheet opened;
    AddLinksSheet& sheet = opened.sheet;
    auto* count = sheet.findChild<QLabel*>("countLabel");
    ASSERT_TRUE(count);

    const std::string many = manyLinks("https://a.org/", 20'000, true);
    sheet.setText(many);
    settle(sheet);
    EXPECT_EQ(count->text().toStdString(), AddLinksSheet::labelsFor(20'000).count);

    // A parse whose result is on its way when the text changes again never
    // shows: the label keeps what it said until the newer text is counted.
    sheet.setText("https://a.org/[1-3].bin");
    ASSERT_TRUE(sheet.parser().waitIdle(std::chrono::seconds(10)));
    // Long enough to parse that its own result cannot be queued yet.
    sheet.setText("https://a.org/" + std::string(2000, 'x') + "/[0001-5000].bin");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    EXPECT_NE(count->text().toStdString(), AddLinksSheet::labelsFor(3).count);
    if (sheet.counting()) {
        EXPECT_EQ(count->text().toStdString(), AddLinksSheet::labelsFor(20'000).count);
    }
    settle(sheet);
    EXPECT_EQ(count->text().toStdString(), AddLinksSheet::labelsFor(5000).count);
}

// The add action pressed while the text is still being parsed adds the
// links of the text as it is at that moment, not of an earlier one.
TEST(AddLinksSheetWithCore, AddingBeforeTheCountIsInTakesTheNewestText) {
    ModelHarness h;
    AppModel& model = h.build();
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels, InterfaceState::AddRequest{Uuid::make(), "", false},
                        nullptr);
    sheet.setText("http://127.0.0.1:1/old-[1-4].bin");
    settle(sheet);
    sheet.setText("http://127.0.0.1:1/new.bin");
    sheet.addLinks();
    settle(sheet);
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    EXPECT_EQ(h.prober->calls[0].url.string(), "http://127.0.0.1:1/new.bin");

    // Pressed while a text without links is parsed: nothing is added and
    // the sheet stays open for more typing.
    AddLinksSheet empty(model.parts(), panels,
                        InterfaceState::AddRequest{Uuid::make(), "http://127.0.0.1:1/a", false},
                        nullptr);
    settle(empty);
    empty.setText("no links here");
    empty.addLinks();
    settle(empty);
    EXPECT_FALSE(empty.busy());
    EXPECT_EQ(empty.result(), 0);
    EXPECT_FALSE(empty.findChild<QPushButton*>("addButton")->isEnabled());
}

// A sheet opened with 50,000 links (the clipboard's, an imported list's)
// shows at once with the first of them, and the rest go in as a paste
// does, each slice a turn of the event loop; then the caret sits at the
// end, the prefill is no step to undo, and the count covers them all.
TEST(AddLinksSheetView, ALongPrefillGoesInInSlices) {
    const std::string many = manyLinks("https://a.org/", 50'000, false);
    OpenSheet opened(many, true);
    AddLinksSheet& sheet = opened.sheet;
    auto* editor = sheet.findChild<LinksEditor*>("linksEditor");
    ASSERT_TRUE(editor);
    EXPECT_LT(sheet.text().size(), many.size() / 4);
    EXPECT_TRUE(editor->pasting());
    EXPECT_TRUE(sheet.counting());
    settle(sheet);
    EXPECT_EQ(sheet.text(), many);
    EXPECT_EQ(editor->textCursor().position(), editor->document()->characterCount() - 1);
    EXPECT_FALSE(editor->document()->isUndoAvailable());
    EXPECT_FALSE(editor->isReadOnly());
    EXPECT_EQ(sheet.findChild<QLabel*>("countLabel")->text().toStdString(),
              AddLinksSheet::labelsFor(50'000).count);
}

// What the user does while a long prefill goes in never costs a pasted link
// nor a typed character: the slices go in after each other, whatever the
// caret and the selection do meanwhile, and typing is kept where it was
// typed (at the place the slices go in, it ends up after them, on a line of
// its own).
TEST(AddLinksSheetView, InputDuringALongPrefillLosesNoLink) {
    const std::string many = manyLinks("https://a.org/", 50'000, false);
    const std::string typed = "https://typed.org/x.bin";
    struct Case {
        const char* name;
        // Acts on the editor between slices; returns where the typing went
        // into the prefilled text, when it stays there.
        std::function<std::optional<int>(LinksEditor&)> act;
        std::function<std::string(std::optional<int>)> expected;
    };
    const auto click = [](LinksEditor& editor) {
        QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 40));
    };
    const Case cases[] = {
        {"a click into the text",
         [&](LinksEditor& editor) {
             click(editor);
             return std::nullopt;
         },
         [&](std::optional<int>) { return many; }},
        {"everything selected",
         [](LinksEditor& editor) {
             QTest::keyClick(&editor, Qt::Key_A, Qt::ControlModifier);
             return std::nullopt;
         },
         [&](std::optional<int>) { return many; }},
        {"a click, then typing",
         [&](LinksEditor& editor) -> std::optional<int> {
             click(editor);
             const int at = editor.textCursor().position();
             QTest::keyClicks(&editor, " x ");
             return at;
         },
         [&](std::optional<int> at) {
             return std::string(many).insert(static_cast<size_t>(*at), " x ");
         }},
        {"typing at the end",
         [&](LinksEditor& editor) {
             QTest::keyClick(&editor, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClicks(&editor, QString::fromStdString(typed));
             return std::nullopt;
         },
         [&](std::optional<int>) { return many + "\n" + typed; }},
    };
    for (const Case& c : cases) {
        OpenSheet opened(many, true);
        AddLinksSheet& sheet = opened.sheet;
        sheet.show();
        auto* editor = sheet.findChild<LinksEditor*>("linksEditor");
        ASSERT_TRUE(editor);
        // A slice more, and many still to come.
        QCoreApplication::processEvents();
        ASSERT_TRUE(editor->pasting()) << c.name;
        ASSERT_LT(sheet.text().size(), many.size() / 4) << c.name;
        const std::optional<int> at = c.act(*editor);
        settle(sheet);
        const std::string expected = c.expected(at);
        // Compared whole, told by the first place they part: a line diff
        // of 50,000 lines would not fit in memory.
        const std::string text = sheet.text();
        const auto parted =
            std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
        const size_t from = static_cast<size_t>(parted.first - text.begin());
        EXPECT_TRUE(text == expected)
            << c.name << ": from byte " << from << " the text reads \""
            << text.substr(from >= 20 ? from - 20 : 0, 60) << "\" instead of \""
            << expected.substr(from >= 20 ? from - 20 : 0, 60) << "\"";
        EXPECT_EQ(sheet.findChild<QLabel*>("countLabel")->text().toStdString(),
                  AddLinksSheet::labelsFor(AddLinksSheet::parseLinks(expected).size()).count)
            << c.name;
    }
}

// The sheet opened with many links, then at once cleared and given one link
// of the user's own: the rest of the prefill never comes back, the count is
// of that link, and the add adds it alone.
TEST(AddLinksSheetWithCore, ClearingALongPrefillLeavesOnlyWhatIsTyped) {
    const std::string many = manyLinks("http://127.0.0.1:1/f", 50'000, true);
    OpenSheet opened(many, true);
    AddLinksSheet& sheet = opened.sheet;
    ModelHarness& h = opened.h;
    sheet.show();
    auto* editor = sheet.findChild<LinksEditor*>("linksEditor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->pasting());
    const std::string typed = "http://127.0.0.1:1/typed.bin";
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, QString::fromStdString(typed));
    settle(sheet);
    // Slices still to come would have come in the turns the count took.
    EXPECT_FALSE(editor->pasting());
    const std::string text = sheet.text();
    ASSERT_TRUE(text == typed) << text.size() << " bytes, ending \""
                               << text.substr(text.size() - std::min<size_t>(text.size(), 80))
                               << "\"";
    EXPECT_EQ(sheet.findChild<QLabel*>("countLabel")->text().toStdString(),
              AddLinksSheet::labelsFor(1).count);
    // The add shortcut answers in the active window.
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(sheet.busy());
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    EXPECT_EQ(h.prober->calls[0].url.string(), typed);
    // What is added is the text at the press: nothing typed after it.
    EXPECT_TRUE(editor->isReadOnly());
}

// Closing the sheet after the add was pressed, while the count was still
// being redone (the spinner shows), adds every link all the same.
TEST(AddLinksSheetWithCore, ClosingAfterTheAddStillAddsEveryLink) {
    enum class Close { escape, cancelButton };
    for (const Close close : {Close::escape, Close::cancelButton}) {
        SCOPED_TRACE(close == Close::escape ? "Escape" : "the cancel button");
        ModelHarness h;
        AppModel& model = h.build();
        QWidget window;
        test::FakeSheetServices services;
        SheetPresenter presenter(model.parts(), services.services(), &window);
        std::string prefilled;
        for (int n = 0; n < 20; ++n) {
            prefilled += "http://127.0.0.1:1/f" + std::to_string(n) + ".bin\n";
        }
        model.intake().showAdd(prefilled);
        QPointer<AddLinksSheet> sheet =
            qobject_cast<AddLinksSheet*>(presenter.dialog(SheetPresenter::Sheet::add));
        ASSERT_TRUE(sheet);
        settle(*sheet);
        auto* editor = sheet->findChild<LinksEditor*>("linksEditor");
        auto* add = sheet->findChild<QPushButton*>("addButton");
        ASSERT_TRUE(editor && add);
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, "http://127.0.0.1:1/typed.bin");
        ASSERT_TRUE(sheet->counting());
        QTest::mouseClick(add, Qt::LeftButton);
        ASSERT_TRUE(sheet->busy());
        if (close == Close::escape) {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        }
        // The sheet is closed at once, and a sheet deleted on close is gone
        // as soon as the event loop lets it.
        EXPECT_EQ(presenter.dialog(SheetPresenter::Sheet::add), nullptr);
        EXPECT_FALSE(model.ui().addSheet().has_value());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // The links are probed a few at a time; each probe is answered.
        const auto deadline =
            std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
        size_t answered = 0;
        while (answered < 21 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            h.loop.runPending();
            for (; answered < h.prober->calls.size(); ++answered) {
                h.prober->succeed(answered,
                                  test::probed(100, "f" + std::to_string(answered) + ".bin"));
            }
        }
        h.loop.runPending();
        EXPECT_EQ(answered, 21u);
        EXPECT_EQ(h.manager().items().size(), 21u);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(sheet) << "the hidden sheet goes once its links are handed on";
    }
}

// A local model that thinks for long holds none of the threads the add
// sheet is parsed on: with more slow namings out than the pool has threads,
// the sheet still comes with the clipboard's links, counted.
TEST(AddLinksSheetWithCore, SlowSmartNamingNeverHoldsUpTheSheet) {
    using namespace std::chrono_literals;
    struct Model {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        bool answer = false;
    };
    auto thinking = std::make_shared<Model>();
    test::FaultServer server;
    server.setHandler("/api/tags", [](const test::RecordedRequest&) {
        return test::Reply{
            200, {{"Content-Type", "application/json"}}, R"({"models":[{"name":"stand-in"}]})"};
    });
    // Answers each question once the test is over, or after a minute.
    server.setHandler("/api/chat", [thinking](const test::RecordedRequest&) {
        std::unique_lock lock(thinking->mutex);
        ++thinking->asked;
        thinking->changed.notify_all();
        thinking->changed.wait_for(lock, 60s, [&] { return thinking->answer; });
        return test::Reply{200,
                           {{"Content-Type", "application/json"}},
                           R"({"message":{"role":"assistant","content":"SKIP"},"done":true})"};
    });
    struct AnswerAtTheEnd {
        std::shared_ptr<Model> model;
        ~AnswerAtTheEnd() {
            {
                std::lock_guard lock(model->mutex);
                model->answer = true;
            }
            model->changed.notify_all();
        }
    } answerAtTheEnd{thinking};
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(server.port()));

    ModelHarness h;
    ScopedLanguage english{Language::english};
    KestoSettings settings = h.settings();
    settings.smartNames = true;
    AppModel& model = h.build({}, settings);
    // Finished files with hash-like names and a text that says what they are.
    const size_t files = std::max(1u, std::thread::hardware_concurrency()) + 4;
    std::filesystem::create_directories(h.downloads());
    for (size_t n = 0; n < files; ++n) {
        DownloadItem item =
            h.item("8d7a9c4e1f2b3a5d6c7e8f9a0b1c2d" + std::to_string(10 + n) + ".txt",
                   DownloadState::completed);
        std::ofstream(item.destinationURL()) << "annual report of the acme company";
        model.afterDownload().postProcess(item);
    }
    {
        std::unique_lock lock(thinking->mutex);
        ASSERT_TRUE(thinking->changed.wait_for(lock, 10s, [&] { return thinking->asked > 0; }));
    }

    std::string links;
    for (int n = 0; n < 2000; ++n) {
        links += "https://a.org/" + std::to_string(n) + ".bin\n";
    }
    h.desktop.copy(links);
    model.intake().showAdd(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
    while (!model.ui().addSheet() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(model.ui().addSheet()) << "the clipboard's links waited for the model";
    test::FakeFilePanels panels;
    AddLinksSheet sheet(model.parts(), panels, *model.ui().addSheet(), nullptr);
    settle(sheet);
    EXPECT_EQ(sheet.findChild<QLabel*>("countLabel")->text().toStdString(),
              AddLinksSheet::labelsFor(2000).count);
    std::lock_guard lock(thinking->mutex);
    EXPECT_FALSE(thinking->answer) << "the model was still thinking";
}

}  // namespace
}  // namespace kesto
