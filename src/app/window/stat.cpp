#include "app/window/stat.h"

#include <QPainter>
#include <cmath>

#include "app/window/symbols.h"
#include "app/window/theme.h"

namespace kesto {

namespace {

constexpr double iconSide = 11;

QFont statFont() {
    return Theme::font(11, QFont::DemiBold);
}

}  // namespace

Stat::Stat(std::string icon, QColor color, QWidget* parent)
    : QWidget(parent), m_icon(std::move(icon)), m_color(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Stat::setText(const QString& text) {
    if (text == m_text) {
        return;
    }
    m_text = text;
    m_size.reset();
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize Stat::sizeHint() const {
    if (m_size) {
        return *m_size;
    }
    const QFontMetricsF metrics(statFont());
    const double width = 8 + iconSide + 4 + metrics.horizontalAdvance(m_text) + 8;
    const double height = 4 + std::max(iconSide, metrics.height()) + 4;
    m_size = QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
    return *m_size;
}

void Stat::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.1f));
    painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    Symbols::paint(painter, QRectF(bounds.left() + 8, bounds.top(), iconSide, bounds.height()),
                   m_icon, iconSide, m_color);
    painter.setFont(statFont());
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.9f));
    const double left = bounds.left() + 8 + iconSide + 4;
    painter.drawText(QRectF(left, bounds.top(), bounds.right() - left, bounds.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

}  // namespace kesto
