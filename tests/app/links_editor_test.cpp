#include "app/sheets/links_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextCursor>
#include <chrono>
#include <functional>

namespace kesto {
namespace {

// The editor's copy read as plain text, as the parser reads it.
QString plain(const LinksEditor& editor) {
    QString text = editor.currentText();
    return text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'))
        .replace(QChar::Nbsp, QLatin1Char(' '));
}

// The copy stays the document's text through every kind of edit.
TEST(LinksEditor, TheCopyFollowsEveryEdit) {
    LinksEditor editor(nullptr);
    editor.show();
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
             QTest::keyClick(&editor, Qt::Key_Backspace);
             QTest::keyClick(&editor, Qt::Key_Backspace);
         }},
        {"a selection across lines replaced",
         [&] {
             QTextCursor cursor = editor.textCursor();
             cursor.setPosition(5);
             cursor.setPosition(20, QTextCursor::KeepAnchor);
             editor.setTextCursor(cursor);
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
    cursor.setPosition(6);
    cursor.setPosition(8, QTextCursor::KeepAnchor);  // "la"
    editor.setTextCursor(cursor);

    QString pasted;
    for (int n = 0; n < 6000; ++n) {
        pasted += QString("https://a.org/%1.bin\r\n").arg(n);
    }
    pasted += QString(100'000, QLatin1Char('z'));  // a line longer than a slice
    ASSERT_GT(pasted.size(), 3 * LinksEditor::sliceChars);
    QApplication::clipboard()->setText(pasted);
    int finished = 0;
    QObject::connect(&editor, &LinksEditor::pasteFinished, [&] { ++finished; });
    editor.paste();
    EXPECT_TRUE(editor.pasting());
    QApplication::processEvents();
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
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
    editor.undo();
    EXPECT_EQ(editor.toPlainText(), "first\nlast");
    EXPECT_EQ(plain(editor), editor.toPlainText());
}

}  // namespace
}  // namespace kesto
