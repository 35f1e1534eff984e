#include "app/sheets/links_editor.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace kesto {

namespace {

// Where the next slice of `text` from `from` ends: after the last line
// break within the slice size, else at the size itself, never between the
// halves of a CR LF pair or of a surrogate pair.
qsizetype sliceEnd(const QString& text, qsizetype from) {
    const qsizetype limit = std::min(text.size(), from + LinksEditor::sliceChars);
    if (limit == text.size()) {
        return limit;
    }
    const qsizetype lastBreak = text.lastIndexOf(QLatin1Char('\n'), limit - 1);
    if (lastBreak >= from) {
        return lastBreak + 1;
    }
    qsizetype end = limit;
    if (text[end - 1] == QLatin1Char('\r') || text[end - 1].isHighSurrogate()) {
        --end;
    }
    return end;
}

}  // namespace

LinksEditor::LinksEditor(QWidget* parent) : QPlainTextEdit(parent) {
    // Connected before anyone hears textChanged, which the document sends
    // after this notice: listeners always read the copy as it now stands.
    connect(document(), &QTextDocument::contentsChange, this, &LinksEditor::follow);
}

void LinksEditor::follow(int position, int removed, int added) {
    // Positions count each block break as one character, as the copy holds
    // it. The notice of a whole new text can reach one past either end (the
    // document's last block break); then, or whenever the copy and the
    // document disagree in length, the copy is taken afresh.
    const qsizetype length = document()->characterCount() - 1;
    if (position < 0 || position + removed > m_text.size() || position + added > length) {
        m_text = toPlainText();
        return;
    }
    QString inserted;
    if (added > 0) {
        QTextCursor cursor(document());
        cursor.setPosition(position);
        cursor.setPosition(position + added, QTextCursor::KeepAnchor);
        inserted = cursor.selectedText();
    }
    m_text.replace(position, removed, inserted);
    if (m_text.size() != length) {
        m_text = toPlainText();
    }
}

void LinksEditor::insertFromMimeData(const QMimeData* source) {
    if (isReadOnly() || !source || !source->hasText() || source->text().size() <= sliceChars) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    insertInSlices(source->text());
}

void LinksEditor::prefill(const QString& text) {
    if (text.size() <= sliceChars) {
        setPlainText(text);
        moveCursor(QTextCursor::End);
        return;
    }
    setPlainText(QString());
    setUndoRedoEnabled(false);
    m_prefilling = true;
    insertInSlices(text);
}

void LinksEditor::insertInSlices(const QString& text) {
    m_paste = text;
    m_pasteAt = 0;
    setReadOnly(true);
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    const qsizetype end = sliceEnd(m_paste, 0);
    cursor.insertText(m_paste.first(end));
    cursor.endEditBlock();
    m_pasteAt = end;
    setTextCursor(cursor);
    QTimer::singleShot(0, this, &LinksEditor::pasteNextSlice);
}

void LinksEditor::pasteNextSlice() {
    if (!pasting()) {
        return;
    }
    QTextCursor cursor = textCursor();
    // One undo step for the whole paste.
    cursor.joinPreviousEditBlock();
    const qsizetype end = sliceEnd(m_paste, m_pasteAt);
    cursor.insertText(m_paste.sliced(m_pasteAt, end - m_pasteAt));
    cursor.endEditBlock();
    m_pasteAt = end;
    setTextCursor(cursor);
    if (pasting()) {
        QTimer::singleShot(0, this, &LinksEditor::pasteNextSlice);
        return;
    }
    m_paste.clear();
    m_pasteAt = 0;
    setReadOnly(false);
    if (m_prefilling) {
        m_prefilling = false;
        setUndoRedoEnabled(true);
    }
    ensureCursorVisible();
    Q_EMIT pasteFinished();
}

}  // namespace kesto
