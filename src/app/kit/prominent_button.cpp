/*
 * Paints a push button filled with a vertical gradient of one tint, its optional symbol and white
 * text centred as a group. The size given at construction decides font, height, padding and corner
 * radius. sizeHint and paintEvent measure the content separately, so the symbol's side and the gap
 * have to stay equal in both. Hover is a flag set by the enter and leave events; pressed, enabled
 * and focused are read from the button while painting.
 */
#include "app/kit/prominent_button.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

ProminentButton::ProminentButton(const QString& text, std::string symbol, QColor tint, Size size,
                                 QWidget* parent)
    : QPushButton(text, parent), m_symbol(std::move(symbol)), m_tint(tint), m_size(size) {
    setCursor(Qt::PointingHandCursor);
    // paintEvent measures and draws with font(), sizeHint with buttonFont(); setting it here makes
    // them agree.
    setFont(buttonFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont ProminentButton::buttonFont() const {
    switch (m_size) {
        case Size::small:
            return Theme::font(11.5, QFont::DemiBold);
        case Size::regular:
            return Theme::font(13, QFont::DemiBold);
        case Size::large:
            return Theme::font(14, QFont::DemiBold);
    }
    return Theme::font(13, QFont::DemiBold);
}

// Hides QWidget::height(): inside this class height() is what the size asks for, not the widget's
// current height.
int ProminentButton::height() const {
    switch (m_size) {
        case Size::small:
            return 22;
        case Size::regular:
            return 28;
        case Size::large:
            return 36;
    }
    return 28;
}

QSize ProminentButton::sizeHint() const {
    const QFontMetrics fm(buttonFont());
    const int pad = m_size == Size::large ? 18 + 8 : 12;
    // The int drops the fraction: a font height of 17 gives 15.3 + 6, kept as 21.
    const int icon = m_symbol.empty() ? 0 : fm.height() * 0.9 + 6;
    return {fm.horizontalAdvance(text()) + icon + 2 * pad, height()};
}

void ProminentButton::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QPushButton::enterEvent(event);
}

void ProminentButton::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QPushButton::leaveEvent(event);
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor top = m_tint.lighter(m_hover ? 122 : 112);
    QColor bottom = isDown() ? m_tint.darker(112) : m_tint;
    if (!isEnabled()) {
        top = Theme::withAlpha(top, 0.45);
        bottom = Theme::withAlpha(bottom, 0.45);
    }
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const double radius = m_size == Size::large ? 9 : 6;
    p.drawRoundedRect(box, radius, radius);
    if (hasFocus()) {
        p.setPen(QPen(Theme::withAlpha(m_tint, 0.5), 2));
        p.setBrush(Qt::NoBrush);
        // One pixel in, the 2 pixel pen runs from the edge of the fill inwards and does not spill
        // over it; the radius shrinks by the same pixel to keep the corners parallel.
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
    const QFontMetricsF fm(font());
    const double iconSide = m_symbol.empty() ? 0 : fm.height() * 0.9;
    const double gap = m_symbol.empty() ? 0 : 6;
    const double textWidth = fm.horizontalAdvance(text());
    // With the centre at 50, a symbol of 15, the gap of 6 and a text of 39 take 60, so x starts at
    // 20.
    double x = box.center().x() - (iconSide + gap + textWidth) / 2;
    if (!m_symbol.empty()) {
        Symbols::paint(p, QRectF(x, box.top(), iconSide, box.height()), m_symbol, iconSide,
                       Qt::white);
        x += iconSide + gap;
    }
    p.setPen(Qt::white);
    // The spare pixel of width keeps rounding from cropping the last character.
    p.drawText(QRectF(x, box.top(), textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

}  // namespace kesto
