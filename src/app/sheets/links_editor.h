#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <list>
#include <vector>

class QMimeData;

namespace kesto {

// The add sheet's text editor, made for texts of many thousand lines.
//
// It keeps a copy of its text in step with the document's change notices,
// so the whole text can be handed on after every key without walking the
// document (which costs tens of milliseconds at 50,000 lines). The copy
// holds each line break as U+2029 and a no-break space as typed; readers
// treat both as the plain text would.
//
// A long paste goes in slices, one per turn of the event loop, so that the
// window keeps painting while the document takes it, and the whole paste is
// one undo step (unless the user made one of their own meanwhile).
// `pasteFinished` says when the last slice is in. A long text the editor
// opens with goes in the same way.
//
// The slices go in through a cursor of their own, each after the last, so
// the user may click, select and type meanwhile: the text pasted reads as
// it was, in order, and what the user typed stays where it was typed (text
// typed where the slices go in stays after them, on a line of its own).
// An edit that removes or replaces any of the text a long paste has put in
// so far (the user cleared it, or pasted over it) ends that paste: the rest
// of it never comes. It then sends no `pasteFinished`; the edit's own
// `textChanged` comes once the paste is over.
// Main thread only.
class LinksEditor : public QPlainTextEdit {
    Q_OBJECT

  public:
    // Pastes longer than this go in slices of about this size.
    static constexpr qsizetype sliceChars = 64 * 1024;

    explicit LinksEditor(QWidget* parent);

    // Replaces the text with the one the editor opens with, the caret at its
    // end; a long one goes in slices, as a paste does. Not a step to undo.
    void prefill(const QString& text);

    // The text as it stands, kept in step with every change.
    const QString& currentText() const { return m_text; }
    // A sliced paste is under way.
    bool pasting() const { return !m_fills.empty(); }

  Q_SIGNALS:
    void pasteFinished();

  protected:
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // A stretch of the document, from `from` up to `to`.
    struct Span {
        int from = 0;
        int to = 0;
    };

    // One long text going in.
    struct Fill {
        QString text;
        qsizetype at = 0;  // in `text`, where the next slice starts
        // Where the next slice goes: right after the last one. It stays put
        // when the user types there, so that the typing ends up after the
        // slices still to come instead of inside the pasted text.
        QTextCursor end;
        // After what the user typed at `end` meanwhile.
        QTextCursor typed;
        // The document's undo steps after the last slice went in; another
        // step since is the user's, which the next slice must not join.
        int undoSteps = -1;
        // Where the slices in so far lie, in order: apart where the user
        // typed inside them.
        std::vector<Span> spans;
    };

    void follow(int position, int removed, int added);
    // Moves the fills' spans along with a change of the document, and ends
    // the fills whose text it removes or replaces.
    void followFills(int position, int removed, int added, bool textRemoved);
    void endFills();
    void insertInSlices(const QString& text);
    // Puts the fill's next slice in, its first replacing the selection of
    // the cursor it starts from.
    void insertSlice(Fill& fill, bool first);
    void pasteNextSlice();

    QString m_text;
    // Pastes going in, oldest first; a paste during a paste waits its turn.
    // A list: an edit may end any of them while another's slice goes in.
    std::list<Fill> m_fills;
    // The fill whose slice is going in, if any: the change is its own.
    Fill* m_writing = nullptr;
    // A turn of the event loop is asked for the next slice: one at a time,
    // however the pastes before it ended.
    bool m_sliceQueued = false;
    // The slices going in are a prefill, kept off the undo stack.
    bool m_prefilling = false;
};

}  // namespace kesto
