/*
 * Paints a capsule button with a symbol and, unless it is icon-only, a short text. The setters
 * store a change and end in refresh, which derives tooltip and accessible name, drops the measured
 * size and asks for layout and repaint. sizeHint measures on the next request and keeps the result
 * in m_size, so a change that affects the width must pass through refresh. Paddings and gap are
 * used in both sizeHint and paintEvent and have to match.
 */
#include "app/kit/quick_pill.h"

#include <QPainter>
#include <cmath>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

namespace {

constexpr double iconSide = 12;
constexpr double gap = 6;
constexpr double vertical = 6;

QFont pillFont() {
    return Theme::font(11, QFont::DemiBold);
}

}  // namespace

QuickPill::QuickPill(std::string icon, QWidget* parent)
    : QPushButton(parent), m_icon(std::move(icon)) {
    setCursor(Qt::PointingHandCursor);
    // The pill takes focus by Tab but not by a click.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QuickPill::setContent(const QString& text, bool on) {
    if (text == m_text && on == m_on) {
        return;
    }
    m_text = text;
    m_on = on;
    refresh();
}

void QuickPill::setIconOnly(bool iconOnly) {
    if (iconOnly == m_iconOnly) {
        return;
    }
    m_iconOnly = iconOnly;
    refresh();
}

void QuickPill::setHelp(const QString& help) {
    m_help = help;
    refresh();
}

void QuickPill::refresh() {
    // The name is set in both layouts, because the icon-only pill shows no text a screen reader
    // could use.
    setAccessibleName(m_text);
    // Only the narrow layout hides the text, and there it becomes the tooltip.
    QString tip = m_help;
    if (m_iconOnly) {
        tip = m_help.isEmpty() ? m_text : m_text + QLatin1Char('\n') + m_help;
    }
    setToolTip(tip);
    // Dropped before updateGeometry, since the layout then asks sizeHint again and would get the
    // old width.
    m_size.reset();
    updateGeometry();
    update();
}

QSize QuickPill::sizeHint() const {
    if (m_size) {
        return *m_size;
    }
    const QFontMetricsF metrics(pillFont());
    const double padding = m_iconOnly ? 7 : 10;
    // Icon-only this is 2 * 7 + 12 = 26; with a text 40 wide it is 2 * 10 + 12 + 6 + 40 = 78.
    double width = 2 * padding + iconSide;
    if (!m_iconOnly) {
        width += gap + metrics.horizontalAdvance(m_text);
    }
    const double height = 2 * vertical + std::max(iconSide, metrics.height());
    // Rounded up, so that a fractional text width is not cut short.
    m_size = QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
    return *m_size;
}

void QuickPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    painter.setPen(Qt::NoPen);
    QColor fill = m_on ? Theme::amber() : QColor::fromRgbF(1, 1, 1, 0.14f);
    // Pressed is tested before hover, as the pointer is usually over a button being pressed.
    if (isDown()) {
        fill = fill.darker(115);
    } else if (underMouse()) {
        fill = m_on ? fill.lighter(108) : QColor::fromRgbF(1, 1, 1, 0.22f);
    }
    painter.setBrush(fill);
    painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    // Only a focus reached by the keyboard is drawn.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.8f), 1.5));
        painter.setBrush(Qt::NoBrush);
        // The ring lies one pixel inside the capsule, and its radius is one less to follow the
        // same curve.
        painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), bounds.height() / 2 - 1,
                                bounds.height() / 2 - 1);
    }
    const QColor ink = m_on ? QColor::fromRgbF(0, 0, 0, 0.85f) : QColor(Qt::white);
    const double padding = m_iconOnly ? 7 : 10;
    Symbols::paint(painter,
                   QRectF(bounds.left() + padding, bounds.top(), iconSide, bounds.height()), m_icon,
                   iconSide, ink);
    if (!m_iconOnly) {
        painter.setFont(pillFont());
        painter.setPen(ink);
        // The text starts 10 + 12 + 6 = 28 from the left edge. Its rectangle runs to the pill's
        // right edge, padding included, which leaves room for rounding.
        const double left = bounds.left() + padding + iconSide + gap;
        painter.drawText(QRectF(left, bounds.top(), bounds.right() - left, bounds.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, m_text);
    }
}

}  // namespace kesto
