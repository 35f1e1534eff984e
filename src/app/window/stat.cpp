#include "app/window/stat.h"

#include <QPainter>
#include <cmath>

#include "app/window/paint_cache.h"
#include "app/window/symbols.h"
#include "app/window/theme.h"

namespace kesto {

namespace {

constexpr double iconSide = 11;

QFont statFont() {
    return Theme::font(11, QFont::DemiBold);
}

double heightOf(const QFontMetricsF& metrics) {
    return 4 + std::max(iconSide, metrics.height()) + 4;
}

}  // namespace

Stat::Stat(std::string icon, QColor color, QWidget* parent)
    : QWidget(parent), m_icon(std::move(icon)), m_color(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Drawn now, so that a figure first shown while downloads run (the time
    // left, the waiting count) does not read its symbol on that tick.
    Symbols::pixmap(m_icon, static_cast<int>(std::lround(iconSide)), m_color, devicePixelRatioF());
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

int Stat::heightHint() {
    return static_cast<int>(std::ceil(heightOf(QFontMetricsF(statFont()))));
}

QSize Stat::sizeHint() const {
    if (m_size) {
        return *m_size;
    }
    const QFontMetricsF metrics(statFont());
    const double width = 8 + iconSide + 4 + metrics.horizontalAdvance(m_text) + 8;
    m_size =
        QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(heightOf(metrics))));
    return *m_size;
}

void Stat::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    // The capsule is copied from a pixmap: an antialiased fill this tall
    // goes to worker threads, and the figures change every second.
    PaintCache::Key capsule;
    capsule.kind = PaintCache::capsule;
    capsule.first = QColor::fromRgbF(1, 1, 1, 0.1f).rgba();
    capsule.width = bounds.width();
    capsule.height = bounds.height();
    PaintCache::draw(painter, bounds, 1, std::move(capsule),
                     [](QPainter& into, const QRectF& place) {
                         into.setRenderHint(QPainter::Antialiasing);
                         into.setPen(Qt::NoPen);
                         into.setBrush(QColor::fromRgbF(1, 1, 1, 0.1f));
                         into.drawRoundedRect(place, place.height() / 2, place.height() / 2);
                     });
    Symbols::paint(painter, QRectF(bounds.left() + 8, bounds.top(), iconSide, bounds.height()),
                   m_icon, iconSide, m_color);
    painter.setFont(statFont());
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.9f));
    const double left = bounds.left() + 8 + iconSide + 4;
    painter.drawText(QRectF(left, bounds.top(), bounds.right() - left, bounds.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

}  // namespace kesto
