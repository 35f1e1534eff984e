#pragma once

#include <QPlainTextEdit>
#include <QString>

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
// window keeps painting while the document takes it; the editor is read
// only meanwhile and the whole paste is one undo step. `pasteFinished` says
// when the last slice is in. A long text the editor opens with goes in the
// same way. Main thread only.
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
    bool pasting() const { return m_pasteAt < m_paste.size(); }

  Q_SIGNALS:
    void pasteFinished();

  protected:
    void insertFromMimeData(const QMimeData* source) override;

  private:
    void follow(int position, int removed, int added);
    void insertInSlices(const QString& text);
    void pasteNextSlice();

    QString m_text;
    QString m_paste;
    qsizetype m_pasteAt = 0;
    // The slices going in are a prefill, kept off the undo stack.
    bool m_prefilling = false;
};

}  // namespace kesto
