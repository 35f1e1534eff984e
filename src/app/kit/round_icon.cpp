/*
 * Paints a round button through PaintCache. paintEvent passes the button's state to the static
 * paint, which sums up the look in a key and hands over draw as the callback that does the actual
 * painting. Anything new that changes what draw paints needs a place in the key as well, or two
 * different looks would have equal keys.
 */
#include "app/kit/round_icon.h"

#include <QPainter>

#include "app/kit/paint_cache.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

RoundIcon::RoundIcon(std::string symbol, const QString& help, std::optional<QColor> tint,
                     QWidget* parent)
    : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSide, kSide);
    set(std::move(symbol), help, tint);
}

void RoundIcon::set(std::string symbol, const QString& help, std::optional<QColor> tint) {
    m_symbol = std::move(symbol);
    m_tint = tint;
    setToolTip(help);
    // The button has no text of its own, so the help text also serves as its name.
    setAccessibleName(help);
    update();
}

void RoundIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_symbol, m_tint, palette(), isDown());
}

void RoundIcon::paint(QPainter& painter, const QRectF& rect, const std::string& symbol,
                      const std::optional<QColor>& tint, const QPalette& palette, bool pressed) {
    PaintCache::Key key;
    key.kind = PaintCache::roundIcon;
    key.first = tint ? tint->rgba() : 0;
    // The text colour matters only without a tint; left at 0 otherwise, it does not split the keys
    // of tinted buttons.
    key.second = tint ? 0 : Theme::primary(palette).rgba();
    // Bit 0 is pressed and bit 1 tinted, so a pressed tinted button gets 3. The second bit tells a
    // tint whose rgba is 0 from no tint.
    key.number = (pressed ? 1 : 0) | (tint ? 2 : 0);
    key.text = QString::fromStdString(symbol);
    key.width = rect.width();
    key.height = rect.height();
    PaintCache::draw(painter, rect, 1, std::move(key), [&](QPainter& into, const QRectF& place) {
        draw(into, place, symbol, tint, palette, pressed);
    });
}

void RoundIcon::draw(QPainter& painter, const QRectF& rect, const std::string& symbol,
                     const std::optional<QColor>& tint, const QPalette& palette, bool pressed) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor glyph;
    if (tint) {
        QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
        // lighter(100) changes nothing: pressed, the gradient runs from the plain tint to a darker
        // one, at rest from a lighter one to the plain tint.
        gradient.setColorAt(0, tint->lighter(pressed ? 100 : 115));
        gradient.setColorAt(1, pressed ? tint->darker(115) : *tint);
        painter.setBrush(gradient);
        glyph = Qt::white;
    } else {
        // At rest the circle is fainter, 0.18 * 0.58 = 0.1044 against 0.18 when pressed.
        painter.setBrush(Theme::ink(palette, pressed ? 0.18 : 0.18 * 0.58));
        glyph = Theme::primary(palette);
    }
    painter.drawEllipse(rect);
    Symbols::paint(painter, rect, symbol, 13, glyph);
    painter.restore();
}

}  // namespace kesto
