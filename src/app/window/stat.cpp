#include "app/window/stat.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cmath>
#include <map>
#include <tuple>

#include "app/kit/symbols.h"
#include "app/kit/theme.h"

namespace kesto {

namespace {

constexpr double iconSide = 11;

QFont statFont() {
    return Theme::font(11, QFont::DemiBold);
}

double heightOf(const QFontMetricsF& metrics) {
    return 4 + std::max(iconSide, metrics.height()) + 4;
}

// A capsule just wide enough for both ends and a little between; the ends
// depend only on the height, so they are cut from it for any width.
const QPixmap& capsuleEnds(int height, int ratio, const QColor& fill) {
    static std::map<std::tuple<int, int, QRgb>, QPixmap> made;
    QPixmap& ends = made[{height, ratio, fill.rgba()}];
    if (ends.isNull()) {
        const int width = 2 * ((height + 1) / 2) + 2;
        QImage image(width * ratio, height * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(0, 0, width, height), height / 2.0, height / 2.0);
        painter.end();
        ends = QPixmap::fromImage(std::move(image));
    }
    return ends;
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
    const QColor fill = QColor::fromRgbF(1, 1, 1, 0.1f);
    const qreal ratio = devicePixelRatioF();
    const int cap = (height() + 1) / 2;
    if (ratio == std::round(ratio) && width() >= 2 * cap) {
        // The rounded ends come from a pixmap made once for this height (an
        // antialiased fill this tall goes to worker threads, and the
        // figures change every second); between them, whole pixels.
        const QPixmap& ends = capsuleEnds(height(), static_cast<int>(ratio), fill);
        const QRectF left(0, 0, cap * ratio, height() * ratio);
        painter.drawPixmap(QPointF(0, 0), ends, left);
        painter.drawPixmap(QPointF(width() - cap, 0), ends,
                           left.translated(ends.width() - left.width(), 0));
        painter.fillRect(QRect(cap, 0, width() - 2 * cap, height()), fill);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    }
    Symbols::paint(painter, QRectF(bounds.left() + 8, bounds.top(), iconSide, bounds.height()),
                   m_icon, iconSide, m_color);
    painter.setFont(statFont());
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.9f));
    const double left = bounds.left() + 8 + iconSide + 4;
    painter.drawText(QRectF(left, bounds.top(), bounds.right() - left, bounds.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, m_text);
}

}  // namespace kesto
