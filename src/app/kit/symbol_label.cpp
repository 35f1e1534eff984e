/*
 * Shows a symbol and a wrapping text in two child labels. The constructor builds the layout and
 * fixes the symbol's square, then fills both through setContent, which also serves later changes.
 */
#include "app/kit/symbol_label.h"

#include <QHBoxLayout>

#include "app/kit/symbols.h"

namespace kesto {

SymbolLabel::SymbolLabel(std::string symbol, const QString& text, const QColor& color,
                         const QFont& font, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_icon = new QLabel(this);
    m_text = new QLabel(this);
    m_text->setFont(font);
    m_text->setWordWrap(true);
    // Markup in the text is shown as typed instead of being interpreted.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    const int line = QFontMetrics(font).height();
    m_icon->setFixedSize(line, line);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);
    // Comes last, as setContent needs both labels and the fixed icon height.
    setContent(std::move(symbol), text, color);
}

void SymbolLabel::setContent(std::string symbol, const QString& text, const QColor& color) {
    // A line height of 18 gives a symbol of 15; the lower limit is 8.
    const int side = std::max(8, m_icon->height() - 3);
    m_icon->setPixmap(Symbols::pixmap(symbol, side, color, devicePixelRatioF()));
    m_text->setText(text);
    QPalette palette = m_text->palette();
    // Colours the text only; the symbol's colour is already in its pixmap.
    palette.setColor(QPalette::WindowText, color);
    m_text->setPalette(palette);
    setAccessibleName(text);
}

}  // namespace kesto
