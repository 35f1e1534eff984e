#include "app/sheets/links_editor.h"

#include <QKeyEvent>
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
        followFills(position, removed, added, removed > 0);
        return;
    }
    QString inserted;
    if (added > 0) {
        QTextCursor cursor(document());
        cursor.setPosition(position);
        cursor.setPosition(position + added, QTextCursor::KeepAnchor);
        inserted = cursor.selectedText();
    }
    // A change of format alone is told as its text taken out and put back.
    const bool textRemoved =
        removed > 0 &&
        (removed != added || QStringView(m_text).sliced(position, removed) != inserted);
    m_text.replace(position, removed, inserted);
    if (m_text.size() != length) {
        m_text = toPlainText();
    }
    followFills(position, removed, added, textRemoved);
}

void LinksEditor::followFills(int position, int removed, int added, bool textRemoved) {
    const int shift = added - removed;
    bool ended = false;
    for (auto fill = m_fills.begin(); fill != m_fills.end();) {
        // A slice's own change: its span is added once it is in.
        if (&*fill == m_writing) {
            ++fill;
            continue;
        }
        bool hit = false;
        std::vector<Span> spans;
        spans.reserve(fill->spans.size() + 1);
        for (const Span& span : fill->spans) {
            if (textRemoved && span.from < position + removed && position < span.to) {
                hit = true;
                break;
            }
            if (span.to <= position) {
                spans.push_back(span);  // before, or typed right after it
            } else if (span.from >= position + removed) {
                spans.push_back({span.from + shift, span.to + shift});
            } else if (removed == 0) {
                // Typed inside: what was typed is not the paste's.
                spans.push_back({span.from, position});
                spans.push_back({position + added, span.to + added});
            } else {
                spans.push_back(span);  // its format changed
            }
        }
        if (hit) {
            // The user cleared or replaced what the paste put in: the rest
            // of it is not wanted either.
            fill = m_fills.erase(fill);
            ended = true;
        } else {
            fill->spans = std::move(spans);
            ++fill;
        }
    }
    if (ended && m_fills.empty()) {
        endFills();
    }
}

void LinksEditor::insertFromMimeData(const QMimeData* source) {
    if (isReadOnly() || !source || !source->hasText() || source->text().size() <= sliceChars) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    insertInSlices(source->text());
}

void LinksEditor::keyPressEvent(QKeyEvent* event) {
    // Undo while a paste goes in would take back the slices in so far and
    // leave the rest to come: it waits until the paste is whole.
    if (pasting() && (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo))) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void LinksEditor::prefill(const QString& text) {
    m_fills.clear();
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
    Fill& fill = m_fills.emplace_back();
    fill.text = text;
    // The first slice replaces what the user had selected, at once.
    fill.end = textCursor();
    insertSlice(fill, true);
    if (!m_sliceQueued) {
        m_sliceQueued = true;
        QTimer::singleShot(0, this, &LinksEditor::pasteNextSlice);
    }
}

void LinksEditor::insertSlice(Fill& fill, bool first) {
    // A cursor that moves along with what it inserts, where `end` stays.
    // Not a copy of `end` after the first slice: text typed at `end` moves
    // its anchor on (only its position is kept), and a copy would then
    // select the typing and replace it.
    QTextCursor writer = fill.end;
    writer.setKeepPositionOnInsert(false);
    if (!first) {
        writer.setPosition(fill.end.position());
    }
    m_writing = &fill;
    if (first || document()->availableUndoSteps() != fill.undoSteps) {
        writer.beginEditBlock();
    } else {
        writer.joinPreviousEditBlock();
    }
    if (first) {
        writer.removeSelectedText();
        fill.end = writer;
        fill.end.setKeepPositionOnInsert(true);
        fill.typed = writer;
    }
    const int start = writer.position();
    const qsizetype end = sliceEnd(fill.text, fill.at);
    writer.insertText(fill.text.sliced(fill.at, end - fill.at));
    fill.at = end;
    if (fill.at == fill.text.size() && fill.typed.position() > writer.position()) {
        // Typed where the slices went in: kept on a line of its own, so that
        // neither the last pasted line nor the typing changes.
        const QTextDocument& document = *this->document();
        const auto isBreak = [](QChar c) { return c == QChar::ParagraphSeparator; };
        if (!isBreak(document.characterAt(writer.position() - 1)) &&
            !isBreak(document.characterAt(writer.position()))) {
            writer.insertText(QStringLiteral("\n"));
        }
    }
    writer.endEditBlock();
    m_writing = nullptr;
    if (!fill.spans.empty() && fill.spans.back().to == start) {
        fill.spans.back().to = writer.position();
    } else {
        fill.spans.push_back({start, writer.position()});
    }
    fill.end.setPosition(writer.position());
    fill.undoSteps = document()->availableUndoSteps();
}

void LinksEditor::pasteNextSlice() {
    m_sliceQueued = false;
    if (m_fills.empty()) {
        return;  // ended by an edit
    }
    Fill& fill = m_fills.front();
    insertSlice(fill, false);
    if (fill.at == fill.text.size()) {
        m_fills.pop_front();
    }
    if (pasting()) {
        m_sliceQueued = true;
        QTimer::singleShot(0, this, &LinksEditor::pasteNextSlice);
        return;
    }
    endFills();
    ensureCursorVisible();
    Q_EMIT pasteFinished();
}

void LinksEditor::endFills() {
    if (m_prefilling) {
        m_prefilling = false;
        setUndoRedoEnabled(true);
    }
}

}  // namespace kesto
