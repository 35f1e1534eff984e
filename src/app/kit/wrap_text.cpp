/*
 * Shows a text at the height its wrapped lines need. A new text or viewport width leads to
 * relayout(), which counts the lines, searches for the longest shortened form if they exceed the
 * limit, then fixes the widget's height. The whole text stays in m_full, so widening brings back
 * what was cut.
 */
#include "app/kit/wrap_text.h"

#include <QAbstractTextDocumentLayout>
#include <QResizeEvent>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace kesto {

WrapText::WrapText(const QString& text, const QFont& font, int maxLines, QWidget* parent)
    : QTextEdit(parent), m_maxLines(maxLines) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setFont(font);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Comes last because measuring depends on the font and margin set above.
    setFullText(text);
}

void WrapText::setColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::Text, color);
    setPalette(p);
}

void WrapText::setFullText(const QString& text) {
    // The width test lets through an empty first text, which equals the initial m_full, and a text
    // not laid out yet.
    if (text == m_full && m_laidOutWidth >= 0) {
        return;
    }
    m_full = text;
    setToolTip(text);
    m_laidOutWidth = -1;
    relayout();
}

int WrapText::linesAt(const QString& text, double width) const {
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return std::max(lines, 1);
}

void WrapText::relayout() {
    const int width = viewport()->width();
    // m_laidOutWidth stays -1 here, so the first resize to a real width lays the text out.
    if (width <= 0) {
        return;
    }
    m_laidOutWidth = width;
    QString shown = m_full;
    if (m_maxLines > 0 && linesAt(m_full, width) > m_maxLines) {
        // Keep as much of both ends as fits, with an ellipsis between.
        int low = 0;
        int high = static_cast<int>(m_full.size());
        while (low < high) {
            // Rounded up so the search ends: with low 4 and high 5 it tries 5, while rounding down
            // would try 4 forever.
            const int keep = (low + high + 1) / 2;
            // An odd count gives the front the extra character: 5 kept are 3 and 2.
            const QString candidate =
                m_full.left((keep + 1) / 2) + QChar(0x2026) + m_full.right(keep / 2);
            if (linesAt(candidate, width) <= m_maxLines) {
                low = keep;
            } else {
                high = keep - 1;
            }
        }
        shown = m_full.left((low + 1) / 2) + QChar(0x2026) + m_full.right(low / 2);
    }
    // Setting the same text again would lose the user's selection.
    if (toPlainText() != shown) {
        setPlainText(shown);
    }
    document()->setTextWidth(width);
    const int height = static_cast<int>(std::ceil(document()->size().height()));
    setFixedHeight(height + frameWidth() * 2);
}

void WrapText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // Fixing the height in relayout() can itself cause a resize; the unchanged width ends the
    // cycle here.
    if (viewport()->width() != m_laidOutWidth) {
        relayout();
    }
}

QSize WrapText::sizeHint() const {
    return {120, height()};
}

QSize WrapText::minimumSizeHint() const {
    return {40, height()};
}

}  // namespace kesto
