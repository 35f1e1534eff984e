/*
 * Paints a download's byte ranges as filled stretches of one bar as wide as the whole file. The
 * widget keeps its own ranges, total and tint and hands them to the static paint, which also
 * serves callers that bring their own painter. The overload for an item only settles the total,
 * then forwards.
 */
#include "app/window/segment_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/kit/theme.h"
#include "core/model/localization.h"

namespace kesto {

SegmentBar::SegmentBar(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QString::fromStdString(L("Tiến độ từng luồng tải")));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentBar::setSegments(std::vector<Segment> segments, int64_t total, QColor tint) {
    // Equal values end here, so a caller may repeat unchanged figures without causing a repaint.
    if (segments == m_segments && total == m_total && tint == m_tint) {
        return;
    }
    m_segments = std::move(segments);
    m_total = total;
    m_tint = tint;
    update();
}

QSize SegmentBar::sizeHint() const {
    return {160, 18};
}

void SegmentBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_segments, m_total, m_tint, palette());
}

void SegmentBar::paint(QPainter& painter, const QRectF& rect, const DownloadItem& item,
                       const QColor& tint, const QPalette& palette) {
    if (item.totalBytes && *item.totalBytes >= 1) {
        paint(painter, rect, item.segments, *item.totalBytes, tint, palette);
    } else {
        // Without a usable size no range can be placed, so the item's ranges are dropped even if
        // it has some.
        paint(painter, rect, {}, 1, tint, palette);
    }
}

void SegmentBar::paint(QPainter& painter, const QRectF& rect, const std::vector<Segment>& segments,
                       int64_t total, const QColor& tint, const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect, 4, 4);
    // The fills below are square; this clip rounds the bar's ends, within any clip the caller has
    // already set.
    painter.setClipPath(clip, Qt::IntersectClip);
    painter.setPen(Qt::NoPen);

    painter.fillRect(rect, Theme::withAlpha(Theme::secondary(palette), 0.18));
    const QColor mark = Theme::ink(palette, 0.35);
    const double width = rect.width();
    const double size = static_cast<double>(std::max<int64_t>(total, 1));
    for (const Segment& segment : segments) {
        // In a bar 200 wide with a total of 1000, a range starting at 500 with 250 received begins
        // 100 from the left and fills 50.
        const double x = rect.left() + width * static_cast<double>(segment.start) / size;
        const double filled = std::max(
            1.0, width * static_cast<double>(std::max<int64_t>(segment.received, 0)) / size);
        painter.fillRect(QRectF(x, rect.top(), filled, rect.height()),
                         segment.done() ? Theme::good() : tint);
        painter.fillRect(QRectF(x, rect.top(), 1, rect.height()), mark);
    }
    painter.restore();
}

}  // namespace kesto
