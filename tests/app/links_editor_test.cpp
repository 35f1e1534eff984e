/*
 * Drives a LinksEditor with simulated keys, cursor moves and clipboard pastes, then compares two
 * views of its content: the copy from currentText() and the document's own toPlainText(). A long
 * paste only starts inside paste(); the rest arrives as the event loop turns, so the paste tests
 * call processEvents() until pasting() turns false, and place their edits between two slices.
 * Expected texts are built from the pasted string and fixed character positions. The system
 * clipboard is shared by the tests, so each one sets it just before pasting.
 */
#include "app/sheets/links_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextCursor>
#include <algorithm>
#include <chrono>
#include <functional>

namespace kesto {
namespace {

// The editor's copy read as plain text, as the parser reads it.
QString plain(const LinksEditor& editor) {
    // A local QString, so the replacements below change this one and not the editor's copy.
    QString text = editor.currentText();
    // toPlainText() makes the same three substitutions on the document's raw characters. Without
    // them here, every line break would count as a difference.
    return text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'))
        .replace(QChar::Nbsp, QLatin1Char(' '));
}

// The copy stays the document's text through every kind of edit.
TEST(LinksEditor, TheCopyFollowsEveryEdit) {
    LinksEditor editor(nullptr);
    editor.show();
    // Steps share one editor and run in order, each starting from the text the one before it left,
    // so moving or removing a step changes what the later ones act on.
    struct Step {
        const char* name;
        std::function<void()> edit;
    };
    const std::vector<Step> steps = {
        {"whole text", [&] { editor.setPlainText("https://a.org/1\nhttps://a.org/2"); }},
        {"typed at the end",
         [&] {
             editor.moveCursor(QTextCursor::End);
             QTest::keyClicks(&editor, "x/y");
         }},
        {"a new line", [&] { QTest::keyClick(&editor, Qt::Key_Return); }},
        {"backspace over the break",
         [&] {
             // The first backspace takes out the break just typed, the second the "y" before it.
             QTest::keyClick(&editor, Qt::Key_Backspace);
             QTest::keyClick(&editor, Qt::Key_Backspace);
         }},
        {"a selection across lines replaced",
         [&] {
             QTextCursor cursor = editor.textCursor();
             // The first line fills positions 0 to 14 and its break is at 15, so 5 to 20 takes
             // "://a.org/1", the break and "http" of the second line.
             cursor.setPosition(5);
             cursor.setPosition(20, QTextCursor::KeepAnchor);
             editor.setTextCursor(cursor);
             // Mixes cases where lengths are easily miscounted: "\r\n" becomes one break, the
             // emoji takes two UTF-16 units, and the line separator and no-break space are
             // characters that plain() has to map.
             editor.insertPlainText("é\r\n😀 line\u2028next\u00a0");
         }},
        {"undo", [&] { editor.undo(); }},
        {"redo", [&] { editor.redo(); }},
        {"pasted lines",
         [&] {
             QApplication::clipboard()->setText("https://b.org/1\nhttps://b.org/2\n");
             editor.paste();
         }},
        {"select all and delete",
         [&] {
             editor.selectAll();
             QTest::keyClick(&editor, Qt::Key_Delete);
         }},
        {"typed into an empty editor", [&] { QTest::keyClicks(&editor, "ab"); }},
        {"cleared", [&] { editor.clear(); }},
    };
    for (const Step& step : steps) {
        step.edit();
        // Checked after every step, so the first name reported is the edit where the copy and the
        // document parted.
        EXPECT_EQ(plain(editor), editor.toPlainText()) << step.name;
    }
}

// A long paste goes in slices and leaves the text a plain paste would have,
// undone in one step; an undo pressed while it goes in waits for its end.
TEST(LinksEditor, ALongPasteGoesInSlicesAndUndoesAsOne) {
    LinksEditor editor(nullptr);
    editor.show();
    editor.setPlainText("first\nlast");
    QTextCursor cursor = editor.textCursor();
    // "first" and its break take positions 0 to 5, so the selection starts at the "l" of "last"
    // and leaves "st" behind the paste.
    cursor.setPosition(6);
    cursor.setPosition(8, QTextCursor::KeepAnchor);  // "la"
    editor.setTextCursor(cursor);

    QString pasted;
    for (int n = 0; n < 6000; ++n) {
        // Wherever a slice is cut, even between "\r" and "\n", each pair has to come out as a
        // single break.
        pasted += QString("https://a.org/%1.bin\r\n").arg(n);
    }
    pasted += QString(100'000, QLatin1Char('z'));  // a line longer than a slice
    // The text is 142,890 characters of links plus 100,000 of "z". Should sliceChars grow too
    // large for several slices, the test stops here instead of passing without testing them.
    ASSERT_GT(pasted.size(), 3 * LinksEditor::sliceChars);
    QApplication::clipboard()->setText(pasted);
    int finished = 0;
    QObject::connect(&editor, &LinksEditor::pasteFinished, [&] { ++finished; });
    editor.paste();
    EXPECT_TRUE(editor.pasting());
    QApplication::processEvents();
    // Pressed between slices. The full text expected below shows that this key takes nothing back;
    // the explicit undo() further down does.
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    // Bounds the loop, so a paste that never finishes fails the assertion after it instead of
    // hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int turns = 0;
    while (editor.pasting() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents();
        ++turns;
    }
    ASSERT_FALSE(editor.pasting());
    EXPECT_GT(turns, 2);
    EXPECT_EQ(finished, 1);
    QString expected = pasted;
    expected.replace("\r\n", "\n");
    EXPECT_EQ(editor.toPlainText(), "first\n" + expected + "st");
    EXPECT_EQ(plain(editor), editor.toPlainText());
    // A single undo must also bring back the "la" that the paste replaced.
    editor.undo();
    EXPECT_EQ(editor.toPlainText(), "first\nlast");
    EXPECT_EQ(plain(editor), editor.toPlainText());
}

// An edit that removes or replaces any text a long paste has put in ends the
// paste where it stands: the rest of it never comes, and what the user typed
// is all there is. Edits that leave the pasted text whole keep it going.
TEST(LinksEditor, AnEditOfThePastedTextEndsThePaste) {
    const auto lines = [](const char* host, int count) {
        QString text;
        for (int n = 0; n < count; ++n) {
            text += QString("https://%1/%2.bin\n").arg(QLatin1String(host)).arg(n);
        }
        return text;
    };
    // 708,890 characters, so a great deal is still to come after the first turn of the event loop.
    const QString pasted = lines("a.org", 30'000);
    const QString other = lines("b.org", 8'000);
    ASSERT_GT(pasted.size(), 3 * LinksEditor::sliceChars);
    ASSERT_GT(other.size(), 2 * LinksEditor::sliceChars);
    // With `from` equal to `to` this only places the caret.
    const auto select = [](LinksEditor& editor, int from, int to) {
        QTextCursor cursor = editor.textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        editor.setTextCursor(cursor);
    };
    struct Case {
        const char* name;
        // Edits the text as it stands between slices (`before`), and says
        // what the text is to be once nothing more comes.
        std::function<QString(LinksEditor&, const QString& before)> edit;
        // Whether the edit must stop the paste at once.
        bool ends;
    };
    const Case cases[] = {
        {"everything deleted, a link typed",
         [](LinksEditor& editor, const QString&) {
             QTest::keyClick(&editor, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(&editor, Qt::Key_Delete);
             QTest::keyClicks(&editor, "https://typed.org/x");
             return QString("https://typed.org/x");
         },
         true},
        {"everything typed over",
         [](LinksEditor& editor, const QString&) {
             QTest::keyClick(&editor, Qt::Key_A, Qt::ControlModifier);
             // Removal and insertion arrive as one edit here, which must still count as removing
             // pasted text.
             QTest::keyClicks(&editor, "h");
             return QString("h");
         },
         true},
        {"the first pasted line deleted",
         [&](LinksEditor& editor, const QString& before) {
             select(editor, 6, 26);  // "https://a.org/0.bin" and its break
             QTest::keyClick(&editor, Qt::Key_Delete);
             return QString(before).remove(6, 20);
         },
         true},
        {"the last pasted character taken back",
         [](LinksEditor& editor, const QString& before) {
             QTest::keyClick(&editor, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClick(&editor, Qt::Key_Backspace);
             // The paste went in at the end of the document, so the last character of `before` is
             // a pasted one.
             return before.chopped(1);
         },
         true},
        {"a short paste over pasted text",
         [&](LinksEditor& editor, const QString& before) {
             select(editor, 6, 10);
             QApplication::clipboard()->setText("X");
             editor.paste();
             return QString(before).replace(6, 4, "X");
         },
         true},
        {"a long paste over everything",
         [&](LinksEditor& editor, const QString&) {
             QTest::keyClick(&editor, Qt::Key_A, Qt::ControlModifier);
             QApplication::clipboard()->setText(other);
             editor.paste();
             return other;
         },
         true},
        {"typed inside the pasted text, then taken back",
         [&](LinksEditor& editor, const QString&) {
             // The second pasted line starts at 26, so the caret stands after its "http". The
             // backspaces remove only the typed "xy", and the pasted text is whole again.
             select(editor, 30, 30);
             QTest::keyClicks(&editor, "xy");
             QTest::keyClick(&editor, Qt::Key_Backspace);
             QTest::keyClick(&editor, Qt::Key_Backspace);
             return "first\n" + pasted;
         },
         false},
        {"text before the paste deleted",
         [&](LinksEditor& editor, const QString&) {
             // Removes "fi", which moves the pasted text two positions forward; the remaining
             // slices must follow it there, or they would land in the wrong place.
             select(editor, 0, 2);
             QTest::keyClick(&editor, Qt::Key_Delete);
             return "rst\n" + pasted;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinksEditor editor(nullptr);
        editor.show();
        editor.setPlainText("first\n");
        editor.moveCursor(QTextCursor::End);
        QApplication::clipboard()->setText(pasted);
        editor.paste();
        QApplication::processEvents();
        ASSERT_TRUE(editor.pasting());
        const QString before = editor.toPlainText();
        // Together with the check above, this makes sure the edit falls in the middle of the
        // paste: over three quarters of the text is still missing.
        ASSERT_LT(before.size(), pasted.size() / 4);
        const QString expected = c.edit(editor, before);
        // The paste ends with the edit itself, before another slice could
        // come.
        if (c.ends && expected != other) {
            EXPECT_FALSE(editor.pasting());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (editor.pasting() && std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents();
        }
        ASSERT_FALSE(editor.pasting());
        const QString text = editor.toPlainText();
        // Compared as a bool so that a failure prints the lengths and the first differing
        // position, not two texts of up to some 700,000 characters.
        EXPECT_TRUE(text == expected)
            << text.size() << " characters instead of " << expected.size() << "; they part at "
            << std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
                   text.begin();
        EXPECT_EQ(plain(editor), text);
    }
}

}  // namespace
}  // namespace kesto
