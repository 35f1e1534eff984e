/*
 * Draws an icon button by hand on top of QAbstractButton, which supplies the press and click
 * handling; the static paint() draws the same look without a widget.
 */
#include "app/kit/mini_tool.h"

#include <QPainter>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

MiniTool::MiniTool(std::string symbol, const QString& help, QWidget* parent)
    : QAbstractButton(parent), m_symbol(std::move(symbol)) {
    setToolTip(help);
    // The button has no text, so screen readers get the help as its name.
    setAccessibleName(help);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSide, kSide);
}

void MiniTool::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_symbol, Theme::primary(palette()), palette(), isDown());
}

void MiniTool::paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                     const QColor& color, const QPalette& palette, bool pressed) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The plate doubles in strength while pressed, from 0.08 to 0.16.
    painter.setBrush(Theme::ink(palette, pressed ? 0.16 : 0.08));
    painter.drawRoundedRect(rect, 6, 6);
    Symbols::paint(painter, rect, symbol, 12, color);
    painter.restore();
}

}  // namespace kesto
